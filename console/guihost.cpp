/*
 * Builds the console's main window and keeps it running: menu, toolbar, a central area with either
 * a splash picture or the scrolled guest screen, and a bottom line with status text and LEDs.
 * GuiHost_InitToolkit must come first, since it allocates the shared state and opens the display;
 * GuiHost_Init then creates the widgets, realizes the shell and registers the poll callbacks. From
 * then on X input, periodic flushing and preference changes come in through those callbacks, while
 * the handlers towards the end change the state and the widgets on request.
 */
#include "console/guihost.h"

#include <X11/Xatom.h>
#include <X11/cursorfont.h>
#include <X11/xpm.h>
#include <Xm/DrawingA.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/Protocols.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrollBar.h>
#include <Xm/ScrolledW.h>
#include <X11/Shell.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/guidevices.h"
#include "console/guihost_resources.h"
#include "console/guiicons.h"
#include "console/guimain.h"
#include "console/guimenu.h"
#include "console/guihelp.h"
#include "console/guimsg.h"
#include "console/guipower.h"
#include "console/guisuper.h"
#include "ipc/config.h"
#include "foundation/loader.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/poll.h"
#include "foundation/preference.h"
#include "ipc/ipc.h"

namespace {

constexpr const char *kProductName = "Halvex Remote Console";
constexpr int64_t kFlushTimerUS = 100000;
constexpr int64_t kPreferenceTimerUS = 1000000;
// Five timer ticks of 100 ms make one flush about every half second.
constexpr int kFlushEveryTicks = 5;
constexpr unsigned kWatchGlyph = 150;  // XC_watch of the standard cursor font

// Allocated zero-filled by GuiHost_InitToolkit, so pointers and counters start empty and parts
// made on demand, such as the LED row and the busy cursor, can be tested for null.
GuiHostState *state;
int savedArgc;
char **savedArgv;

// One splash area: its section, its X image (made once) and its widgets.
struct Splash {
  int sectionId;
  const char *formName;
  Widget form;
  Widget area;
  XImage *image;
  // Remembers a failed load, so that later exposures neither try again nor repeat the log line.
  bool failed;
};
// The order counts: GuiHost_Init copies the forms into state->central by index, and the first
// entry is the one shown at start.
Splash splashes[4] = {
    {LOADER_SPLASH, "canvas", nullptr, nullptr, nullptr, false},
    {LOADER_SPLASH2, "splash2", nullptr, nullptr, nullptr, false},
    {LOADER_SPLASH3, "splash3", nullptr, nullptr, nullptr, false},
    {LOADER_SPLASH4, "splash4", nullptr, nullptr, nullptr, false},
};

int KeepXError(Display *, XErrorEvent *event) {
  // X errors never end the console: the last one is kept for whoever brackets a request.
  state->lastXError = *event;
  state->haveXError = true;
  return 0;
}

// The handler that was in place before ours; warnings that are not filtered out are passed on to
// it.
XtErrorMsgHandler toolkitWarning;

void FilterToolkitWarning(String name, String type, String klass, String defaultText, String *params,
                          Cardinal *count) {
  // The F10 translation of the fallback resources reaches every widget, and the widgets
  // without an ArmAndActivate action each warn once about it; that is expected, not news.
  if (name && type && strcmp(name, "translationError") == 0 && strcmp(type, "unboundActions") == 0) {
    return;
  }
  toolkitWarning(name, type, klass, defaultText, params, count);
}

// The preference overrides the default text. The caller owns the returned string and frees it.
char *Text(const char *key, const char *defaultText) {
  char *value = Preference_GetString(defaultText, key);
  if (!value) Panic("No text for \"%s\"\n", key);
  return value;
}

// The label keeps its own copy of the compound string, so ours is freed at once.
void SetLabelText(Widget w, const char *text) {
  XmString s = XmStringCreateLocalized(const_cast<char *>(text));
  XtVaSetValues(w, XmNlabelString, s, NULL);
  XmStringFree(s);
}

// XSync waits until the server has handled our requests; XmUpdateDisplay then handles the
// exposures that are pending, so the window is redrawn even when the caller does not return to the
// event loop soon.
void FlushDisplay(void) {
  XSync(state->display, False);
  XmUpdateDisplay(state->shell);
}

void XReadable(void *) { GuiHost_ProcessXEvents(); }

void FlushTick(void *) {
  // During full screen the tick count stands still and nothing is flushed from here.
  if (state->fullScreen) return;
  if (++state->flushTicks < kFlushEveryTicks) return;
  state->flushTicks = 0;
  // Events that Xlib has already read into its own queue no longer make the connection readable,
  // so XReadable alone could leave them waiting; this picks them up.
  GuiHost_ProcessXEvents();
  FlushDisplay();
}

// Comparing a counter keeps the check cheap while nothing has changed. The new value is stored
// before it is applied, so a change made during the applying is seen at the next tick.
void PreferenceTick(void *) {
  uint32_t generation = Preference_Generation();
  if (generation == state->preferenceGeneration) return;
  state->preferenceGeneration = generation;
  GuiHostApplyPreferences();
}

// --- Splash images ---------------------------------------------------------------------

XImage *SplashImage(Splash *s) {
  // Made at the first drawing and then reused. Null means that this splash has no picture, now or
  // later.
  if (s->image || s->failed) return s->image;
  uint8_t *buffer = nullptr;
  size_t size = 0;
  if (!Loader_LoadSection(s->sectionId, &buffer, &size)) {
    Log_Message("Cannot load elf section %d for splash screen.\n", s->sectionId);
    s->failed = true;
    return nullptr;
  }
  XImage *image = nullptr;
  XpmAttributes attributes = {};
  int rc = XpmCreateImageFromBuffer(state->display, reinterpret_cast<char *>(buffer), &image, nullptr,
                                    &attributes);
  // The image has its own memory, so the section is freed whether or not the conversion worked.
  free(buffer);
  if (rc != XpmSuccess || !image) {
    Log_Message("Cannot create splash image from elf section %d\n", s->sectionId);
    s->failed = true;
    return nullptr;
  }
  XpmFreeAttributes(&attributes);
  s->image = image;
  return image;
}

// Serves both exposures and size changes of the area, and does nothing before the widget has a
// window.
void SplashDraw(Widget w, XtPointer client, XtPointer callData) {
  Splash *s = static_cast<Splash *>(client);
  XImage *image = SplashImage(s);
  if (!image || !XtIsRealized(w)) return;
  Dimension width = 0, height = 0;
  XtVaGetValues(w, XmNwidth, &width, XmNheight, &height, NULL);
  // Centres the picture: 640 pixels in an area of 800 start at 80. In an area of 600 they start at
  // -20, and the window cuts off 20 pixels on each side.
  int x0 = ((int)width - image->width) / 2;
  int y0 = ((int)height - image->height) / 2;
  Window window = XtWindow(w);
  GC gc = DefaultGC(state->display, DefaultScreen(state->display));
  XmDrawingAreaCallbackStruct *cbs = static_cast<XmDrawingAreaCallbackStruct *>(callData);
  if (cbs && cbs->reason == XmCR_EXPOSE && cbs->event) {
    // Only the exposed part of the picture.
    const XExposeEvent &e = cbs->event->xexpose;
    // Intersects the exposed rectangle with the picture. With x0 at 80 and columns 0 to 100
    // exposed, left is 80 and right is 100: 20 columns are copied, starting at column 0 of the
    // picture.
    int left = std::max(e.x, x0), top = std::max(e.y, y0);
    int right = std::min(e.x + e.width, x0 + image->width);
    int bottom = std::min(e.y + e.height, y0 + image->height);
    // An exposure that lies wholly in the border leaves nothing to copy; its negative width would
    // turn into a huge one in the unsigned cast.
    if (right > left && bottom > top) {
      XPutImage(state->display, window, gc, image, left - x0, top - y0, left, top,
                (unsigned)(right - left), (unsigned)(bottom - top));
    }
    return;
  }
  // A new size moves the centre, so the old picture is wiped before the whole one is drawn in its
  // new place.
  XClearWindow(state->display, window);
  XPutImage(state->display, window, gc, image, 0, 0, x0, y0, (unsigned)image->width,
            (unsigned)image->height);
}

// Returns the form unmanaged, filling the room between toolbar and bottom form. The central areas
// share this place, so both neighbours must exist first and GuiHost_ShowCentral shows one area at
// a time.
Widget CreateCentralForm(const char *name) {
  return XtVaCreateWidget(name, xmFormWidgetClass, state->mainForm, XmNtopAttachment,
                          XmATTACH_WIDGET, XmNtopWidget, state->toolbar, XmNbottomAttachment,
                          XmATTACH_WIDGET, XmNbottomWidget, state->bottomForm, XmNleftAttachment,
                          XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, NULL);
}

// The callbacks keep the pointer to the entry, so it must outlive the widgets; the entries of the
// static array do.
void CreateSplash(Splash *s) {
  s->form = CreateCentralForm(s->formName);
  s->area = XtVaCreateManagedWidget("area", xmDrawingAreaWidgetClass, s->form, XmNtopAttachment,
                                    XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM,
                                    XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                                    XmATTACH_FORM, NULL);
  XtAddCallback(s->area, XmNexposeCallback, SplashDraw, s);
  XtAddCallback(s->area, XmNresizeCallback, SplashDraw, s);
}

// --- Guest-screen area -----------------------------------------------------------------

void ScrollBar(Widget bar, int value) {
  if (!bar) return;
  int minimum = 0, maximum = 0, slider = 0;
  XtVaGetValues(bar, XmNminimum, &minimum, XmNmaximum, &maximum, XmNsliderSize, &slider, NULL);
  // Values from the display program are clamped to what the scroll bar can show.
  if (value > maximum - slider) value = maximum - slider;
  if (value < minimum) value = minimum;
  // The final True makes the bar call its callbacks, and these are what move the contents of the
  // scrolled window.
  XmScrollBarSetValues(bar, value, slider, 0, 0, True);
}

void ScrollBy(int x, int y) {
  Widget horizontal = nullptr, vertical = nullptr;
  XtVaGetValues(state->scrolled, XmNhorizontalScrollBar, &horizontal, XmNverticalScrollBar, &vertical, NULL);
  ScrollBar(horizontal, x);
  ScrollBar(vertical, y);
}

// Runs when the clip window is configured, so the guest screen is placed anew after each change of
// the visible area.
void VmRecenter(Widget, XEvent *, String *, Cardinal *) { GuiHost_NotifyResize(); }

void CreateGuestArea(void) {
  state->scrolled = XtVaCreateWidget(
      "scrolled", xmScrolledWindowWidgetClass, state->mainForm, XmNspacing, 0, XmNscrollingPolicy,
      XmAUTOMATIC, XmNscrollBarDisplayPolicy, XmAS_NEEDED, XmNshadowThickness, 4, XmNtopAttachment,
      XmATTACH_WIDGET, XmNtopWidget, state->toolbar, XmNbottomAttachment, XmATTACH_WIDGET,
      XmNbottomWidget, state->bottomForm, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
      XmATTACH_FORM, NULL);
  // Binds F10 to nothing here, so the binding from the fallback resources does not act in the
  // guest area.
  XtOverrideTranslations(state->scrolled, XtParseTranslationTable("#override\n<Key>F10:\n"));
  XtVaGetValues(state->scrolled, XmNclipWindow, &state->clip, NULL);
  static XtActionsRec actions[] = {{const_cast<char *>("VmRecenter"), VmRecenter}};
  // The translation for the clip window names this action, so it is registered first.
  XtAppAddActions(state->app, actions, 1);
  if (state->clip) {
    XtOverrideTranslations(state->clip, XtParseTranslationTable("<Configure> : VmRecenter()\n"));
  }
  state->vm = XtVaCreateManagedWidget("vm", xmFormWidgetClass, state->scrolled, NULL);
}

// An event mask belongs to a window, so this works only after the shell has been realized.
void DropButtonPress(Widget w, const char *what) {
  if (!w || !XtIsRealized(w)) return;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(state->display, XtWindow(w), &attributes)) {
    Log_Message("GUI failed to get window attributes on %s 0x%x\n", what, (unsigned)XtWindow(w));
    return;
  }
  // Only one client may select ButtonPress on a window, and the display program needs it.
  XSelectInput(state->display, XtWindow(w), attributes.your_event_mask & ~ButtonPressMask);
}

// --- LEDs ------------------------------------------------------------------------------

Pixel AllocColor(const char *colorName, bool *ok) {
  XColor color, exact;
  Colormap map = DefaultColormap(state->display, DefaultScreen(state->display));
  // A full colormap or an unknown colour name gives black, so the caller has a usable pixel in
  // either case.
  if (!XAllocNamedColor(state->display, map, colorName, &color, &exact)) {
    *ok = false;
    return BlackPixel(state->display, DefaultScreen(state->display));
  }
  return color.pixel;
}

void AllocLEDColors(void) {
  int screen = DefaultScreen(state->display);
  Pixel black = BlackPixel(state->display, screen), white = WhitePixel(state->display, screen);
  bool ok = true;
  state->ledLit = AllocColor("rgbi:0.5/1.0/0.3", &ok);
  state->ledDark = AllocColor("rgbi:0.0/0.05/0.0", &ok);
  bool warned = false;
  // With few colours both names can end in the same pixel. If both came back black, the first step
  // changes nothing and the second makes the lit colour white, so the two states stay distinct.
  if (state->ledLit == state->ledDark) state->ledDark = black;
  if (state->ledLit == state->ledDark) state->ledLit = white;
  if (state->ledLit == state->ledDark) {
    Msg_Post(MSG_INFO, "msg.gx_main.nocolors", "There aren't enough colors left for the LEDs.\n");
    warned = true;
  }
  state->ledIndeterminate = AllocColor("rgbi:0.6/0.6/0.6", &ok);
  // The third colour can clash in the same way, and again it is the dark one that gives way first.
  if (state->ledIndeterminate == state->ledDark) state->ledDark = black;
  if (state->ledIndeterminate == state->ledDark) {
    state->ledLit = white;
    if (!warned) {
      Msg_Post(MSG_INFO, "msg.gx_main.nocolors2", "There aren't enough colors left for the LEDs.\n");
    }
  }
}

// The first font of the list that loads is used and stays loaded, because the font list refers to
// it. If none loads, ledFont stays null and GuiHost_AddLED leaves the labels with their default
// font.
void LoadLEDFont(void) {
  static const char *const kFonts[] = {"5x7"};
  for (const char *name : kFonts) {
    XFontStruct *font = XLoadQueryFont(state->display, name);
    if (!font) continue;
    XmFontListEntry entry = XmFontListEntryCreate(const_cast<char *>(XmFONTLIST_DEFAULT_TAG),
                                                  XmFONT_IS_FONT, font);
    state->ledFont = XmFontListAppendEntry(nullptr, entry);
    XmFontListEntryFree(&entry);
    return;
  }
  Msg_Post(MSG_ERROR, "msg.guix.nosmallfont",
           "Could not find a suitably small font for the LEDs.\nPlease install the 5x7 font on "
           "your system.\n");
}

// Searches only the slots in use. Null means an unknown id; if an id was added twice, the first
// entry is the one found.
GuiHostLED *FindLED(int32_t id) {
  for (int i = 0; i < state->ledCount; i++) {
    if (state->leds[i].id == id) return &state->leds[i];
  }
  return nullptr;
}

// An LED made in icon mode changes its picture, and keeps the earlier one when none is available.
// A text LED changes colours: lit on dark for 0, swapped for 1, dark on the third colour for 2.
void ShowLEDState(GuiHostLED *led) {
  if (led->iconMode) {
    Pixmap picture = GuiIcons_LED(state->display, led->type, led->state);
    if (picture != None) XtVaSetValues(led->label, XmNlabelType, XmPIXMAP, XmNlabelPixmap, picture, NULL);
    return;
  }
  Pixel background = state->ledDark, foreground = state->ledLit;
  if (led->state == 1) {
    background = state->ledLit;
    foreground = state->ledDark;
  } else if (led->state == 2) {
    background = state->ledIndeterminate;
    foreground = state->ledDark;
  }
  XtVaSetValues(led->label, XmNbackground, background, XmNforeground, foreground, NULL);
}

// --- Title -----------------------------------------------------------------------------

void RefreshToolbarTexts(void) {
  struct Row {
    GuiHostToolbarSlot slot;
    const char *msgKey, *msgDefault, *tipKey, *tipDefault;
  };
  static const Row kRows[] = {
      {GUIHOST_TOOL_RESET, "ResetMsg", "Reset", "ResetTip", "Power-cycle the VM"},
      {GUIHOST_TOOL_FULLSCREEN, "FullScreenMsg", "Full Screen", "FullScreenTip", "Switch to full screen"},
      {GUIHOST_TOOL_HELP, "HelpMsg", "Help", "HelpTip", "Get help"},
  };
  // The texts are looked up at each title update, so a changed preference shows without rebuilding
  // the toolbar. These buttons have one state, hence the two null pointers.
  for (const Row &row : kRows) {
    char *label = Text(row.msgKey, row.msgDefault), *tip = Text(row.tipKey, row.tipDefault);
    GX_ToolbarButtonSetLabels(state->toolbarButtons[row.slot], label, tip, nullptr, nullptr);
    free(label);
    free(tip);
  }
}

// Power and suspend change their meaning with the state of the VM, so each button gets a text and
// a tip for both states.
void SetTwoStateLabels(void) {
  char *onTip = Text("PowerOnTip", "Turn on the VM");
  char *offTip = Text("PowerOffTip", "Turn off the VM");
  char *suspend = Text("SuspendMsg", "Suspend"), *suspendTip = Text("SuspendTip", "Suspend the guest OS");
  char *resume = Text("ResumeMsg", "Resume");
  char *resumeTip = Text("ResumeTip", "Resume execution of the guest OS");
  // The two power labels stay allocated, because the state keeps the pointers; the other texts are
  // freed below.
  state->powerOnLabel = Text("PowerOnMsg", "Power On");
  state->powerOffLabel = Text("PowerOffMsg", "Power Off");
  GX_ToolbarButtonSetLabels(state->toolbarButtons[GUIHOST_TOOL_POWER], state->powerOnLabel, onTip,
                            state->powerOffLabel, offTip);
  GX_ToolbarButtonSetLabels(state->toolbarButtons[GUIHOST_TOOL_SUSPEND], suspend, suspendTip, resume,
                            resumeTip);
  free(onTip);
  free(offTip);
  free(suspend);
  free(suspendTip);
  free(resume);
  free(resumeTip);
}

// The picture depends on the QEL type, so this runs at start and again when the type changes.
// Without a picture the present icon stays.
void SetIcon(void) {
  Pixmap mask = None;
  Pixmap icon = GuiIcons_Window(state->display, state->qelType, &mask);
  if (icon == None) return;
  state->icon = icon;
  XtVaSetValues(state->shell, XmNiconPixmap, icon, XmNiconMask, mask, NULL);
}

}  // namespace

// Null until GuiHost_InitToolkit has run.
GuiHostState *GuiHost_State(void) { return state; }

// GuiHost_InitToolkit overwrites both values, so a call has effect only between it and
// GuiHost_Init. Only the pointer is kept: the array must stay valid.
void GuiHost_SetArgv(int argc, char **argv) {
  savedArgc = argc;
  savedArgv = argv;
}

// Failures go to stderr, since there is no display yet on which a message could appear.
bool GuiHost_InitToolkit(int *argc, char **argv) {
  state = static_cast<GuiHostState *>(calloc(1, sizeof(GuiHostState)));
  if (!state) Panic("Out of memory\n");
  XtToolkitInitialize();
  state->app = XtCreateApplicationContext();
  if (!state->app) {
    fprintf(stderr, "Cannot create application context.\n");
    return false;
  }
  // Must precede XtOpenDisplay, which builds the display's resource database and consults the
  // fallbacks only then.
  XtAppSetFallbackResources(state->app, GuiHost_FallbackResources());
  toolkitWarning = XtAppSetWarningMsgHandler(state->app, FilterToolkitWarning);
  state->display = XtOpenDisplay(state->app, nullptr, "halvex", "Hvx", nullptr, 0, argc, argv);
  if (!state->display) {
    fprintf(stderr, "Cannot open display.\n");
    return false;
  }
  // Taken after XtOpenDisplay, which removes the options it recognizes; the session shell gets
  // what is left.
  savedArgc = *argc;
  savedArgv = argv;
  return true;
}

// The order follows the attachments: the toolbar hangs on the menu bar, and the central areas hang
// on the toolbar and the bottom form. Steps that need real windows, such as dropping ButtonPress,
// come after XtRealizeWidget.
bool GuiHost_Init(void) {
  state->busy = false;
  // -1 stands for no virtual terminal, and the title then has no [F..] part.
  state->vtNumber = -1;
  state->initialStatusText = "Initializing...";
  state->autoFit = Preference_GetBool(true, "pref.autoFit");
  state->root = DefaultRootWindow(state->display);

  Arg args[8];
  int n = 0;
  XtSetArg(args[n], XmNallowShellResize, state->autoFit), n++;
  // Closing the window must not destroy the shell by itself; the callback below leaves that to
  // GX_Exit.
  XtSetArg(args[n], XmNdeleteResponse, XmDO_NOTHING), n++;
  XtSetArg(args[n], XmNargc, savedArgc), n++;
  XtSetArg(args[n], XmNargv, savedArgv), n++;
  state->shell = XtAppCreateShell("halvex", "Hvx", sessionShellWidgetClass, state->display, args, n);
  // The last argument asks only for an existing atom, so None is possible and the callback is then
  // left out.
  Atom deleteWindow = XmInternAtom(state->display, const_cast<char *>("WM_DELETE_WINDOW"), True);
  if (deleteWindow != None) XmAddWMProtocolCallback(state->shell, deleteWindow, GX_Exit, nullptr);

  state->mainForm = XtVaCreateManagedWidget("mainForm", xmFormWidgetClass, state->shell,
                                            XmNshadowThickness, 0, NULL);
  XtOverrideTranslations(state->mainForm, XtParseTranslationTable("#override\n<Key>F10:\n"));
  XSetErrorHandler(KeepXError);

  GuiHostCreateMenuBar(state, state->mainForm);
  XtVaSetValues(state->menuBar, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                XmNrightAttachment, XmATTACH_FORM, NULL);
  state->toolbar = XtVaCreateManagedWidget(
      "controls", xmRowColumnWidgetClass, state->mainForm, XmNorientation, XmHORIZONTAL,
      XmNentryAlignment, XmALIGNMENT_CENTER, XmNpacking, XmPACK_COLUMN, XmNspacing, 7,
      XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, state->menuBar, XmNleftAttachment,
      XmATTACH_FORM, XmNleftOffset, 3, XmNrightAttachment, XmATTACH_FORM, NULL);
  GuiHostCreateToolbar(state, state->toolbar);

  state->bottomForm = XtVaCreateManagedWidget(
      "form", xmFormWidgetClass, state->mainForm, XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, 3,
      XmNrightAttachment, XmATTACH_FORM, XmNrightOffset, 3, XmNbottomAttachment, XmATTACH_FORM, NULL);
  state->statusLabel = XtVaCreateManagedWidget(
      "sidelabel", xmLabelWidgetClass, state->bottomForm, XmNleftAttachment, XmATTACH_FORM,
      XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, XmNrecomputeSize, True,
      NULL);
  GuiHost_SetStatusText(state->initialStatusText);

  for (int i = 0; i < 4; i++) {
    CreateSplash(&splashes[i]);
    state->central[i] = splashes[i].form;
  }
  // The first picture is loaded right away, because its failure changes the layout: a label with
  // the product name takes the place of the drawing area. The other pictures wait for their first
  // drawing.
  if (!SplashImage(&splashes[0])) {
    Log_Message("GUIX failed to create splash screen\n");
    XtDestroyWidget(splashes[0].area);
    splashes[0].area = nullptr;
    Widget notice = XtVaCreateManagedWidget(
        "area", xmLabelWidgetClass, splashes[0].form, XmNtopAttachment, XmATTACH_FORM,
        XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
        XmATTACH_FORM, NULL);
    SetLabelText(notice, kProductName);
  }
  state->currentSplash = state->central[0];
  CreateGuestArea();
  // Only this area is managed before the shell is realized, so the first window is sized for the
  // splash.
  XtManageChild(state->central[0]);

  SetTwoStateLabels();
  GuiHost_UpdateTitle(nullptr);
  AllocLEDColors();
  LoadLEDFont();

  GuiHostApplyPreferences();
  // Read after the first applying, so PreferenceTick does not at once apply the same values again.
  state->preferenceGeneration = Preference_Generation();

  GuiMsg_InstallHooks();
  GX_InitHelp(state->display);
  XtRealizeWidget(state->shell);
  SetIcon();
  DropButtonPress(state->vm, "vmWidget");
  DropButtonPress(state->clip, "clipWidget");

  // Not removed at power-off: the power-off walk must leave the console listening.
  Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, XReadable, nullptr, POLL_DEVICE,
                ConnectionNumber(state->display), 0);
  Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, FlushTick, nullptr, POLL_REALTIME, kFlushTimerUS, 0);
  Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, PreferenceTick, nullptr, POLL_REALTIME,
                kPreferenceTimerUS, 0);
  // Creating the window may already have brought events into Xlib's queue, where the read callback
  // would not notice them.
  GuiHost_ProcessXEvents();
  return true;
}

// May be called again and again: while there is no QEL thread it still reports success and leaves
// the slot empty for a later call. Once set, the thread is kept.
bool GuiHost_LateInit(void) {
  if (state->qel) return true;
  IPCThread *qel = GuiMain_GetQELThread();
  if (!qel) {
    Log_Message("postponing guihost_lateinit\n");
    return true;
  }
  state->qel = qel;
  return true;
}

// Taking the bottom form out and putting it back makes the main form lay it out anew; a hidden one
// stays hidden.
bool GuiHost_PowerOnInit(void) {
  if (XtIsManaged(state->bottomForm)) {
    XtUnmanageChild(state->bottomForm);
    XtManageChild(state->bottomForm);
  }
  GuiHost_ProcessXEvents();
  return true;
}

Widget GuiHost_GetShell(void) { return state->shell; }

// Empties the whole queue before returning. X events are separated from timers and other inputs,
// so that each can be looked at before it is dispatched.
void GuiHost_ProcessXEvents(void) {
  // Lets callers use this before the toolkit is up; nothing happens then.
  if (!state || !state->app) return;
  XtInputMask mask;
  while ((mask = XtAppPending(state->app)) != 0) {
    if (mask & ~XtIMXEvent) XtAppProcessEvent(state->app, mask & ~XtIMXEvent);
    if (!(mask & XtIMXEvent)) continue;
    XEvent event;
    XtAppNextEvent(state->app, &event);
    // Control-click belongs to nobody in the console.
    if (event.type == ButtonPress && (event.xbutton.state & ControlMask)) continue;
    XtDispatchEvent(&event);
  }
}

void GuiHost_SetStatusText(const char *text) {
  // The label resizes to its text, so NULL or an empty text becomes one blank, which keeps a line
  // of text in it.
  SetLabelText(state->statusLabel, text && *text ? text : " ");
}

// Sensitivity is set only while showing; a hidden widget keeps its earlier value. A null widget is
// ignored, so optional ones can be passed without a test.
void GuiHost_ShowWidget(Widget widget, bool shown, bool sensitive) {
  if (!widget) return;
  if (shown) {
    XtManageChild(widget);
    XtSetSensitive(widget, sensitive);
  } else {
    XtUnmanageChild(widget);
  }
}

int32_t GuiHost_GetQELType(void) { return state->qelType; }

// The new area is managed before the old ones are taken away, so the main form does not lay itself
// out around an empty middle.
void GuiHost_ShowCentral(Widget which) {
  Boolean allow = False;
  XtVaGetValues(state->shell, XmNallowShellResize, &allow, NULL);
  // Lets the shell take the size of the new area whatever the auto-fit preference says; the
  // earlier setting is put back at the end.
  XtVaSetValues(state->shell, XmNallowShellResize, True, NULL);
  XtManageChild(which);
  Widget all[5] = {state->scrolled, state->central[0], state->central[1], state->central[2],
                   state->central[3]};
  for (Widget w : all) {
    if (w == which || !XtIsManaged(w)) continue;
    if (w == state->scrolled) {
      // Keeps the size of the guest area from the moment before it is hidden.
      XtVaGetValues(w, XmNwidth, &state->savedScrolledWidth, XmNheight, &state->savedScrolledHeight, NULL);
    }
    XtUnmanageChild(w);
  }
  XtVaSetValues(state->shell, XmNallowShellResize, allow, NULL);
}

void GuiHost_ShowVmOrSplash(bool on) { GuiHost_ShowCentral(on ? state->scrolled : state->currentSplash); }

// Terminal 2 with title Web and user admin gives the product name followed by " [F2]: Web
// (admin)". A part that is NULL is left out together with its punctuation.
void GuiHost_FormatTitle(char out[GUIHOST_TITLE_SIZE], int32_t vtNumber, const char *configTitle,
                         const char *userName) {
  // The longest case is a negative number of ten digits: 15 characters and the terminator, so it
  // fits.
  char vt[24] = "";
  if (vtNumber != -1) snprintf(vt, sizeof vt, " [F%d]", vtNumber);
  // Titles and names come from peers: too long is cut, never fatal.
  if (configTitle && userName) {
    snprintf(out, GUIHOST_TITLE_SIZE, "%s%s: %s (%s)", kProductName, vt, configTitle, userName);
  } else if (configTitle) {
    snprintf(out, GUIHOST_TITLE_SIZE, "%s%s: %s", kProductName, vt, configTitle);
  } else if (userName) {
    snprintf(out, GUIHOST_TITLE_SIZE, "%s%s (%s)", kProductName, vt, userName);
  } else {
    snprintf(out, GUIHOST_TITLE_SIZE, "%s%s", kProductName, vt);
  }
}

// Also refreshes the toolbar texts and the sensitivity, so the handlers that change the user name
// or the terminal number need no refresh of their own. NULL gives a title without a configuration.
void GuiHost_UpdateTitle(const char *configTitle) {
  char title[GUIHOST_TITLE_SIZE];
  GuiHost_FormatTitle(title, state->vtNumber, configTitle, state->userName);
  XtVaSetValues(state->shell, XmNtitle, title, XmNiconName, title, NULL);
  RefreshToolbarTexts();
  GuiHost_UpdateSensitivity();
}

// Places the guest on one axis. A guest of 800 in a clip of 640 keeps an offset of -100, but -300
// would leave a gap at the end and becomes -160; an offset above 0 becomes 0. In a clip of 1024
// the guest is centred at 112.
int GuiHost_PlaceAxis(int offset, int guest, int clip) {
  int placed = offset;
  if (clip < guest) {
    if (placed + guest < clip) placed = clip - guest;
    if (placed > 0) placed = 0;
  } else {
    placed = (clip - guest) / 2;
  }
  // A clip two or three pixels larger than the guest would give a border of one pixel; the guest
  // goes to the edge instead.
  return placed == 1 ? 0 : placed;
}

// --- Handlers --------------------------------------------------------------------------

void GuiHost_GetDisplayParams(char **display, int32_t *vmWindow, int32_t *clipWindow) {
  *display = strdup(DisplayString(state->display));
  *vmWindow = state->vm && XtIsRealized(state->vm) ? (int32_t)XtWindow(state->vm) : 0;
  *clipWindow = state->clip && XtIsRealized(state->clip) ? (int32_t)XtWindow(state->clip) : 0;
}

// Types 1 to 4 are known. Any other is refused before it is stored, so the devices and the icon do
// not see it.
void GuiHost_SetQELType(int32_t type) {
  if (type < 1 || type > 4) {
    Msg_Post(MSG_ERROR, "msg.guiX.qel.type.unknown",
             "The type of virtual machine server you are connected to\nis unknown. This "
             "application will terminate.\n\n");
    GX_Exit(nullptr, nullptr, nullptr);
    return;
  }
  state->qelType = type;
  GuiDevices_QELTypeChanged(type);
  SetIcon();
  GuiHost_UpdateSensitivity();
}

void GuiHost_SetUserName(const char *name) {
  free(state->userName);
  state->userName = name ? strdup(name) : nullptr;
  GuiHost_UpdateTitle(nullptr);
}

void GuiHost_SetVTNumber(int32_t number) {
  state->vtNumber = number;
  GuiHost_UpdateTitle(nullptr);
}

void GuiHost_UpdateMHz(int32_t) {
  // The main window has no speed label.
}

void GuiHost_SetBusyCursor(int32_t on) {
  // Calls nest: after on, on, off the count is 1 and the watch stays, so each call with a nonzero
  // argument needs one with 0.
  state->busyCount += on ? 1 : -1;
  if (XtIsRealized(state->shell)) {
    if (state->busyCount > 0) {
      if (!state->busyCursor) state->busyCursor = XCreateFontCursor(state->display, kWatchGlyph);
      XDefineCursor(state->display, XtWindow(state->shell), state->busyCursor);
    } else {
      XUndefineCursor(state->display, XtWindow(state->shell));
    }
  }
  // Brings the new cursor to the screen before the caller starts the work it announces.
  GuiHost_ProcessXEvents();
  FlushDisplay();
}

void GuiHost_SetShellColormap(int32_t colormap) {
  // The id arrives as a signed number; passing through uint32_t keeps one above 0x7fffffff from
  // being sign-extended to 64 bits.
  if (XtIsRealized(state->shell)) XSetWindowColormap(state->display, XtWindow(state->shell), (Colormap)(uint32_t)colormap);
}

void GuiHost_Raise(void) {
  if (XtIsRealized(state->shell)) XRaiseWindow(state->display, XtWindow(state->shell));
}

void GuiHost_ResizeVmWindow(int32_t window) {
  XWindowAttributes attributes;
  // The window comes from another program and may be gone. XGetWindowAttributes waits for the
  // server's answer, so KeepXError has run by its return and the cleared flag tells whether this
  // request failed.
  state->haveXError = false;
  if (!XGetWindowAttributes(state->display, (Window)(uint32_t)window, &attributes) || state->haveXError) {
    Log_Message("UI asked to resize to nonexistent child 0x%x\n", (unsigned)window);
    return;
  }
  // An unmapped window leaves the guest area at its present size.
  if (attributes.map_state != IsUnmapped) {
    XtVaSetValues(state->vm, XmNwidth, (Dimension)attributes.width, XmNheight,
                  (Dimension)attributes.height, NULL);
  }
}

// With auto-fit the matter is handed to GX_Fit. Otherwise the guest keeps its place as far as the
// new clip size allows, each axis on its own.
void GuiHost_NotifyResize(void) {
  if (!state->vm || !state->clip) return;
  if (state->autoFit) {
    GX_Fit(nullptr, nullptr, nullptr);
    return;
  }
  Position x = 0, y = 0;
  Dimension width = 0, height = 0, clipWidth = 0, clipHeight = 0;
  XtVaGetValues(state->vm, XmNx, &x, XmNy, &y, XmNwidth, &width, XmNheight, &height, NULL);
  XtVaGetValues(state->clip, XmNwidth, &clipWidth, XmNheight, &clipHeight, NULL);
  int px = GuiHost_PlaceAxis(x, width, clipWidth);
  int py = GuiHost_PlaceAxis(y, height, clipHeight);
  // The sign splits each result: 112 is a border and becomes the position, with no scrolling,
  // while -160 puts the widget at 0 and scrolls by 160.
  XtVaSetValues(state->vm, XmNx, (Position)(px > 0 ? px : 0), XmNy, (Position)(py > 0 ? py : 0), NULL);
  ScrollBy(px < 0 ? -px : 0, py < 0 ? -py : 0);
}

void GuiHost_ScrollTo(int32_t x, int32_t y) {
  if (!state->vm) return;
  ScrollBy(x, y);
}

void GuiHost_FullScreenCallback(int32_t on) {
  // Set before the callback runs, so the callback already sees the new value; FlushTick rests
  // while it is set.
  state->fullScreen = on != 0;
  if (state->fullScreenCallback) state->fullScreenCallback(on != 0);
}

void GuiHost_AddLED(int32_t id, const char *name, int32_t type) {
  // Made with the first LED, and made again after GuiHost_DestroyLEDs has removed it.
  if (!state->ledRow) {
    state->ledRow = XtVaCreateManagedWidget("rcleft", xmRowColumnWidgetClass, state->bottomForm,
                                            XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment,
                                            XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, NULL);
  }
  if (state->ledCount >= GUIHOST_MAX_LEDS) {
    for (int i = 0; i < state->ledCount; i++) {
      const GuiHostLED &led = state->leds[i];
      Log_Message("Bug 5815: (%d): id=%d name=%s type=%d\n", i, led.id, led.name, led.type);
    }
    return;  // the table is full: the further LED is not shown
  }
  // GuiHost_DestroyLEDs resets only the count and the tooltips, so a slot used again is cleared
  // before it is filled.
  GuiHostLED *led = &state->leds[state->ledCount++];
  *led = GuiHostLED{};
  led->id = id;
  snprintf(led->name, sizeof led->name, "%s", name ? name : "");
  // An unknown type becomes 0, so the later picture lookup gets a type within the known range.
  led->type = type >= 0 && type < GUIHOST_LED_TYPES ? type : 0;
  Widget frame = XtVaCreateManagedWidget("ledframe", xmFrameWidgetClass, state->ledRow, NULL);
  led->label = XtVaCreateManagedWidget("led", xmLabelWidgetClass, frame, NULL);
  // Decided once for each LED: one added before the QEL thread is known shows its name as text and
  // stays that way.
  led->iconMode = state->qel && Config_GetBool(true, "gui.iconLEDs");
  if (led->iconMode) {
    led->tooltip = GX_CreateTooltip(state->shell, led->label, led->name);
  } else {
    if (state->ledFont) XtVaSetValues(led->label, XmNfontList, state->ledFont, NULL);
    SetLabelText(led->label, led->name);
  }
  led->state = 0;
  ShowLEDState(led);
}

void GuiHost_UpdateLED(int32_t id, int32_t ledState) {
  GuiHostLED *led = FindLED(id);
  // An unknown id or a state outside 0 to 2 is ignored, and the LED keeps showing its last state.
  if (!led || ledState < 0 || ledState > 2) return;
  led->state = ledState;
  ShowLEDState(led);
}

void GuiHost_RemoveLED(int32_t) {}

// The tooltips were made for the labels, so they go first; destroying the row then takes the
// frames and labels with it.
void GuiHost_DestroyLEDs(void) {
  for (int i = 0; i < state->ledCount; i++) {
    GX_DestroyTooltip(state->leds[i].tooltip);
    state->leds[i].tooltip = nullptr;
  }
  if (state->ledRow) XtDestroyWidget(state->ledRow);
  state->ledRow = nullptr;
  state->ledCount = 0;
}

void GuiHost_UpdateAppConfigFile(const char *) {
  // Never built; a peer's message must not be able to end the console, so it is only
  // logged.
  Log_Message("GuiHost_UpdateAppConfigFile is not supported; ignored\n");
}
