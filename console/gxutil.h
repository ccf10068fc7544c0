// GX utilities: small Motif building blocks shared by the console's windows.
//
// Owns the modal loop every modal dialog runs (it releases the display program's grab
// around the wait), tooltips, the two-state toolbar button that shows text or
// pictures, a few widget builders of fixed shape, the NULL-safe string comparison and
// the command runner whose output comes back on a pipe. The only state kept here are
// the tooltip and toolbar-button records.
#pragma once

#include <X11/Intrinsic.h>

struct GXTooltip {
  Widget shell;   // the override-redirect dialog shell
  Widget dialog;
  Widget label;
  Widget target;
  char *text;     // copy, or NULL
  XtIntervalId timer;  // 0 when none is pending
};

struct GXToolbarButton {
  Widget button;
  GXTooltip *tooltip;
  int state;  // 0 or 1
  bool showsPictures;
  char *labels[2];  // copies; labels[1] may be NULL
  char *tips[2];    // copies or NULL
  Pixmap pixmaps[2][3];  // per state: normal, armed, insensitive (None when absent)
};

// The three pictures of one state, as XPM data (any may be NULL). The colour of the
// symbolic name "background" becomes the button's own: its background colour for the
// normal and insensitive pictures, its arm colour for the armed one (an armed button is
// filled with that colour around its picture).
struct GXToolbarImages {
  const char *const *normal;
  const char *const *armed;
  const char *const *insensitive;
};

// Runs passes of the poll loop until *done; a connected display program gets
// MKS_Release (1, 0) before and (0, 0) after.
void GuiHost_ModalLoop(bool *done);
// Modal loop's seam: what "connected display program" means and how the release is sent,
// so the loop can be tested without a peer. NULL restores the default.
struct GXModalHooks {
  bool (*mksConnected)(void);
  void (*sendRelease)(int32_t release, int32_t flags);
};
void GX_SetModalHooks(const GXModalHooks *hooks);

void GX_SetDoneFlag(Widget widget, XtPointer flag, XtPointer callData);
void GX_FreeClientData(Widget widget, XtPointer data, XtPointer callData);

Widget GX_CreatePushButton(const char *label, const char *name, Widget parent,
                           XtCallbackProc callback, XtPointer client);
Widget GX_CreateButton(const char *name, Widget parent, XtCallbackProc callback,
                       XtPointer client);
Widget GX_CreateFormButton(const char *label, const char *name, Widget parent,
                           const char *formName, XtCallbackProc callback, XtPointer client);
Widget GX_CreateFormLabel(const char *label, const char *name, Widget parent,
                          const char *formName);
Widget GX_CreateFrameLabel(const char *label, const char *name, Widget parent,
                           const char *formName, const char *frameName);
Widget GX_CreateInFrame(const char *name, WidgetClass widgetClass, Widget parent,
                        const char *frameName);
void GX_SetValue(Widget widget, const char *text);
void GX_ComboSelect(Widget combo, const char *text);

GXTooltip *GX_CreateTooltip(Widget shell, Widget widget, const char *text);
void GX_DestroyTooltip(GXTooltip *tooltip);
void GX_SetTooltipText(GXTooltip *tooltip, const char *text);

GXToolbarButton *GX_CreateToolbarButton(Widget parent, Widget shell, const char *label0,
                                        const char *tip0, const char *label1, const char *tip1,
                                        const GXToolbarImages images[2], XtCallbackProc callback,
                                        XtPointer client);
void GX_ToolbarButtonToggle(GXToolbarButton *button);
// A button whose pictures of the current state could not be made keeps showing its text.
void GX_ToolbarButtonSwitchIcons(GXToolbarButton *button);
void GX_ToolbarButtonSetLabels(GXToolbarButton *button, const char *label0, const char *tip0,
                               const char *label1, const char *tip1);
int GX_ToolbarButtonGetState(const GXToolbarButton *button);
Widget GX_ToolbarButtonWidget(const GXToolbarButton *button);
void GX_ToolbarButtonSetSensitive(GXToolbarButton *button, bool on);

// NULL sorts before every string; two NULLs are equal.
int GX_SafeStrcmp(const char *a, const char *b);
// Runs "/bin/sh -c command" with its standard output and error on the returned pipe
// end and standard input closed; -1 on failure. Only mode "r" exists.
int GX_Popen(const char *command, const char *mode);

// The detail text of a configuration-editor entry: the label of an installed device
// ("<keyStem>Msg" from the configuration, defaultLabel when absent) or "Add...Msg"
// ("Not Installed"), after the file name when there is one. *empty is an empty string.
#include <Xm/Xm.h>
void GX_MakeEntryDetail(bool installed, const char *defaultLabel, const char *keyStem,
                        const char *fileName, XmString *detail, XmString *empty);
