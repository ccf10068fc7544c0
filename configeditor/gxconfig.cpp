/*
 * Builds and runs the Motif window of the configuration editor: an outline of devices on the left,
 * the panel of the chosen entry on the right, and the buttons below. Pages hook themselves to two
 * toggles that serve as broadcast lists, one fired to collect settings and one to reload them. An
 * apply checks the IDE rule, fires the first toggle, takes the collected changes and sends them
 * with the current generation to the peer process. A cancel, a revert or a generation change from
 * outside empties the changes and fires the second toggle. There is one editor, created on first
 * opening and afterwards only hidden and shown.
 */
#include "configeditor/gxconfig.h"

#include <Xm/ComboBox.h>
#include <Xm/Container.h>
#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/IconG.h>
#include <Xm/MessageB.h>
#include <Xm/Protocols.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
#include <Xm/TextF.h>
#include <Xm/ToggleBG.h>
#include <Xm/Xm.h>
#include <X11/xpm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "configeditor/configchanges.h"
#include "configeditor/gxethernet.h"
#include "configeditor/gxfloppy.h"
#include "configeditor/gxide.h"
#include "configeditor/gxmisc.h"
#include "configeditor/gxmouse.h"
#include "configeditor/gxserialparallel.h"
#include "configeditor/gxsound.h"
#include "console/guihelp.h"
#include "console/guihost.h"
#include "console/guipower.h"
#include "console/guiqueue.h"
#include "console/gxutil.h"
#include "foundation/dlg.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "ipc/appstate.h"
#include "ipc/config.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kGetConfigGeneration = 594;
constexpr int kSetConfigChanges = 593;
constexpr int kSaveConfig = 533;
constexpr int kAppStateChangeState = 450;
constexpr int32_t kConfigMachine = 2;
constexpr int32_t kStateModified = 1879;
constexpr int32_t kStateSaved = 1878;
constexpr const char *kSaveConfirm = "Do you wish to save your changes to `%s'?\n";
constexpr const char *kSaveConfirmNoFile = "Do you wish to save your changes?\n";
const MsgButton kSaveButtons[] = {{"SaveMsg", "Save"},
                                  {"SaveAsMsg", "Save As..."},
                                  {"DiscardMsg", "Discard"},
                                  {"CancelMsg", "Cancel"},
                                  {nullptr, nullptr}};
// The values are the positions of the buttons in kSaveButtons, so both must change together.
// Cancel has no name here because it is handled as any other answer.
enum SaveAnswer { kAnswerSave = 0, kAnswerSaveAs = 1, kAnswerDiscard = 2 };
// A label from the configuration longer than this is cut: no label of the editor needs
// more, and a hostile value must not make a widget of megabytes.
constexpr size_t kLabelMax = 200;

// Null until GXConfig_Create has run. Functions that can be called from outside before that test
// it first.
ConfigEditor *editor;

// The entry last chosen in the outline. It outlives the closing of the dialog, so that
// GXConfig_Show can select it again; a null page means that nothing is chosen.
struct Selection {
  ConfigPage *page;
  int32_t position;
} selection;

// The two state pictures of the outline: a box with a plus and one with a minus.
const char *kCollapsedXpm[] = {
    "9 9 2 1", "  c #000000000000", ". c #FFFFFFFFFFFF",
    "         ", " ....... ", " ... ... ", " ... ... ", " .     . ",
    " ... ... ", " ... ... ", " ....... ", "         ",
};
const char *kExpandedXpm[] = {
    "9 9 2 1", "  c #000000000000", ". c #FFFFFFFFFFFF",
    "         ", " ....... ", " ....... ", " ....... ", " .     . ",
    " ....... ", " ....... ", " ....... ", "         ",
};

void GXConfigReadGeneration(void) {
  int32_t generation = 0;
  // If the request fails, the generation known so far is kept.
  if (QELfer_Send(kGetConfigGeneration, nullptr, &generation) == QELFER_OK) {
    ConfigGeneration_Set(generation);
  }
}

// Sets a toggle unset quietly, then set with notification, so every page's hook runs once.
void GXConfigFire(Widget toggle) {
  // The toggle is left set after every firing, so it must be cleared first for the next line to be
  // a change of state again.
  XmToggleButtonGadgetSetState(toggle, False, False);
  XmToggleButtonGadgetSetState(toggle, True, True);
}

void GXConfigResetChanges(void) {
  // This overwrites the stored generation, so a caller that still needs the old one must use it
  // before calling here.
  GXConfigReadGeneration();
  ConfigChanges_Clear();
  if (editor && editor->cancelToggle) {
    GXConfigFire(editor->cancelToggle);
    // Cleared after the hooks have run, so a page that marks a change while it reloads its widgets
    // does not leave the editor looking edited.
    editor->changed = false;
  }
}

// A value typed into an editable combo box that still has the focus has not reached its
// page yet: hand it over as if it had been chosen.
void GXConfigCommitFocusedCombo(ConfigEditor *ed) {
  // Only a text field directly inside a combo box counts; any other focus leaves nothing to hand
  // over.
  Widget focus = XmGetFocusWidget(ed->dialog);
  if (!focus || !XmIsTextField(focus)) return;
  Widget combo = XtParent(focus);
  if (!combo || !XmIsComboBox(combo)) return;
  char *value = XmTextFieldGetString(focus);
  int position = 0;
  XtVaGetValues(combo, XmNselectedPosition, &position, nullptr);
  // Built by hand with just the text and the position. The other members, the event among them,
  // stay zero, so a selection callback must not depend on them.
  XmComboBoxCallbackStruct cb = {};
  cb.item_or_text = XmStringCreateLocalized(value ? value : const_cast<char *>(""));
  cb.item_position = position;
  XtCallCallbacks(combo, XmNselectionCallback, &cb);
  // The string lives only for the duration of the callbacks, which must copy what they want to
  // keep.
  XmStringFree(cb.item_or_text);
  XtFree(value);
}

void GXConfigClearModified(void) { GXConfig_SetModified(false); }

void GXConfigOKCallback(Widget, XtPointer, XtPointer) { GXConfig_Apply(editor); }

void GXConfigSaveCallback(Widget, XtPointer, XtPointer) {
  // An apply refused by the IDE check must not be followed by a save, since the edits have not
  // been sent.
  if (GXConfig_Apply(editor)) QELfer_Send(kSaveConfig, nullptr, (const char *)nullptr, (int32_t)0);
}

void GXConfigCancelCallback(Widget, XtPointer, XtPointer) {
  GXConfigResetChanges();
  GXConfigClearModified();
  // Apply also closes the dialog. The changed and modified flags were both cleared above, so it
  // does not report the configuration as modified again.
  GXConfig_Apply(editor);
  GuiHost_UpdateSensitivity();
}

// Help is about what the user is looking at: the page shown, else the editor itself.
void GXConfigHelpCallback(Widget, XtPointer, XtPointer) {
  if (editor) GX_HelpForWidget(editor->shownPanel ? editor->shownPanel : editor->dialog);
}

void GXConfigSelectionCallback(Widget, XtPointer client, XtPointer callData) {
  ConfigEditor *ed = static_cast<ConfigEditor *>(client);
  auto *cb = static_cast<XmContainerSelectCallbackStruct *>(callData);
  ConfigPage *page = nullptr;
  int index = 0;
  // A page is taken only from a selection of exactly one entry. The entry's user data carries its
  // ConfigPage and the position index tells apart several entries of the same page.
  if (cb && cb->selected_item_count == 1) {
    XtPointer data = nullptr;
    XtVaGetValues(cb->selected_items[0], XmNuserData, &data, XmNpositionIndex, &index, nullptr);
    page = static_cast<ConfigPage *>(data);
  }
  if (page && page->select) {
    selection = {page, index};
    page->selectedEntry = cb->selected_items[0];
    page->select(ed, page, index);
  } else {
    // With no page, or one that cannot be selected, the panel on show is hidden and GXConfig_Show
    // will have nothing to select again.
    selection.page = nullptr;
    GXConfig_ShowPanel(ed, nullptr);
  }
}

Pixmap GXConfigPixmap(Display *display, const char **xpm) {
  Pixmap pixmap = XmUNSPECIFIED_PIXMAP;
  // Xpm returns 0 for success. On failure the unspecified value is passed on in place of a pixmap,
  // so a missing picture does not stop the editor from being built.
  if (XpmCreatePixmapFromData(display, DefaultRootWindow(display), const_cast<char **>(xpm), &pixmap,
                              nullptr, nullptr) != 0) {
    return XmUNSPECIFIED_PIXMAP;
  }
  return pixmap;
}

void GXConfigCreateOutline(GuiHostState *guiHost, ConfigEditor *ed, Widget outline, Widget detail) {
  // Created unmanaged and managed only at the end, so the container is laid out once, with the
  // entries of the pages already in it.
  Widget container = XtVaCreateWidget("container", xmContainerWidgetClass, outline, XmNlayoutType, XmOUTLINE,
                                      XmNentryViewType, XmSMALL_ICON, XmNselectionPolicy, XmBROWSE_SELECT,
                                      nullptr);
  ed->container = container;
  XtAddCallback(container, XmNselectionCallback, GXConfigSelectionCallback, ed);
  Display *display = XtDisplay(outline);
  Pixmap collapsed = GXConfigPixmap(display, kCollapsedXpm);
  Pixmap expanded = GXConfigPixmap(display, kExpandedXpm);
  XtVaSetValues(container, XmNcollapsedStatePixmap, collapsed, XmNexpandedStatePixmap, expanded, nullptr);
  // Kept because GXConfig_Apply asks this page whether each slave has its master.
  ed->idePage = GXIDE_CreatePage(guiHost, ed, container, nullptr, detail, ed->dialog);
  GXFloppy_CreatePage(guiHost, ed, container, nullptr, detail, ed->dialog);
  GXNet_CreatePage(guiHost, ed, container, nullptr, detail, ed->dialog);
  GXSerial_CreatePage(guiHost, ed, container, nullptr, detail, ed->dialog);
  GXParallel_CreatePage(guiHost, ed, container, nullptr, detail, ed->dialog);
  GXMouse_CreatePage(guiHost, ed, container, nullptr, detail, ed->dialog);
  GXSound_CreatePage(guiHost, ed, container, nullptr, detail, ed->dialog);
  ed->miscPages = GXMisc_CreatePages(guiHost, ed, container, nullptr, detail, ed->dialog);
  XtManageChild(container);
}

// Closing the window from the window manager means the same as OK. As the delete response is
// XmDO_NOTHING, the window stays open if the apply is refused.
void GXConfigWmClose(Widget, XtPointer, XtPointer) { GXConfig_Apply(editor); }

}  // namespace

char *GXConfig_Label(const char *key, const char *englishDefault) {
  char *text = Config_GetString(englishDefault, "%s", key);
  // Both paths return memory from the heap, so the caller frees the label without knowing where it
  // came from.
  if (text == nullptr) return strdup(englishDefault);
  // The cut is made in place and counts bytes: a value of 250 bytes keeps its first 200.
  if (strlen(text) > kLabelMax) text[kLabelMax] = '\0';
  return text;
}

// Returns false only when the callback carries no string, and then leaves *text alone. A string
// that cannot be unparsed gives an empty text, and a long one is cut to max bytes.
bool GXConfig_ComboText(XtPointer callData, size_t max, std::string *text) {
  auto *cb = static_cast<XmComboBoxCallbackStruct *>(callData);
  if (!cb || !cb->item_or_text) return false;
  char *raw = static_cast<char *>(
      XmStringUnparse(cb->item_or_text, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
  text->assign(raw ? raw : "", raw ? strnlen(raw, max) : 0);
  XtFree(raw);
  return true;
}

ConfigEditor *GXConfig_Editor(void) { return editor; }

ConfigEditor *GXConfig_Create(GuiHostState *guiHost, Widget parentShell) {
  // calloc leaves the flags false and the widget pointers null, which the functions called during
  // construction rely on.
  editor = static_cast<ConfigEditor *>(calloc(1, sizeof(ConfigEditor)));
  GXConfigReadGeneration();
  Widget dialog = XmCreateTemplateDialog(parentShell, const_cast<char *>("config"), nullptr, 0);
  editor->dialog = dialog;
  GX_RegisterHelp(dialog, "configurationEditor");
  // The dialog neither closes on its own after a button nor on a delete request; GXConfig_Apply
  // takes it down once its check has passed.
  XtVaSetValues(dialog, XmNdeleteResponse, XmDO_NOTHING, XmNdialogStyle, XmDIALOG_PRIMARY_APPLICATION_MODAL,
                XmNautoUnmanage, False, nullptr);
  Widget separator = XtNameToWidget(dialog, "Separator");
  if (separator) XtUnmanageChild(separator);
  Widget shell = XtParent(dialog);
  XtVaSetValues(shell, XmNtitle, "Configuration Editor", nullptr);
  Atom deleteWindow = XmInternAtom(XtDisplay(shell), const_cast<char *>("WM_DELETE_WINDOW"), False);
  XmAddWMProtocolCallback(shell, deleteWindow, GXConfigWmClose, nullptr);

  Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, dialog, nullptr);
  // The two toggles are never managed here, so the user does not see them. They exist for their
  // callback lists and must be there before the pages are created and register hooks on them.
  editor->applyToggle = XtVaCreateWidget("applyToggle", xmToggleButtonGadgetClass, form, nullptr);
  editor->cancelToggle = XtVaCreateWidget("cancelToggle", xmToggleButtonGadgetClass, form, nullptr);
  Widget rc2 = XtVaCreateManagedWidget("rc2", xmRowColumnWidgetClass, form, XmNrightAttachment, XmATTACH_FORM,
                                       XmNbottomAttachment, XmATTACH_FORM, XmNorientation, XmHORIZONTAL,
                                       XmNentryAlignment, XmALIGNMENT_CENTER, XmNpacking, XmPACK_COLUMN,
                                       XmNspacing, 10, nullptr);
  GX_CreatePushButton("OK", "close", rc2, GXConfigOKCallback, nullptr);
  editor->saveButton = GX_CreatePushButton("  Save  ", "save", rc2, GXConfigSaveCallback, nullptr);
  // Save stays grey until GXConfig_MarkChanged or GXConfig_SetModified enables it.
  XtSetSensitive(editor->saveButton, False);
  GX_CreatePushButton("  Cancel  ", "revert", rc2, GXConfigCancelCallback, nullptr);
  GX_CreatePushButton("  Help  ", "help", rc2, GXConfigHelpCallback, nullptr);

  Widget scroll = XtVaCreateManagedWidget(
      "outlineScroll", xmScrolledWindowWidgetClass, form, XmNscrollingPolicy, XmAUTOMATIC,
      XmNscrollBarPlacement, XmBOTTOM_RIGHT, XmNscrollBarDisplayPolicy, XmAS_NEEDED, XmNtopAttachment,
      XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, XmNwidth, 210, nullptr);
  Widget outline = XtVaCreateManagedWidget("outline", xmRowColumnWidgetClass, scroll, nullptr);
  Widget detail = XtVaCreateManagedWidget(
      "detail", xmFormWidgetClass, form, XmNtopAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
      XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, scroll, XmNleftOffset, 10, XmNbottomAttachment,
      XmATTACH_WIDGET, XmNbottomWidget, rc2, XmNwidth, 420, XmNheight, 470, nullptr);
  // Comes last because the pages receive the editor and the detail form, so the dialog, toggles
  // and Save button must already exist.
  GXConfigCreateOutline(guiHost, editor, outline, detail);
  return editor;
}

void GXConfig_Show(ConfigEditor *ed) {
  char *title = Gui_GetConfigTitle();
  if (title && Config_FileWasModified()) {
    Msg_Post(MSG_WARNING, "msg.gx_config.modified",
             "The configuration file \"%s\"\nwas modified by another program.\n", title);
  }
  // The window list shows which virtual machine's settings this window edits.
  char shellTitle[1000];
  snprintf(shellTitle, sizeof shellTitle, "%s: %s", "Halvex Remote Console", title ? title : "new file");
  free(title);
  XtVaSetValues(XtParent(ed->dialog), XmNtitle, shellTitle, nullptr);
  // The two flags differ: changed covers edits since this opening and starts anew, while modified
  // covers applied but unsaved changes and survives closing. The Save button therefore follows
  // modified.
  ed->changed = false;
  XtSetSensitive(ed->saveButton, ed->modified);
  XtManageChild(ed->dialog);
  // Runs the page's select again, so the panel is brought up to date after the time the dialog was
  // hidden.
  if (selection.page && selection.page->select) selection.page->select(ed, selection.page, selection.position);
}

void GXConfig_Open(void) {
  GuiHostState *host = GuiHost_State();
  if (editor == nullptr) GXConfig_Create(host, host->shell);
  GXConfig_Show(editor);
}

// Returns false when there is no editor or the IDE check fails; in the second case the dialog
// stays open with the edits in place. On success the changes have been taken and the dialog is
// down.
bool GXConfig_Apply(ConfigEditor *ed) {
  if (ed == nullptr) return false;
  if (!GXIDE_CheckSlaves(ed->idePage)) {
    Msg_Post(MSG_ERROR, "msg.config.ideslave",
             "At least one IDE slave (P-S or S-S) is present without\nits corresponding master (P-M and S-M "
             "respectively).\nThis is not a valid configuration.  Please change it\nso that there are no IDE "
             "slaves without a master.\n");
    return false;
  }
  bool modified = ed->changed || ed->modified;
  // The peer is told only when the state goes from unmodified to modified. An apply never clears
  // the flag; GXConfig_SetModified does that.
  if (modified != ed->modified) {
    ed->modified = modified;
    QELfer_Send(kAppStateChangeState, nullptr, kConfigMachine, kStateModified);
  }
  // Must come before the toggle is fired: the hooks collect what the pages hold, and a value still
  // in the text field would miss this apply.
  GXConfigCommitFocusedCombo(ed);
  GXConfigFire(ed->applyToggle);
  char *buffer = nullptr;
  size_t size = 0;
  // Taken after the hooks, so keys they set go out now. If nothing was recorded the size is 0 and
  // no message is sent.
  ConfigChanges_Take(&buffer, &size);
  if (size > 0) {
    QELfer_Send(kSetConfigChanges, nullptr, ConfigGeneration_Get(), QELferBlob{buffer, (uint32_t)size});
  }
  free(buffer);
  ed->changed = false;
  XtUnmanageChild(ed->dialog);
  GuiHost_UpdateSensitivity();
  return true;
}

// Unlike Cancel, this does not apply or close anything: the pages reload and the dialog stays as
// it is, shown or hidden.
void GXConfig_Revert(void) {
  GXConfigResetChanges();
  GXConfigClearModified();
  GuiHost_UpdateSensitivity();
}

// Tells the caller whether to go on with what it was about to do. With no editor or nothing
// unsaved it answers true without asking.
bool GXConfig_AskSaveChanges(ConfigEditor *ed) {
  if (ed == nullptr || !ed->modified) return true;
  char *path = Gui_GetConfigPath();
  char text[MSG_BUFFER_SIZE];
  if (path) {
    // The configuration may word the question; it is a format only while it takes just
    // the one path we pass.
    char *format = Config_GetString(kSaveConfirm, "saveConfirmMsg");
    const bool fits = format && Dlg_CheckFormats(format, kSaveConfirm);
    snprintf(text, sizeof text, fits ? format : kSaveConfirm, path);
    free(format);
  } else {
    char *wording = Config_GetString(kSaveConfirmNoFile, "saveConfirmMsgNoFile");
    // This wording takes no argument, so it is printed as plain text and a percent sign in it has
    // no effect.
    snprintf(text, sizeof text, "%s", wording ? wording : kSaveConfirmNoFile);
    free(wording);
  }
  // The finished question is passed as an argument, not as the format, because the path in it may
  // contain percent signs.
  int answer = Msg_Question(kSaveButtons, "gui.config.savechanges", "%s", text);
  bool proceed = true;
  if (answer == kAnswerSave) {
    QELfer_Send(kSaveConfig, nullptr, (const char *)nullptr, (int32_t)0);
  } else if (answer == kAnswerSaveAs) {
    QELfer_Send(kSaveConfig, nullptr, path, (int32_t)1);
  } else if (answer == kAnswerDiscard) {
    GXConfig_Revert();
  } else {
    // Cancel and any answer other than the three above stop the caller and leave the configuration
    // modified.
    proceed = false;
  }
  free(path);
  return proceed;
}

void GXConfig_SetModified(bool value) {
  if (editor == nullptr) return;
  // Only a real change of state is sent. The button is set regardless, since GXConfig_MarkChanged
  // may have enabled it while modified was still false.
  if (value != editor->modified) {
    QELfer_Send(kAppStateChangeState, nullptr, kConfigMachine, value ? kStateModified : kStateSaved);
  }
  editor->modified = value;
  XtSetSensitive(editor->saveButton, value);
}

bool GXConfig_IsModified(void) { return editor != nullptr && editor->modified; }

// Marks the entry as chosen in the outline and remembers it, but does not call the page's select
// itself. A parent entry, if given, is expanded so that the chosen one can be seen.
void GXConfig_SelectEntry(Widget container, Widget entry, Widget parentEntry) {
  XtPointer data = nullptr;
  int index = 0;
  XtVaGetValues(entry, XmNuserData, &data, XmNpositionIndex, &index, nullptr);
  ConfigPage *page = static_cast<ConfigPage *>(data);
  selection = {page, index};
  // The next Show selects it again, so the page must know which of its entries it is.
  if (page) page->selectedEntry = entry;
  WidgetList selected = &entry;
  XtVaSetValues(container, XmNselectedObjects, selected, XmNselectedObjectCount, 1, nullptr);
  if (parentEntry) XtVaSetValues(parentEntry, XmNoutlineState, XmEXPANDED, nullptr);
}

void GXConfig_DevicePanelStatesChanged(void) {
  // Only the chosen page is refreshed, and only if it offers showState.
  if (editor == nullptr || selection.page == nullptr || selection.page->showState == nullptr) return;
  selection.page->showState(selection.page);
}
Widget GXConfig_GetDialog(void) { return editor ? editor->dialog : nullptr; }

// The hook runs inside GXConfig_Apply before the change dictionary is taken, so a key it sets
// there belongs to the same apply.
void GXConfig_OnApply(ConfigEditor *ed, XtCallbackProc fn, XtPointer page) {
  XtAddCallback(ed->applyToggle, XmNvalueChangedCallback, fn, page);
}
// The hook runs on a cancel, a revert and a generation change from outside, each time after the
// recorded changes were cleared.
void GXConfig_OnRevert(ConfigEditor *ed, XtCallbackProc fn, XtPointer page) {
  XtAddCallback(ed->cancelToggle, XmNvalueChangedCallback, fn, page);
}

void GXConfig_ShowPanel(ConfigEditor *ed, Widget panel) {
  if (panel == ed->shownPanel) return;
  // Panels are unmapped, not unmanaged, so they keep their place in the layout and switching
  // between them does not resize the dialog.
  if (ed->shownPanel) XtSetMappedWhenManaged(ed->shownPanel, False);
  ed->shownPanel = panel;
  if (panel) XtSetMappedWhenManaged(panel, True);
}

// Called for an edit not yet applied. It leaves modified alone; the next GXConfig_Apply merges the
// two flags and informs the peer.
void GXConfig_MarkChanged(void) {
  if (editor == nullptr) return;
  editor->changed = true;
  XtSetSensitive(editor->saveButton, True);
}

void GuiHost_ChangeGeneration(int32_t generation, int32_t poweringOn) {
  if (editor == nullptr) {
    // With no editor there are no edits to lose and no pages to reload, so the number is just
    // remembered.
    ConfigGeneration_Set(generation);
    return;
  }
  bool shown = XtIsManaged(editor->dialog);
  // The notice must be decided before the reset below, which clears the changed flag and reads the
  // generation anew. Both are inputs to the decision.
  ConfigGenerationNotice notice =
      ConfigGeneration_Notice(editor->changed, shown, poweringOn != 0, generation, ConfigGeneration_Get());
  if (notice != CONFIGGEN_SILENT) {
    Msg_Post(ConfigGeneration_NoticeIsWarning(notice) ? MSG_WARNING : MSG_INFO, ConfigGeneration_NoticeId(notice),
             "%s", ConfigGeneration_NoticeText(notice));
  }
  GXConfigResetChanges();
  // Takes the dialog down if it was open, now that the pages have been reloaded and the local
  // edits dropped.
  GXConfig_Apply(editor);
  // Stored last, so the generation given by the caller replaces whatever the reset read on the
  // way.
  ConfigGeneration_Set(generation);
}

void GuiHost_ConfigRevert(void) { GXConfig_Revert(); }
void GuiHost_MarkModified(int32_t modified) { GXConfig_SetModified(modified != 0); }
