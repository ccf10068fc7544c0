// MKSClientX: the remote display client's window output.
//
// Owns the VM window (a child of the console's "vm" window), the image the client draws
// into (a plain XImage in our memory, or an MIT-SHM image in a private System V segment
// when the display is local and the segment attaches), the GC, the colormap of a
// pseudo-colour visual, and the moves of pixels into the image and onto the screen.
// While a shared put may still be read by the X server, nothing writes the image:
// MKSClientX_Sync runs before every write.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

#include "display/mksclient.h"

bool MKSClientX_Init(void);
// Window, visual, colormap and image for a new layout; FALSE with the reason appended.
bool MKSClientX_Create(MKSClientState *state, int32_t fbWidth, int32_t fbHeight,
                       int32_t byteOrder, int32_t bitOrder, int32_t windowWidth,
                       int32_t windowHeight, MKSClientImage *out);
// Frees the image and its shared segment (also the module's exit and power-off).
void MKSClientX_DestroyImage(void);
// Frees everything the module holds (the window too) and clears the record.
void MKSClientX_Exit(void);
// The image area (x, y, width, height) to the same place of the window. Puts, fills and
// copies stay in Xlib's buffer until MKSClientX_Flush, the end of an update or the X
// event pump (every 10 ms) sends them: one write for a whole update instead of one for
// each of its pieces.
void MKSClientX_Put(int32_t x, int32_t y, int32_t width, int32_t height);
void MKSClientX_Flush(void);
// Server-format pixels into the image at (x, y): copied, or converted when the client's
// conversion is on. src points at pixel (srcX, srcY) of rows srcBytesPerLine apart.
void MKSClientX_PutPixels(MKSClientState *state, int32_t x, int32_t y, int32_t width,
                          int32_t height, const uint8_t *src, uint32_t srcBytesPerLine,
                          int32_t srcX, int32_t srcY);
// Fill and copy in the image and the window (pixel in the image's format).
void MKSClientX_Fill(int32_t x, int32_t y, int32_t width, int32_t height, int32_t rop,
                     uint32_t pixel);
void MKSClientX_Copy(int32_t x, int32_t y, int32_t width, int32_t height, int32_t rop,
                     int32_t srcX, int32_t srcY);
// The first count colormap entries of the state into the X colormap.
void MKSClientX_StoreColors(const MKSClientState *state, int count);
void MKSClientX_Resize(int32_t width, int32_t height);
// Waits for a pending shared-memory put.
void MKSClientX_Sync(void);
// The same, only when a pending put may still read the rectangle about to be written.
void MKSClientX_SyncFor(int32_t x, int32_t y, int32_t width, int32_t height);
// The redraw after an expose.
void MKSClientX_HandleEvent(XEvent *event);

// For tests and diagnostics.
Window MKSClientX_Window(void);
bool MKSClientX_ImageIsShared(void);
