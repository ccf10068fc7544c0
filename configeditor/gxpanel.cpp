/*
 * Builds the widgets shared by the editor's pages and moves text in and out of editable combo
 * boxes. A page calls GXPanel_Create, adds its rows to the rc it returns, and then calls
 * GXPanel_Finish to show the message box around them. Labels pass through LabelString, which looks
 * up a key or takes the text as given. No state is kept between calls: the results live in the
 * caller's GXPanel and in the widgets.
 */
#include "configeditor/gxpanel.h"

#include <Xm/ComboBox.h>
#include <Xm/Container.h>
#include <Xm/Frame.h>
#include <Xm/IconG.h>
#include <Xm/LabelG.h>
#include <Xm/MessageB.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "configeditor/gxconfig.h"
#include "console/gxutil.h"

namespace {

// Both branches yield a malloc'ed string, which is why strdup is used for the plain text: one free
// then serves either case. The caller frees the returned XmString.
XmString LabelString(const char *key, const char *text) {
  char *label = key ? GXConfig_Label(key, text) : strdup(text);
  XmString xs = XmStringCreateLocalized(label);
  free(label);
  return xs;
}

// A row named "abc" is looked up under "abcMsg". The buffer holds 63 characters, so a longer key
// would be cut and miss its text.
XmString TypeLabel(const GXPanelType &row) {
  char key[64];
  snprintf(key, sizeof key, "%sMsg", row.name);
  return LabelString(key, row.label);
}

}  // namespace

// Leaves the message box unmanaged, so that rows can be added without a new layout for each.
// Nothing inside the frame but the title shows until GXPanel_Finish runs.
void GXPanel_Create(Widget detail, const char *name, const char *titleKey, const char *titleText,
                    XtCallbackProc install, XtCallbackProc remove, XtPointer client, const GXPanelLayout &layout,
                    GXPanel *panel) {
  panel->frame = XtVaCreateManagedWidget(name, xmFrameWidgetClass, detail, XmNtopAttachment, XmATTACH_FORM,
                                         XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                         XmNbottomAttachment, XmATTACH_FORM, XmNmappedWhenManaged, False, nullptr);
  panel->title = GXPanel_LabelGadget(panel->frame, "title", titleKey, titleText);
  XtVaSetValues(panel->title, XmNframeChildType, XmFRAME_TITLE_CHILD, nullptr);
  // Growing only: a row that comes and goes (a button managed for one type) must not
  // pull the Install and Remove row up and down under the user's pointer.
  Arg args[1];
  XtSetArg(args[0], XmNresizePolicy, XmRESIZE_GROW);
  // The argument count is 1 or 0, so without growOnly the resize policy is not passed and the box
  // keeps its default.
  Widget mb = XmCreateMessageBox(panel->frame, const_cast<char *>("mb"), args, layout.growOnly ? 1 : 0);
  for (int child : {XmDIALOG_OK_BUTTON, XmDIALOG_CANCEL_BUTTON, XmDIALOG_HELP_BUTTON}) {
    XtUnmanageChild(XmMessageBoxGetChild(mb, (unsigned char)child));
  }
  char *installText = GXConfig_Label("AddMsg", "Install");
  char *removeText = GXConfig_Label("RemoveMsg", "Remove");
  panel->install = GX_CreatePushButton(installText, "Install", mb, install, client);
  panel->remove = GX_CreatePushButton(removeText, "Remove", mb, remove, client);
  free(installText);
  free(removeText);
  panel->rc = XtVaCreateManagedWidget("rc", xmRowColumnWidgetClass, mb, XmNspacing, layout.spacing, nullptr);
}

// The parent of rc is the message box, so GXPanel needs no field for it.
void GXPanel_Finish(GXPanel *panel) { XtManageChild(XtParent(panel->rc)); }

Widget GXPanel_LabelGadget(Widget parent, const char *name, const char *key, const char *text) {
  XmString xs = LabelString(key, text);
  Widget w = XtVaCreateManagedWidget(name, xmLabelGadgetClass, parent, XmNlabelString, xs, XmNalignment,
                                     XmALIGNMENT_BEGINNING, nullptr);
  XmStringFree(xs);
  return w;
}

Widget GXPanel_GroupEntry(Widget container, const char *name, Widget parentEntry, const char *key, const char *text) {
  XmString xs = LabelString(key, text);
  Widget w = XtVaCreateManagedWidget(name, xmIconGadgetClass, container, XmNentryParent, parentEntry, XmNlabelString,
                                     xs, XmNoutlineState, XmCOLLAPSED, XmNshadowThickness, 0, nullptr);
  XmStringFree(xs);
  return w;
}

// Created unmanaged, unlike the group entry: the caller manages it when the slot should appear in
// the outline.
Widget GXPanel_SlotEntry(Widget container, const char *name, Widget group, XtPointer page) {
  return XtVaCreateWidget(name, xmIconGadgetClass, container, XmNentryParent, group, XmNuserData, page,
                          XmNshadowThickness, 0, nullptr);
}

// The type is used only when present is true.
void GXPanel_SetEntryLabel(Widget entry, bool present, const GXPanelType &type) {
  XmString xs = present ? TypeLabel(type) : LabelString("Add...Msg", "Not Installed");
  XtVaSetValues(entry, XmNlabelString, xs, nullptr);
  XmStringFree(xs);
}

// The combo box copies its items, so the strings are freed once they are set. All rows are made
// visible, and the list needs no scrolling.
void GXPanel_SetItems(Widget combo, const GXPanelType *rows, int count) {
  std::vector<XmString> items;
  for (int i = 0; i < count; i++) items.push_back(TypeLabel(rows[i]));
  XtVaSetValues(combo, XmNitems, items.data(), XmNitemCount, count, XmNvisibleItemCount, count, nullptr);
  for (XmString xs : items) XmStringFree(xs);
}

// The first match wins, so the order of the rows counts if names differ only in case.
int GXPanel_Match(const GXPanelType *rows, int count, const char *value) {
  for (int i = 0; value && i < count; i++) {
    if (strcasecmp(rows[i].name, value) == 0) return i;
  }
  return -1;
}

// A combo box without a text child gives an empty string, the same as an empty field.
std::string GXPanel_ComboText(Widget combo, size_t max) {
  Widget text = XtNameToWidget(combo, "*Text");
  char *value = text ? XmTextFieldGetString(text) : nullptr;
  std::string out = GXPanel_Cut(value, max);
  XtFree(value);
  return out;
}

void GXPanel_FrameComboText(Widget combo) {
  Widget text = XtNameToWidget(combo, "*Text");
  if (text) XtVaSetValues(text, XmNshadowThickness, 2, nullptr);
}

void GXPanel_SetComboText(Widget combo, const std::string &value) {
  Widget text = XtNameToWidget(combo, "*Text");
  if (!text) return;
  XmTextFieldSetString(text, const_cast<char *>(value.c_str()));
  XmTextFieldSetInsertionPosition(text, (XmTextPosition)value.size());
}

// Looks at no more than max bytes, so the value need not end within them. The limit counts bytes,
// not characters.
std::string GXPanel_Cut(const char *value, size_t max) {
  return value ? std::string(value, strnlen(value, max)) : std::string();
}
