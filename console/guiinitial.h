// GuiInitial: the dialog the QEL process shows when no virtual machine is configured.
//
// Owns the dialog "newvm" (built once, with the recent list and the wizard choices of
// its first showing) and the copies of at most GUIINITIAL_MAX_NAMES recent names. The
// user's answer goes back as HUI_InitialDialogRecv.
#pragma once

#include <cstdint>
#include <span>

constexpr int GUIINITIAL_MAX_NAMES = 8;

// Answers besides the index of a recent configuration.
enum GuiInitialAnswer : int32_t {
  GUIINITIAL_EDITOR = -1,
  GUIINITIAL_WIZARD = -2,
  GUIINITIAL_OPEN = -3,
  GUIINITIAL_CANCEL = -4,
  GUIINITIAL_EXIT = -5,
  GUIINITIAL_NOTHING = -6,
};

void GX_InitialDialog(std::span<const char *const> names, bool withList, bool withWizard);
void GuiHost_InitialDialog(std::span<const char *const> names);  // 385
void GuiHost_InitialDialogForget(void);                          // 384
