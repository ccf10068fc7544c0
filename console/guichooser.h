// GuiChooser: the file chooser that browses the server's file system.
//
// Every file a user picks lives on the server, so the Motif file selection dialog gets
// our own search procedures: listings are asked of the QEL process (FileBrowse_Dir,
// FileBrowse_File) and its answers (393, 394) fill the lists. Owns the one browse in
// progress and its listing. Each wait for a listing is bounded (configuration value
// "gui.fileBrowseTimeout", seconds) and a lost QEL process ends it.
#pragma once

#include <X11/Intrinsic.h>

#include <cstdint>
#include <span>
#include <string>

// A listing holds at most this many names; further ones are dropped.
constexpr int GUICHOOSER_MAX_NAMES = 4096;
// Names and the selection text are cut to this many characters.
constexpr size_t GUICHOOSER_MAX_PATH = 999;

// A new string with the chosen server path, NULL on Cancel or when the QEL process was
// lost. fileTypeMask as Motif's (2 regular files, 3 any).
char *GX_ChooseFile(const char *title, Widget parent, unsigned char fileTypeMask, const char *initialName);
// The chooseFile hook: the shell as parent, regular files.
char *GX_MsgChooseFile(const char *title, const char *suggestion);

// Modal prompt with a " Choose... " button: on OK copies the entered name into the
// caller's buffer and returns TRUE; FALSE on Cancel, and FALSE (with a message) when the
// name does not fit bufferSize.
bool GX_GetFileName(const char *prompt, Widget parent, size_t bufferSize, char *buffer);
// On the button's callback of that name, runs GX_ChooseFile and hands a chosen path to
// setter(client, path). The closure lives as long as the button.
typedef void (*GXChooserSetter)(void *client, const char *path);
void GX_AttachChooser(Widget button, const char *callbackName, const char *title, Widget parent,
                      GXChooserSetter setter, void *client, unsigned char fileTypeMask);

// File "Save As": the server path chosen, starting from the configuration's Save As
// suggestion, goes to the QEL process as Main_SaveConfig (path, 0).
void GX_SaveAs(Widget, XtPointer, XtPointer);

// Splits a search mask at the last "/" before its first unescaped wildcard: the
// directory part keeps one trailing "/" (a run of slashes counts as one), the pattern
// is "*" when empty.
void GXChooser_SplitMask(const char *mask, std::string *directory, std::string *pattern);

// Handlers: the answer of the search in progress; outside a search it is refused.
void GuiHost_FileBrowseDirDone(int32_t valid, std::span<const char *const> names);   // 393
void GuiHost_FileBrowseFileDone(int32_t valid, std::span<const char *const> names);  // 394
