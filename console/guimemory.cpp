/*
 * Runs the modal dialog for the memory reserved to all virtual machines. GX_Memory builds the
 * widgets on first use, notes their present state and waits in GuiHost_ModalLoop. Ok writes the
 * state to the preferences, Cancel puts the noted state back, and both close by unmanaging the
 * box, whose shell's pop-down callback raises the flag that ends the wait. The toggle for the
 * recommended value and the slider are kept in step by their callbacks. The callbacks share one
 * static record, and the widgets live on between showings and carry their state with them.
 */
#include "console/guimemory.h"

#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/MessageB.h>
#include <Xm/Protocols.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/Scale.h>
#include <Xm/ToggleB.h>

#include <cstdio>
#include <initializer_list>

#include "console/guihost.h"
#include "console/gxutil.h"
#include "foundation/hostinfo.h"
#include "foundation/panic.h"
#include "foundation/preference.h"

namespace {

constexpr const char *kUseRecommended = "prefqel.useRecommendedLockedMemSize";
constexpr const char *kMaxLocked = "prefqel.maxLockedMemSize";
constexpr const char *kCheckPhysical = "prefqel.checkPhysicalHostMemoryLimit";
constexpr const char *kCheckReserved = "prefqel.checkReservedMemoryLimit";

// One record for the single dialog. A null box means it is not built yet; the saved fields are
// filled afresh by GX_Memory at each opening.
struct MemoryDialog {
  Widget shell, box, useDefault, slider, advanced, memoryCheck, reservedCheck;
  int recommended;
  bool done;
  // What Cancel puts back.
  bool savedUseDefault, savedMemoryCheck, savedReservedCheck;
  int savedSlider;
} dialog;

XmString Text(const char *text) { return XmStringCreateLocalized(const_cast<char *>(text)); }

bool ToggleSet(Widget w) { return XmToggleButtonGetState(w); }
// False keeps the value-changed callback from running, so setting a toggle from code does not move
// the slider through UseDefaultChanged.
void SetToggle(Widget w, bool on) { XmToggleButtonSetState(w, on, False); }

void SetButtonLabel(Widget w, const char *text) {
  XmString s = Text(text);
  XtVaSetValues(w, XmNlabelString, s, NULL);
  XmStringFree(s);
}

// Ticking the toggle sends the slider to the recommended value; unticking leaves it where it
// stands. This counts on XmScaleSetValue not running the slider's callbacks, or SliderMoved would
// clear the toggle again.
void UseDefaultChanged(Widget, XtPointer, XtPointer) {
  if (ToggleSet(dialog.useDefault)) XmScaleSetValue(dialog.slider, dialog.recommended);
}

// Hooked to both dragging and the final change, so the toggle clears as soon as the user moves the
// slider, even if it ends on the recommended value.
void SliderMoved(Widget, XtPointer, XtPointer) { SetToggle(dialog.useDefault, false); }

// The two checks are for users who know why they would turn them off: hidden until asked.
void AdvancedPressed(Widget, XtPointer, XtPointer) {
  bool show = !XtIsManaged(dialog.memoryCheck);
  if (show) {
    XtManageChild(dialog.memoryCheck);
    XtManageChild(dialog.reservedCheck);
  } else {
    XtUnmanageChild(dialog.memoryCheck);
    XtUnmanageChild(dialog.reservedCheck);
  }
  SetButtonLabel(dialog.advanced, show ? " Advanced << " : " Advanced >> ");
}

void Ok(Widget, XtPointer, XtPointer) {
  bool useDefault = ToggleSet(dialog.useDefault);
  Preference_SetBool(useDefault, kUseRecommended);
  // With the recommended value in use the size key is not written, so a size stored earlier stays
  // in the preferences.
  if (!useDefault) {
    int value = 0;
    XmScaleGetValue(dialog.slider, &value);
    Preference_SetLong(value, kMaxLocked);
  }
  Preference_SetBool(ToggleSet(dialog.memoryCheck), kCheckPhysical);
  Preference_SetBool(ToggleSet(dialog.reservedCheck), kCheckReserved);
  XtUnmanageChild(dialog.box);
}

void Cancel(Widget, XtPointer, XtPointer) {
  SetToggle(dialog.useDefault, dialog.savedUseDefault);
  SetToggle(dialog.memoryCheck, dialog.savedMemoryCheck);
  SetToggle(dialog.reservedCheck, dialog.savedReservedCheck);
  XmScaleSetValue(dialog.slider, dialog.savedSlider);
  XtUnmanageChild(dialog.box);
}

void Build(void) {
  uint32_t first = 0;
  uint64_t total = 0, free = 0;
  if (!Hostinfo_GetMemoryInfoInPages(&first, &total, &free)) Panic("Cannot read the host's memory size.\n");
  // Counts 256 pages to the megabyte, which fits pages of 4 KB: 262144 pages give 1024. The figure
  // is only shown; the slider's range comes from Hostinfo_GetMemoryAdvice.
  int available = (int)(total / 256);
  uint32_t minMB = 0, maxMB = 0, recommendedMB = 0;
  Hostinfo_GetMemoryAdvice(&minMB, &maxMB, &recommendedMB);
  dialog.recommended = (int)recommendedMB;

  // The shell follows the box: " Advanced >> " shows two more rows. Closed by the window
  // manager it is cancelled, or its changes would stay on show and be taken for what
  // was there at the next opening.
  dialog.shell = XtVaCreatePopupShell("memory", xmDialogShellWidgetClass, GuiHost_GetShell(), XmNtitle,
                                      "Halvex Remote Console Memory Setting", XmNdeleteResponse, XmDO_NOTHING,
                                      XmNallowShellResize, True, NULL);
  Atom deleteWindow = XmInternAtom(XtDisplay(dialog.shell), const_cast<char *>("WM_DELETE_WINDOW"), False);
  XmAddWMProtocolCallback(dialog.shell, deleteWindow, Cancel, nullptr);
  XmString ok = Text("OK"), cancel = Text("Cancel");
  dialog.box = XtVaCreateWidget("newvm", xmMessageBoxWidgetClass, dialog.shell, XmNdialogType, XmDIALOG_TEMPLATE,
                                XmNokLabelString, ok, XmNcancelLabelString, cancel, NULL);
  XmStringFree(ok);
  XmStringFree(cancel);
  // A template box may lack these children, hence the null test. OK and Cancel exist because their
  // label strings were given at creation.
  for (unsigned char child : {XmDIALOG_SEPARATOR, XmDIALOG_HELP_BUTTON}) {
    if (Widget w = XmMessageBoxGetChild(dialog.box, child)) XtUnmanageChild(w);
  }
  XtAddCallback(dialog.box, XmNokCallback, Ok, nullptr);
  XtAddCallback(dialog.box, XmNcancelCallback, Cancel, nullptr);
  // Unmanaging the box pops its dialog shell down, so this one callback covers Ok, Cancel and the
  // window manager's close, which is routed to Cancel.
  XtAddCallback(dialog.shell, XmNpopdownCallback, GX_SetDoneFlag, &dialog.done);

  Widget rc = XtVaCreateManagedWidget("rc", xmRowColumnWidgetClass, dialog.box, XmNmarginWidth, 10, NULL);
  char text[400];
  snprintf(text, sizeof text,
           "This selects the total amount of host memory\nreserved to all VMs\n\n"
           "  Available physical memory        %d megabytes\n"
           "  Recommended reserved memory   %d megabytes\n",
           available, dialog.recommended);
  XmString s = Text(text);
  XtVaCreateManagedWidget("label", xmLabelWidgetClass, rc, XmNlabelString, s, XmNalignment, XmALIGNMENT_BEGINNING,
                          NULL);
  XmStringFree(s);

  bool useDefault = Preference_GetBool(true, kUseRecommended);
  s = Text("Use recommended value");
  dialog.useDefault = XtVaCreateManagedWidget("usedefault", xmToggleButtonWidgetClass, rc, XmNlabelString, s,
                                              XmNset, useDefault ? XmSET : XmUNSET, NULL);
  XmStringFree(s);
  XtAddCallback(dialog.useDefault, XmNvalueChangedCallback, UseDefaultChanged, nullptr);

  int value = useDefault ? dialog.recommended : Preference_GetLong(dialog.recommended, kMaxLocked);
  // A stored size may lie outside this host's range, where the scale has no position. With a range
  // of 32 to 512, a stored 1000 shows as 512; the preference itself changes only on Ok.
  if (value < (int)minMB) value = (int)minMB;
  if (value > (int)maxMB) value = (int)maxMB;
  dialog.slider = XtVaCreateManagedWidget("slider", xmScaleWidgetClass, rc, XmNorientation, XmHORIZONTAL,
                                          XmNshowValue, True, XmNminimum, (int)minMB, XmNmaximum, (int)maxMB,
                                          XmNvalue, value, NULL);
  XtAddCallback(dialog.slider, XmNvalueChangedCallback, SliderMoved, nullptr);
  XtAddCallback(dialog.slider, XmNdragCallback, SliderMoved, nullptr);

  s = Text("\nA change in the amount of reserved memory becomes effective\n"
           "after all currently executing VMs are powered off.\n\n");
  XtVaCreateManagedWidget("label", xmLabelWidgetClass, rc, XmNlabelString, s, XmNalignment, XmALIGNMENT_BEGINNING,
                          NULL);
  XmStringFree(s);

  Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, rc, NULL);
  s = Text(" Advanced >> ");
  dialog.advanced = XtVaCreateManagedWidget("button", xmPushButtonWidgetClass, form, XmNlabelString, s,
                                            XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, NULL);
  XmStringFree(s);
  XtAddCallback(dialog.advanced, XmNactivateCallback, AdvancedPressed, nullptr);
  s = Text("Perform physical host memory check");
  // Created unmanaged, as is the next one, so both start hidden until AdvancedPressed manages
  // them.
  dialog.memoryCheck = XtVaCreateWidget("memorycheck", xmToggleButtonWidgetClass, form, XmNlabelString, s,
                                        XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, dialog.advanced,
                                        XmNleftAttachment, XmATTACH_FORM, NULL);
  XmStringFree(s);
  s = Text("Perform reserved memory limit check");
  dialog.reservedCheck = XtVaCreateWidget("reservedcheck", xmToggleButtonWidgetClass, form, XmNlabelString, s,
                                          XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, dialog.memoryCheck,
                                          XmNleftAttachment, XmATTACH_FORM, NULL);
  XmStringFree(s);
  // The two checks were created without a state; this gives them theirs.
  GuiMemory_ApplyPreferences();
}

}  // namespace

void GuiMemory_ApplyPreferences(void) {
  // GuiHostApplyPreferences calls this whether or not the dialog was ever opened. The slider is
  // left as it is.
  if (!dialog.box) return;
  SetToggle(dialog.useDefault, Preference_GetBool(true, kUseRecommended));
  SetToggle(dialog.memoryCheck, Preference_GetBool(true, kCheckPhysical));
  SetToggle(dialog.reservedCheck, Preference_GetBool(true, kCheckReserved));
}

void GX_Memory(Widget, XtPointer, XtPointer) {
  if (!dialog.box) Build();
  // Taken from the widgets, not the preferences, so Cancel returns to what was on show at this
  // opening.
  dialog.savedUseDefault = ToggleSet(dialog.useDefault);
  dialog.savedMemoryCheck = ToggleSet(dialog.memoryCheck);
  dialog.savedReservedCheck = ToggleSet(dialog.reservedCheck);
  XmScaleGetValue(dialog.slider, &dialog.savedSlider);
  // Still true from the previous closing; left so, the wait could end at once.
  dialog.done = false;
  XtManageChild(dialog.box);
  GuiHost_ModalLoop(&dialog.done);
}
