// GuiHost: the console's main window.
//
// Owns GuiHostState (the toolkit objects, the widget tree of the main window, the
// guest-screen area that the display program draws into, the splash images, the
// status line, the LED row, title and icon), the X event pump that the poll loop runs
// when the X connection is readable, the 100 ms flush and 1 s preference timers, and
// the handlers by which the QEL process and the display program change the window.
// The menus and toolbar are built from the tables of console/guimenu.h.
#pragma once

#include <X11/Intrinsic.h>
#include <Xm/Xm.h>

#include <cstdint>

#include "console/gxutil.h"

struct IPCThread;

constexpr int GUIHOST_MAX_LEDS = 10;
constexpr int GUIHOST_LED_NAME_SIZE = 32;  // 31 characters and the NUL
constexpr int GUIHOST_TITLE_SIZE = 200;    // 199 characters and the NUL
constexpr int GUIHOST_LED_TYPES = 8;

enum GuiHostPowerState : int32_t {
  GUIHOST_POWER_ON = 0,
  GUIHOST_POWERING_ON = 1,
  GUIHOST_POWER_OFF = 2,
};

// The order of the toolbar buttons in GuiHostState::toolbarButtons.
enum GuiHostToolbarSlot {
  GUIHOST_TOOL_POWER,
  GUIHOST_TOOL_RESET,
  GUIHOST_TOOL_FULLSCREEN,
  GUIHOST_TOOL_SUSPEND,
  GUIHOST_TOOL_GRAB,
  GUIHOST_TOOL_HELP,
  GUIHOST_TOOL_COUNT,
};

struct GuiHostLED {
  Widget label;
  int32_t id;
  char name[GUIHOST_LED_NAME_SIZE];
  int32_t state;  // 0 off, 1 on, 2 indeterminate
  int32_t type;   // 0..7
  bool iconMode;
  GXTooltip *tooltip;
};

struct GuiHostState {
  int32_t qelType;  // 0 until GuiHost_SetQELType
  XtAppContext app;
  Display *display;
  Widget shell;
  Window root;
  Widget mainForm;
  Widget menuBar;
  Widget toolbar;       // "controls"
  Widget bottomForm;    // "form"
  Widget statusLabel;   // "sidelabel"
  Widget ledRow;        // "rcleft", created with the first LED
  Widget vm;            // the window the display program draws into
  Widget clip;
  Widget scrolled;
  Widget central[4];    // "canvas", "splash2", "splash3", "splash4"
  Widget currentSplash;
  int32_t powerState;
  bool fullScreen;
  bool busy;
  void (*fullScreenCallback)(bool on);
  GXToolbarButton *toolbarButtons[GUIHOST_TOOL_COUNT];
  Pixmap icon;
  int ledCount;
  GuiHostLED leds[GUIHOST_MAX_LEDS];
  Pixel ledLit, ledDark, ledIndeterminate;
  XmFontList ledFont;
  Dimension savedScrolledWidth, savedScrolledHeight;
  char *userName;
  int32_t vtNumber;  // -1 when none
  bool autoFit;
  const char *initialStatusText;
  char *powerOnLabel;   // "PowerOnMsg"
  char *powerOffLabel;  // "PowerOffMsg"
  IPCThread *qel;       // set by the late init; NULL until it ran
  uint32_t preferenceGeneration;
  int flushTicks;
  int busyCount;
  Cursor busyCursor;
  XErrorEvent lastXError;
  bool haveXError;
};

GuiHostState *GuiHost_State(void);

// Start-up.
void GuiHost_SetArgv(int argc, char **argv);
bool GuiHost_InitToolkit(int *argc, char **argv);
bool GuiHost_Init(void);
bool GuiHost_LateInit(void);
bool GuiHost_PowerOnInit(void);

// For other modules.
Widget GuiHost_GetShell(void);
void GuiHost_ProcessXEvents(void);
void GuiHost_SetStatusText(const char *text);
void GuiHost_ShowWidget(Widget widget, bool shown, bool sensitive);
int32_t GuiHost_GetQELType(void);
// Shows exactly one of the central widgets.
void GuiHost_ShowCentral(Widget which);
void GuiHost_ShowVmOrSplash(bool on);
// The LED row goes at power-off; the next power-on's LEDs start a new one.
void GuiHost_DestroyLEDs(void);
// The title from a configuration title (NULL for none).
void GuiHost_UpdateTitle(const char *configTitle);
// The title text alone, as GuiHost_UpdateTitle sets it (for the tests).
void GuiHost_FormatTitle(char out[GUIHOST_TITLE_SIZE], int32_t vtNumber, const char *configTitle,
                         const char *userName);
// The guest's offset in one axis inside the clip window (an offset of 1 becomes 0).
int GuiHost_PlaceAxis(int offset, int guest, int clip);

// IPC handlers.
void GuiHost_GetDisplayParams(char **display, int32_t *vmWindow, int32_t *clipWindow);  // 353
void GuiHost_SetQELType(int32_t type);               // 405
void GuiHost_SetUserName(const char *name);          // 364
void GuiHost_SetVTNumber(int32_t number);            // 377
void GuiHost_UpdateMHz(int32_t mhz);                 // 371
void GuiHost_SetBusyCursor(int32_t on);              // 363
void GuiHost_SetShellColormap(int32_t colormap);     // 379
void GuiHost_Raise(void);                            // 380
void GuiHost_ResizeVmWindow(int32_t window);         // 381
void GuiHost_NotifyResize(void);                     // 378
void GuiHost_ScrollTo(int32_t x, int32_t y);         // 376
void GuiHost_FullScreenCallback(int32_t on);         // 375
void GuiHost_AddLED(int32_t id, const char *name, int32_t type);  // 367
void GuiHost_UpdateLED(int32_t id, int32_t state);   // 368
void GuiHost_RemoveLED(int32_t id);                  // 369
void GuiHost_UpdateAppConfigFile(const char *path);  // 372
