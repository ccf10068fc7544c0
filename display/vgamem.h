// VGARemote: the VGA back end of a display program without an X display.
//
// Owns the table vgaRemoteOps (registered as VGA_BACKEND_REMOTE), a frame buffer of
// VGA_SCREEN_WIDTH x VGA_SCREEN_HEIGHT pixels in the format that the virtual machine's
// "RemoteDisplay.*" keys choose, the pixel values of the attribute palette and the DAC,
// the text cursor's cell, and the rendering of text cells (from the guest's own fonts in
// plane 2), 16-colour planar, 256-colour and 2-bit interleaved modes into that frame
// buffer. It reports the layout, the window size, every rectangle it drew and the
// colormap to the remote display server.
//
// The server is reached through the hook table below; while it is not in the program the
// hooks stay empty and only the frame buffer is kept right. Every pixel rectangle is cut
// to the picture and to the frame buffer in 64 bits before a pixel is written; every
// video-memory address is taken modulo the plane size.
#pragma once

#include <cstdint>

#include "display/vgaops.h"

struct VGAState;

// The remote display server's side of the VGA memory back end; the same calls as the
// SVGA memory back end's (display/svgamem.h) where they are shared, and the frame-buffer
// pointer, which the VGA back end owns. An empty slot is skipped.
struct VGARemoteServerHooks {
  void (*setFBLayout)(int32_t width, int32_t height, void *fb, int32_t byteOrder, int32_t bitOrder,
                      int32_t depth, int32_t visualClass, int32_t bytesPerLine,
                      int32_t bitsPerPixel, uint32_t redMask, uint32_t greenMask,
                      uint32_t blueMask);
  void (*setWindowSize)(int32_t width, int32_t height);
  void (*setFBPointer)(void *fb, uint64_t size);
  void (*addDirtyRect)(int32_t x, int32_t y, int32_t width, int32_t height);
  void (*setColormap)(const uint32_t *entries, int32_t count);
};
void VGARemote_SetServerHooks(const VGARemoteServerHooks *hooks);

// The live table, registered by VGARemote_Register.
extern VGAOps vgaRemoteOps;
void VGARemote_Register(void);

// The frame buffer (NULL while powered off) and its format, for the server and tests.
struct VGARemoteFrame {
  uint8_t *pixels;
  int32_t width, height;
  int32_t bytesPerPixel, bytesPerLine;
  int32_t depth;
  bool pseudoColor;
};
VGARemoteFrame VGARemote_Frame(void);
// Frees the frame buffer and forgets everything, for the start and end of a test.
void VGARemote_ResetForTest(void);
