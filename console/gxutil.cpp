/*
 * Builds small Motif pieces (buttons, labels, tooltips, two-state toolbar buttons), runs the wait
 * behind modal dialogs and starts shell commands on a pipe. For a modal wait, GX_SetDoneFlag as a
 * widget callback and GuiHost_ModalLoop share the address of one bool: the callback sets it and
 * the loop ends after that pass. Changes to a toolbar button's state, texts or picture mode edit
 * its record first and then go through ToolbarShow, which brings the widget and its tooltip into
 * line. Tooltips run on Xt events and a timer that both carry the record's address, so the record
 * must outlive them.
 */
#include "console/gxutil.h"

#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/LabelG.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/PushBG.h>
#include <Xm/ComboBox.h>
#include <X11/xpm.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/guisuper.h"
#include "ipc/config.h"
#include "foundation/hostinfo.h"
#include "foundation/panic.h"
#include "foundation/poll.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kMKSRelease = 300;
constexpr unsigned long kTooltipDelayMs = 500;
constexpr int kTooltipGap = 5;
constexpr int kDetailSize = 1000;

bool ModalMKSConnected(void) { return GuiMain_GetMKSThread() != nullptr; }
void ModalSendRelease(int32_t release, int32_t flags) {
  QELfer_Send(kMKSRelease, GuiMain_GetMKSThread(), release, flags);
}
constexpr GXModalHooks kDefaultModalHooks = {ModalMKSConnected, ModalSendRelease};
// Held by value and filled from the start, so the modal loop calls both hooks unchecked; a
// replacement table must therefore set both pointers.
GXModalHooks modalHooks = kDefaultModalHooks;

// The caller owns the copy and releases it with free. NULL stays NULL, which ToolbarShow reads as
// "use the text of state 0".
char *CopyOrNull(const char *text) { return text ? strdup(text) : nullptr; }

void SetLabel(Widget widget, const char *text) {
  // The label widget keeps its own copy of the string, so this one is freed right after it is set.
  // A NULL text gives an empty label.
  XmString s = XmStringCreateLocalized(const_cast<char *>(text ? text : ""));
  XtVaSetValues(widget, XmNlabelString, s, NULL);
  XmStringFree(s);
}

void TooltipShow(XtPointer data, XtIntervalId *) {
  GXTooltip *tip = static_cast<GXTooltip *>(data);
  // Xt forgets a timeout once it has fired. A stale id left here would keep TooltipEvent from
  // starting the next one and make TooltipHide remove a timer that no longer exists.
  tip->timer = 0;
  Dimension width = 0, height = 0;
  XtVaGetValues(tip->target, XmNwidth, &width, XmNheight, &height, NULL);
  Position x = 0, y = 0;
  // The place is worked out anew at every showing, because the window may have moved. For a target
  // 80 wide and 24 high the point is (40, 29) inside it, just below its middle, turned into root
  // coordinates for the shell.
  XtTranslateCoords(tip->target, (Position)(width / 2), (Position)(height + kTooltipGap), &x, &y);
  XtVaSetValues(tip->shell, XmNx, x, XmNy, y, NULL);
  XtManageChild(tip->dialog);
}

// Covers both stages of a tooltip, the pending timer and the shown window; with neither there is
// nothing to do.
void TooltipHide(GXTooltip *tip) {
  if (tip->timer) {
    XtRemoveTimeOut(tip->timer);
    tip->timer = 0;
  }
  if (XtIsManaged(tip->dialog)) XtUnmanageChild(tip->dialog);
}

void TooltipEvent(Widget, XtPointer data, XEvent *event, Boolean *) {
  GXTooltip *tip = static_cast<GXTooltip *>(data);
  if (event->type == EnterNotify) {
    // Without this test a second enter event would overwrite the id of a pending timer, which
    // could then no longer be cancelled.
    if (tip->timer == 0 && !XtIsManaged(tip->dialog)) {
      tip->timer = XtAppAddTimeOut(XtWidgetToApplicationContext(tip->target), kTooltipDelayMs,
                                   TooltipShow, tip);
    }
  } else {
    // Leaving, pressing and releasing a button all end here, as GX_CreateTooltip registers only
    // those besides entering. After a press the tooltip stays away until the pointer enters again.
    TooltipHide(tip);
  }
}

void ToolbarDisarm(Widget, XtPointer data, XtPointer) {
  TooltipHide(static_cast<GXToolbarButton *>(data)->tooltip);
}

// An image that fails leaves its pixmap empty; one made with close colours is kept.
Pixmap MakePixmap(Widget button, const char *const *xpm, Pixel background) {
  if (!xpm) return None;
  Display *display = XtDisplay(button);
  Screen *screen = XtScreen(button);
  Colormap colormap = None;
  Cardinal depth = 0;
  // Depth and colormap are taken from the button itself: a pixmap of another depth could not be
  // copied to its window.
  XtVaGetValues(button, XmNcolormap, &colormap, XmNdepth, &depth, NULL);
  // With no value string given, Xpm matches the symbol by name and uses the pixel passed in, which
  // is how one image can blend with either the normal or the armed colour.
  XpmColorSymbol symbol = {const_cast<char *>("background"), nullptr, background};
  XpmAttributes attributes = {};
  attributes.valuemask = XpmColorSymbols | XpmColormap | XpmDepth | XpmVisual;
  attributes.colorsymbols = &symbol;
  attributes.numsymbols = 1;
  attributes.colormap = colormap;
  attributes.depth = depth;
  attributes.visual = DefaultVisualOfScreen(screen);
  Pixmap pixmap = None, mask = None;
  int rc = XpmCreatePixmapFromData(display, RootWindowOfScreen(screen), const_cast<char **>(xpm), &pixmap,
                                   &mask, &attributes);
  // Transparent parts are already painted in the background colour, so the mask has no use and
  // would otherwise leak.
  if (mask) XFreePixmap(display, mask);
  if (rc < 0) {
    if (pixmap) XFreePixmap(display, pixmap);
    return None;
  }
  return pixmap;
}

void ToolbarShow(GXToolbarButton *b) {
  Pixmap *p = b->pixmaps[b->state];
  // The decision is made per state. If only state 0 has a normal picture, toggling to 1 shows text
  // and toggling back shows the picture again, while showsPictures stays true throughout.
  if (b->showsPictures && p[0] != None) {
    // An absent armed or insensitive picture falls back to the normal one rather than to
    // the toolkit's stipple of nothing.
    XtVaSetValues(b->button, XmNlabelType, XmPIXMAP, XmNlabelPixmap, p[0], XmNarmPixmap,
                  p[1] != None ? p[1] : p[0], XmNlabelInsensitivePixmap, p[2] != None ? p[2] : p[0], NULL);
  } else {
    // A state without a text of its own borrows that of state 0, so a button given only label0 and
    // tip0 keeps them when toggled.
    const char *label = b->labels[b->state] ? b->labels[b->state] : b->labels[0];
    SetLabel(b->button, label);
    XtVaSetValues(b->button, XmNlabelType, XmSTRING, NULL);
  }
  GX_SetTooltipText(b->tooltip, b->tips[b->state] ? b->tips[b->state] : b->tips[0]);
}

}  // namespace

void GX_SetModalHooks(const GXModalHooks *hooks) {
  // The table is copied, so the caller's structure need not live on after the call.
  modalHooks = hooks ? *hooks : kDefaultModalHooks;
}

void GuiHost_ModalLoop(bool *done) {
  bool released = false;
  // Whether the first release was sent is remembered, so that a display program which connects
  // during the wait does not get a closing release without an opening one.
  if (modalHooks.mksConnected()) {
    modalHooks.sendRelease(1, 0);
    released = true;
  }
  while (!*done) Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  // The display program may have gone during the wait; a release to nobody is not sent.
  if (released && modalHooks.mksConnected()) modalHooks.sendRelease(0, 0);
}

// The client data must be the address of a bool that is still alive when the callback runs, such
// as a local of the function waiting in GuiHost_ModalLoop.
void GX_SetDoneFlag(Widget, XtPointer flag, XtPointer) { *static_cast<bool *>(flag) = true; }

// For client data from the malloc family that has no other owner; the callback must run only once
// for a given block.
void GX_FreeClientData(Widget, XtPointer data, XtPointer) { free(data); }

Widget GX_CreatePushButton(const char *label, const char *name, Widget parent,
                           XtCallbackProc callback, XtPointer client) {
  Widget button = XtVaCreateManagedWidget(name, xmPushButtonWidgetClass, parent, NULL);
  // The label is set explicitly, so the text does not depend on the widget name; GX_CreateButton
  // sets none and leaves it to the X resources or, failing those, the name.
  SetLabel(button, label);
  if (callback) XtAddCallback(button, XmNactivateCallback, callback, client);
  return button;
}

Widget GX_CreateButton(const char *name, Widget parent, XtCallbackProc callback,
                       XtPointer client) {
  Widget button = XtVaCreateManagedWidget(name, xmPushButtonWidgetClass, parent, NULL);
  if (callback) XtAddCallback(button, XmNactivateCallback, callback, client);
  return button;
}

Widget GX_CreateFormButton(const char *label, const char *name, Widget parent,
                           const char *formName, XtCallbackProc callback, XtPointer client) {
  // The caller gets the gadget, and XtParent leads to the form. A gadget has no window or event
  // handlers of its own, so it cannot be the target of GX_CreateTooltip.
  Widget form = XtVaCreateManagedWidget(formName, xmFormWidgetClass, parent, NULL);
  Widget gadget = XtVaCreateManagedWidget(name, xmPushButtonGadgetClass, form, NULL);
  SetLabel(gadget, label);
  if (callback) XtAddCallback(gadget, XmNactivateCallback, callback, client);
  return gadget;
}

Widget GX_CreateFormLabel(const char *label, const char *name, Widget parent,
                          const char *formName) {
  Widget form = XtVaCreateManagedWidget(formName, xmFormWidgetClass, parent, NULL);
  Widget gadget = XtVaCreateManagedWidget(name, xmLabelGadgetClass, form, NULL);
  SetLabel(gadget, label);
  return gadget;
}

Widget GX_CreateFrameLabel(const char *label, const char *name, Widget parent,
                           const char *formName, const char *frameName) {
  Widget frame = XtVaCreateManagedWidget(frameName, xmFrameWidgetClass, parent, NULL);
  Widget form = XtVaCreateManagedWidget(formName, xmFormWidgetClass, frame, NULL);
  // Attached on all four sides, the label follows the size of the form and so of the frame.
  Widget gadget = XtVaCreateManagedWidget(
      name, xmLabelGadgetClass, form, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment,
      XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, NULL);
  SetLabel(gadget, label);
  return gadget;
}

Widget GX_CreateInFrame(const char *name, WidgetClass widgetClass, Widget parent,
                        const char *frameName) {
  Widget frame = XtVaCreateManagedWidget(frameName, xmFrameWidgetClass, parent, NULL);
  return XtVaCreateManagedWidget(name, widgetClass, frame, NULL);
}

void GX_SetValue(Widget widget, const char *text) {
  XtVaSetValues(widget, XmNvalue, text, NULL);
}

void GX_ComboSelect(Widget combo, const char *text) {
  XmString item = XmStringCreateLocalized(const_cast<char *>(text));
  XtVaSetValues(combo, XmNselectedItem, item, NULL);
  // The selection callbacks are called by hand so that a choice made in code runs the same
  // handlers as one made by the user. Only the reason and the item are filled in: event is NULL
  // and item_position is 0, so handlers must go by the text.
  XmComboBoxCallbackStruct cb = {};
  cb.reason = XmCR_SELECT;
  cb.item_or_text = item;
  XtCallCallbacks(combo, XmNselectionCallback, &cb);
  XmStringFree(item);
}

GXTooltip *GX_CreateTooltip(Widget shell, Widget widget, const char *text) {
  GXTooltip *tip = static_cast<GXTooltip *>(calloc(1, sizeof(GXTooltip)));
  if (!tip) Panic("GX_CreateTooltip: out of memory\n");
  Arg args[4];
  int n = 0;
  // Without this the dialog would centre itself over its parent instead of staying where
  // TooltipShow puts it.
  XtSetArg(args[n], XmNdefaultPosition, False), n++;
  XtSetArg(args[n], XmNmarginWidth, 0), n++;
  XtSetArg(args[n], XmNmarginHeight, 0), n++;
  tip->dialog = XmCreateMessageDialog(shell, const_cast<char *>("tooltip"), args, n);
  // The message box is a child of a dialog shell made along with it; position and
  // override-redirect belong to that shell, the managing and unmanaging to the box.
  tip->shell = XtParent(tip->dialog);
  // Keeps the window manager from framing or placing the window.
  XtVaSetValues(tip->shell, XmNoverrideRedirect, True, NULL);
  // The standard parts of a message box are unmanaged, which leaves the label added below as its
  // only visible content.
  const char *children[] = {"Separator", "OK", "Cancel", "Help", "Message"};
  for (const char *child : children) {
    Widget w = XtNameToWidget(tip->dialog, child);
    if (w) XtUnmanageChild(w);
  }
  tip->label = XtVaCreateManagedWidget("label", xmLabelWidgetClass, tip->dialog, NULL);
  SetLabel(tip->label, text ? text : "ToolTip");
  tip->text = CopyOrNull(text);
  tip->target = widget;
  XtAddEventHandler(widget, EnterWindowMask | LeaveWindowMask | ButtonPressMask | ButtonReleaseMask,
                    False, TooltipEvent, tip);
  return tip;
}

void GX_DestroyTooltip(GXTooltip *tooltip) {
  if (!tooltip) return;
  // The timer and the handler both hold the record's address, so they go before the record is
  // freed. The target widget must still exist at this point.
  if (tooltip->timer) XtRemoveTimeOut(tooltip->timer);
  XtRemoveEventHandler(tooltip->target,
                       EnterWindowMask | LeaveWindowMask | ButtonPressMask | ButtonReleaseMask,
                       False, TooltipEvent, tooltip);
  XtDestroyWidget(tooltip->shell);
  free(tooltip->text);
  free(tooltip);
}

void GX_SetTooltipText(GXTooltip *tooltip, const char *text) {
  if (!tooltip) return;
  if (tooltip->text) {
    free(tooltip->text);
    tooltip->text = CopyOrNull(text);
  }
  SetLabel(tooltip->label, text);
}

GXToolbarButton *GX_CreateToolbarButton(Widget parent, Widget shell, const char *label0,
                                        const char *tip0, const char *label1, const char *tip1,
                                        const GXToolbarImages images[2], XtCallbackProc callback,
                                        XtPointer client) {
  GXToolbarButton *b = static_cast<GXToolbarButton *>(calloc(1, sizeof(GXToolbarButton)));
  if (!b) Panic("GX_CreateToolbarButton: out of memory\n");
  b->button = XtVaCreateManagedWidget("button", xmPushButtonWidgetClass, parent, NULL);
  if (!b->button) Panic("GX_CreateToolbarButton: no button\n");
  Pixel background = 0, arm = 0;
  XtVaGetValues(b->button, XmNbackground, &background, XmNarmColor, &arm, NULL);
  // Without images all pixmaps stay None from calloc, and the button shows text whatever its mode.
  for (int s = 0; s < 2 && images; s++) {
    b->pixmaps[s][0] = MakePixmap(b->button, images[s].normal, background);
    b->pixmaps[s][1] = MakePixmap(b->button, images[s].armed, arm);
    b->pixmaps[s][2] = MakePixmap(b->button, images[s].insensitive, background);
  }
  b->labels[0] = CopyOrNull(label0);
  b->labels[1] = CopyOrNull(label1);
  b->tips[0] = CopyOrNull(tip0);
  b->tips[1] = CopyOrNull(tip1);
  // A new button starts in state 0 showing text, even when pictures were made;
  // GX_ToolbarButtonSwitchIcons brings them up.
  SetLabel(b->button, label0);
  b->tooltip = GX_CreateTooltip(shell, b->button, tip0);
  XtAddCallback(b->button, XmNdisarmCallback, ToolbarDisarm, b);
  if (callback) XtAddCallback(b->button, XmNactivateCallback, callback, client);
  return b;
}

void GX_ToolbarButtonToggle(GXToolbarButton *button) {
  button->state = 1 - button->state;
  ToolbarShow(button);
}

void GX_ToolbarButtonSwitchIcons(GXToolbarButton *button) {
  button->showsPictures = !button->showsPictures;
  ToolbarShow(button);
}

void GX_ToolbarButtonSetLabels(GXToolbarButton *button, const char *label0, const char *tip0,
                               const char *label1, const char *tip1) {
  const char *texts[4] = {label0, label1, tip0, tip1};
  char **slots[4] = {&button->labels[0], &button->labels[1], &button->tips[0], &button->tips[1]};
  for (int i = 0; i < 4; i++) {
    // Copying before freeing lets a caller pass in a string the button itself holds.
    char *copy = CopyOrNull(texts[i]);
    free(*slots[i]);
    *slots[i] = copy;
  }
  ToolbarShow(button);
}

int GX_ToolbarButtonGetState(const GXToolbarButton *button) { return button->state; }

Widget GX_ToolbarButtonWidget(const GXToolbarButton *button) { return button->button; }

void GX_ToolbarButtonSetSensitive(GXToolbarButton *button, bool on) {
  // Xt sends no enter or leave events to an insensitive widget, so a tooltip still up would have
  // nothing to take it down.
  if (!on) TooltipHide(button->tooltip);
  XtSetSensitive(button->button, on);
}

int GX_SafeStrcmp(const char *a, const char *b) {
  // With a NULL and b "x" this gives 0 - 1 = -1; with both NULL it gives 0.
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  return strcmp(a, b);
}

int GX_Popen(const char *command, const char *mode) {
  if (!mode || strcmp(mode, "r") != 0) Panic("GX_Popen: mode \"%s\" is not supported\n", mode ? mode : "");
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigfillset(&action.sa_mask);
    // Ignored signals stay ignored across exec, so each is set back to its default for the
    // command. The calls that fail, as for SIGKILL, are of no consequence.
    for (int sig = 1; sig <= 64; sig++) sigaction(sig, &action, nullptr);
    close(fds[0]);
    close(1);
    close(2);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(0);
    // A closed 0 would be taken by the next open of the command; it reads end of file
    // from /dev/null instead.
    int null = open("/dev/null", O_RDONLY);
    // open takes the lowest free descriptor, normally the 0 just closed, and then nothing is left
    // to move.
    if (null > 0) {
      dup2(null, 0);
      close(null);
    }
    if (fds[1] > 2) close(fds[1]);
    Hostinfo_ResetProcessState();
    execl("/bin/sh", "sh", "-c", command, (char *)nullptr);
    // _exit skips the exit handlers and stdio buffers inherited from the console, which must not
    // run or be written twice.
    _exit(1);
  }
  // While the parent held this end open, reading the pipe would never reach end of file.
  close(fds[1]);
  return fds[0];
}

void GX_MakeEntryDetail(bool installed, const char *defaultLabel, const char *keyStem,
                        const char *fileName, XmString *detail, XmString *empty) {
  // For a keyStem of "disk" the key looked up is "diskMsg". The caller owns both strings set
  // through detail and empty and frees them with XmStringFree.
  char *label = installed ? Config_GetString(defaultLabel, "%sMsg", keyStem)
                          : Config_GetString("Not Installed", "Add...Msg");
  char text[kDetailSize];
  const char *shown = label ? label : (installed ? defaultLabel : "Not Installed");
  if (fileName && *fileName) {
    // Names come from the configuration: a long one is cut, never fatal.
    snprintf(text, sizeof text, "%s  %s", fileName, shown);
  } else {
    snprintf(text, sizeof text, "%s", shown ? shown : "");
  }
  // Only now, since shown may point into label until the text is built.
  free(label);
  *detail = XmStringCreateLocalized(text);
  *empty = XmStringCreateLocalized(const_cast<char *>(""));
}
