// XFSOps: every full-screen interface of the X server and the machine, behind one table.
//
// Owns the table of functions through which the display program reaches XFree86-DGA 1 and
// 2 and XFree86-VidModeExtension (libXxf86dga, libXxf86vm), XFree86-Misc and XiGFullScreen
// (our own client code over display/xfswire.h), the mapping of physical memory through
// /dev/mem and the physical page of an address; the real table, and the public client
// functions of the requests we speak ourselves. Tests install a fake table, so they never
// map /dev/mem or depend on extensions that their X server does not have.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "display/xfswire.h"

// The DGA 1 direct-video flags.
constexpr uint32_t XFS_DGA1_PRESENT = 0x1;
constexpr uint32_t XFS_DGA1_GRAPHICS = 0x2;
constexpr uint32_t XFS_DGA1_MOUSE = 0x4;
constexpr uint32_t XFS_DGA1_KEYBOARD = 0x8;
constexpr uint32_t XFS_DGA1_COLORMAP = 0x200;
constexpr uint32_t XFS_DGA1_ACCEL = 0x400;

// The DGA 2 mode flags this program reads.
constexpr uint32_t XFS_DGA2_FILL_RECT = 0x2;
constexpr uint32_t XFS_DGA2_BLIT_RECT = 0x4;
constexpr uint32_t XFS_DGA2_PIXMAP = 0x10;
// DGA 2 input: key press and release, button press and release, motion.
constexpr long XFS_DGA2_INPUT_MASK = 0x4F;
constexpr int XFS_DGA2_FLIP_RETRACE = 0x1;

struct XFSDGAMode {
  int32_t number;
  uint32_t flags;
  int32_t imageWidth, imageHeight;
  int32_t bytesPerScanline;
  int32_t depth, bitsPerPixel;
  int32_t viewportWidth, viewportHeight;
};

// What setting a DGA 2 mode gave: the mapped frame buffer of that mode.
struct XFSDGADevice {
  bool present;
  uint8_t *data;
};

struct XFSVidMode {
  int32_t width, height;
  uint32_t flags;
};

struct XFSOps {
  // XFree86-Misc: presence and version in one (FALSE when absent).
  bool (*miscQueryVersion)(Display *d, int32_t *major, int32_t *minor);
  bool (*miscGetMouse)(Display *d, XFSMouseSettings *settings);
  bool (*miscSetMouse)(Display *d, const XFSMouseSettings *settings);

  // XiGFullScreen.
  bool (*xigPresent)(Display *d);
  bool (*xigQueryVersion)(Display *d, int32_t *major, int32_t *minor);
  bool (*xigGetModes)(Display *d, int screen, std::vector<XiGMode> *modes);
  uint32_t (*xigEnable)(Display *d, int screen, uint32_t flag);
  bool (*xigSetMode)(Display *d, int screen, int32_t index);
  void (*xigAccel)(Display *d, int screen, const XiGAccelBlock *block);
  // With the effective user id 0; NULL when the reply, the open or the map fails.
  uint8_t *(*xigMapFramebuffer)(Display *d, int screen, uint32_t physical, uint32_t sizeKB);
  void (*xigUnmapFramebuffer)(uint8_t *address, uint32_t sizeKB);

  // XFree86-DGA, both versions.
  bool (*dgaQueryExtension)(Display *d, int32_t *eventBase, int32_t *errorBase);
  bool (*dgaQueryVersion)(Display *d, int32_t *major, int32_t *minor);
  bool (*dga1QueryDirectVideo)(Display *d, int screen, uint32_t *flags);
  bool (*dga1GetVideo)(Display *d, int screen, uint32_t *base, int32_t *width, int32_t *bankSize,
                       int32_t *memoryKB);
  bool (*dga1DirectVideo)(Display *d, int screen, uint32_t flags);
  bool (*dga2QueryModes)(Display *d, int screen, std::vector<XFSDGAMode> *modes);
  XFSDGADevice (*dga2SetMode)(Display *d, int screen, int32_t number);
  bool (*dga2OpenFramebuffer)(Display *d, int screen);  // with the effective user id 0
  void (*dga2CloseFramebuffer)(Display *d, int screen);
  void (*dga2SetViewport)(Display *d, int screen, int32_t x, int32_t y, int flags);
  // Creates a colormap for the device of the last mode set and installs it.
  void (*dga2InstallDeviceColormap)(Display *d, int screen);
  void (*dga2SelectInput)(Display *d, int screen, long mask);
  void (*dga2FillRectangle)(Display *d, int screen, int32_t x, int32_t y, uint32_t width,
                            uint32_t height, uint32_t color);
  void (*dga2Sync)(Display *d, int screen);

  // XFree86-VidModeExtension; the modes are numbered as the list gives them.
  bool (*vidModeQueryVersion)(Display *d, int32_t *major, int32_t *minor);
  bool (*vidModeGetModes)(Display *d, int screen, std::vector<XFSVidMode> *modes);
  bool (*vidModeSwitch)(Display *d, int screen, int32_t index);
  bool (*vidModeSetViewport)(Display *d, int screen, int32_t x, int32_t y);

  // Physical memory: size bytes at base, shared read-write, through /dev/mem opened with
  // the effective user id 0; NULL on failure with errno set and *openFailed telling
  // whether the open or the map failed.
  uint8_t *(*mapPhysical)(uint64_t base, uint64_t size, bool *openFailed);
  void (*unmapPhysical)(uint8_t *address, uint64_t size);
  // The physical page number of a mapped address (the kernel monitor device).
  uint32_t (*physicalPage)(const void *address);

  // The accelerated drawing of full-screen SVGA: our two requests on "XFree86-DGA" (DGA
  // 1.x, with the GC's function and foreground), the DGA 2.0 blit and the XiGFullScreen
  // colours.
  bool (*dga1AccelFill)(Display *d, int screen, Drawable drawable, GC gc, int x, int y, unsigned width,
                        unsigned height);
  bool (*dga1AccelCopy)(Display *d, int screen, Drawable drawable, GC gc, int srcX, int srcY, unsigned width,
                        unsigned height, int dstX, int dstY);
  void (*dga2CopyArea)(Display *d, int screen, int32_t srcX, int32_t srcY, uint32_t width, uint32_t height,
                       int32_t dstX, int32_t dstY);
  void (*xigStoreColors)(Display *d, int screen, uint32_t first, const XiGColor *colors, uint32_t count);

  // The colormap of the full screen while direct graphics is on: DGA 1 (FALSE when the
  // request fails) and DGA 2.0.
  bool (*dga1InstallColormap)(Display *d, int screen, Colormap colormap);
  void (*dga2InstallColormap)(Display *d, int screen, Colormap colormap);
};

const XFSOps *XFS_RealOps(void);
// Copies the table; NULL restores the real one.
void XFS_SetOps(const XFSOps *ops);
const XFSOps *XFS_Ops(void);

// The client functions of the requests this program adds to "XFree86-DGA". No reply; a
// missing extension calls XMissingExtension and gives FALSE.
bool XF86DGAAccelCopyArea(Display *d, int screen, Drawable drawable, GC gc, int srcX, int srcY,
                          unsigned width, unsigned height, int dstX, int dstY);
bool XF86DGAAccelFillRectangle(Display *d, int screen, Drawable drawable, GC gc, int x, int y,
                               unsigned width, unsigned height);

// The XiGFullScreen client. One extension record per display, freed when it closes.
bool XiGFullScreenPresent(Display *d);
bool XiGFullScreenQueryVersion(Display *d, int32_t *major, int32_t *minor);
// The list is the caller's (count records).
bool XiGFullScreenGetModes(Display *d, int screen, int32_t *count, XiGMode **list);
uint32_t XiGFullScreenEnable(Display *d, int screen, uint32_t flag);
void XiGFullScreenStoreColors(Display *d, int screen, uint32_t first, const XiGColor *colors,
                              uint32_t count);
bool XiGFullScreenSetMode(Display *d, int screen, int32_t index);
void XiGFullScreenAccel(Display *d, int screen, const XiGAccelBlock *block);
uint8_t *XiGFullScreenMapFramebuffer(Display *d, int screen, uint32_t physical, uint32_t sizeKB);
void XiGFullScreenUnmapFramebuffer(uint8_t *address, uint32_t sizeKB);
