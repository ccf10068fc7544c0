// SVGARemote: the SVGA back end of a display program without an X display.
//
// Owns the table svgaRemoteOps (registered as SVGA_BACKEND_REMOTE), the choice of the
// frame-buffer format from the virtual machine's "RemoteDisplay.*" keys, the lazy
// announcement of layout, window and origin to the remote display server, and the
// forwarding of every update, fill, copy, colormap change, draw-queue entry and cursor
// operation to it. It draws nothing into the frame buffer: the command FIFO has the
// software emulation draw every command there once, so that the memory holds what remote
// clients repeat.
//
// The remote display server is reached through the hook table below; while it is not in
// the program the hooks stay empty and the operations only keep the memory right. Every
// rectangle that reaches the frame buffer is clipped to the checked guest picture; the
// draw queue is shared memory and is walked with every entry checked against its length.
#pragma once

#include <cstdint>

#include "display/svgaops.h"

struct SVGAState;

// The remote display server's side of the memory back end; arguments as the server's
// own functions take them. An empty slot is skipped (displayCursor then answers false).
struct SVGARemoteServerHooks {
  void (*setFBLayout)(int32_t width, int32_t height, void *fb, int32_t byteOrder,
                      int32_t bitOrder, int32_t depth, int32_t visualClass,
                      int32_t bytesPerLine, int32_t bitsPerPixel, uint32_t redMask,
                      uint32_t greenMask, uint32_t blueMask);
  void (*setWindowSize)(int32_t width, int32_t height);
  void (*setWindowOrigin)(int32_t x, int32_t y);
  void (*addDirtyRect)(int32_t x, int32_t y, int32_t width, int32_t height);
  void (*flush)(void);
  void (*rectFill)(int32_t rop, uint32_t pixel, int32_t x, int32_t y, int32_t width,
                   int32_t height);
  void (*rectCopy)(int32_t rop, int32_t srcX, int32_t srcY, int32_t x, int32_t y,
                   int32_t width, int32_t height);
  void (*setColormap)(const uint32_t *entries, int32_t count);
  void (*defineCursor)(uint32_t id, int32_t hotX, int32_t hotY, int32_t width, int32_t height,
                       const uint32_t *andMask, int32_t andDepth, const uint32_t *xorMask,
                       int32_t xorDepth);
  bool (*displayCursor)(uint32_t id, bool visible, int32_t x, int32_t y);
  void (*displayCursorBypass)(int32_t x, int32_t y, int32_t width, int32_t height,
                              int32_t imageX, int32_t imageY);
};
void SVGARemote_SetServerHooks(const SVGARemoteServerHooks *hooks);

// Where the "RemoteDisplay.*" keys are read. By default from the virtual machine's
// configuration (the QEL process); a test puts its own values here (NULL restores).
struct SVGARemoteConfigSource {
  int32_t (*getLong)(const char *key, int32_t defaultValue);
  bool (*getBool)(const char *key, bool defaultValue);
};
void SVGARemote_SetConfigSource(const SVGARemoteConfigSource *source);

// The largest frame buffer the memory back end serves.
constexpr int32_t SVGA_REMOTE_MAX_WIDTH = 2364;
constexpr int32_t SVGA_REMOTE_MAX_HEIGHT = 1773;

// The live table, registered by SVGARemote_Register.
extern SVGAOps svgaRemoteOps;
// Registers svgaRemoteOps with SVGAOps_Register and forgets the announced layout.
void SVGARemote_Register(void);
// Forgets the announced layout (for the start of a test).
void SVGARemote_ResetForTest(void);
