// GuiDialog: the Motif widgets of the dialog queue and the progress window.
//
// Owns the cached message boxes ("info", "warning", "error", "linkdialog"), the hint
// dialog "hint", the question dialog "question" (built anew for each question), and the
// progress window "status". Each widget shows itself and returns at once; when the user
// closes it the answer is stored and Gui_DialogAnswered tells the queue.
#pragma once

#include <X11/Intrinsic.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

constexpr const char *GUIDIALOG_PRODUCT = "Halvex Remote Console";
// Window titles are cut to this many characters.
constexpr int GUIDIALOG_MAX_TITLE = 999;

void GX_MessageBox(int32_t type, const char *text);
void GX_HintDialog(const char *text, bool okCancel, int32_t *answer, int32_t *neverAgain);
void GX_QuestionDialog(std::span<const char *const> buttons, const char *text, int32_t *answer);
// Closes the shown dialog of that kind without an answer.
void GX_DismissDialog(int32_t kind);
// The progress hook: -1 opens the window with the text, above 100 closes it, anything
// else moves the scale. TRUE once the user pressed Cancel.
int GX_Status(const char *text, int percent, bool cancellable);

// The about box: a logo button that opens the home page, and rows of {name, value}
// ended by an empty name. Built with the rows of its first call; runs the modal loop
// until closed.
struct GXAboutRow {
  const char *name;
  const char *value;
};
void GX_AboutBox(Pixmap logo, const GXAboutRow *rows);

struct GXAboutText {
  std::string name;
  std::string value;
};
// The rows Help "About" shows: in the remote set-up with a QEL type of 2 or 3 our own
// product and version above the server's, otherwise the server's alone; a row whose
// value is missing (NULL or empty) is left out.
std::vector<GXAboutText> GX_AboutRows(bool remote, int32_t qelType, const char *ownVersion,
                                      const char *serverProduct, const char *serverVersion);
// Help "About": asks the QEL process for its product and version, then shows the box
// with the window's icon as the logo.
void GX_About(Widget, XtPointer, XtPointer);
