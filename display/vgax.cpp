// The VGA X back end: window, main image, colour cells, pixmaps and colormap. The fonts
// and the drawing slots are vgaxdraw.cpp.
#include "display/vgax.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "display/colorscale.h"
#include "display/mkscore.h"
#include "display/mksx.h"
#include "display/vga.h"
#include "display/vgarender.h"
#include "display/vgashared.h"
#include "display/vgaxpriv.h"
#include "display/xinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "ipc/qelfer.h"

namespace {

using namespace vgaxpriv;
using vgashared::Attr;
using vgashared::Load;
using vgashared::Store;

constexpr int kMsgNotifyResize = 378;
constexpr int kMsgResizeVmWindow = 381;

// The one record of the back end, null while powered off, so the entry points test it first.
// VGAXPowerOn sets it before the record is complete, because helpers such as VGAX_MapWindow and
// SendToUI work on this pointer.
VGAXBackend *backend;

// Drops the message when there is no UI thread or no record. The window travels as a 32-bit
// argument.
void SendToUI(int id, bool withWindow) {
  IPCThread *ui = MKS_GetUIThread();
  if (ui == nullptr || backend == nullptr) return;
  if (withWindow) {
    QELfer_Send(id, ui, (int32_t)backend->window);
  } else {
    QELfer_Send(id, ui);
  }
}

// --- Colour cells ---

bool TakeCells(Display *d, Colormap cmap, int n, CellSet *set, bool privateColormap) {
  // XAllocColorCells grants all n cells or none. The set is written only after success, so a
  // failed try leaves it empty and ReleaseCells passes over it.
  if (XAllocColorCells(d, cmap, False, nullptr, 0, set->cells, (unsigned)n) == 0) return false;
  set->colormap = cmap;
  set->privateColormap = privateColormap;
  set->count = n;
  return true;
}

// A private colormap of the visual with n cells taken; false (nothing left) otherwise.
bool PrivateCells(Display *d, const XInfo *x, int n, CellSet *set) {
  Colormap cmap = XCreateColormap(d, x->root, x->visual.visual, AllocNone);
  if (cmap == None) return false;
  if (TakeCells(d, cmap, n, set, true)) return true;
  // The set does not know this colormap yet, so nothing else would free it.
  XFreeColormap(d, cmap);
  return false;
}

// Cells taken from the default colormap are handed back by value; a private colormap takes its
// cells with it when freed. The set ends empty, so a second call does nothing.
void ReleaseCells(Display *d, CellSet *set) {
  if (set->count > 0 && !set->privateColormap) {
    XFreeColors(d, set->colormap, set->cells, set->count, 0);
  }
  if (set->privateColormap && set->colormap != None) XFreeColormap(d, set->colormap);
  *set = CellSet{};
}

// The order of the cells: all 256 in the default colormap for both tables; else 16 there
// for the 16-colour modes and 256 in a private colormap; else 256 private ones for both.
bool AllocateCells(VGAXBackend *b, const XInfo *x) {
  Display *d = b->display;
  const Colormap def = DefaultColormap(d, x->screen);
  if (TakeCells(d, def, VGA_DAC_ENTRIES, &b->set256, false)) {
    // One set now serves both tables: set16 stays empty and the first 16 cells of set256 are also
    // the 16-colour cells. VGAX_UpdateColormap stores them anew for the mode in use.
    b->shared16 = true;
  } else if (TakeCells(d, def, 16, &b->set16, false)) {
    // On failure set16 keeps its 16 cells; VGAXPowerOn answers false with VGAXPowerOff, which
    // releases them.
    if (!PrivateCells(d, x, VGA_DAC_ENTRIES, &b->set256)) {
      Msg_Append("msg.vgax.no256ColorCells",
                 "Failed to allocate 256 color cells in private colormap\n");
      return false;
    }
  } else if (PrivateCells(d, x, VGA_DAC_ENTRIES, &b->set256)) {
    b->shared16 = true;
  } else {
    Msg_Append("msg.vgax.no256ColorCells",
               "Failed to allocate 256 color cells in private colormap\n");
    return false;
  }
  // The cell numbers are copied into one table of 32-bit values, 16 entries and then 256, the same
  // layout the true-colour case uses in the UI module's pixelValues.
  const CellSet &of16 = b->shared16 ? b->set256 : b->set16;
  for (int i = 0; i < 16; i++) b->cellValues[i] = (uint32_t)of16.cells[i];
  for (int i = 0; i < VGA_DAC_ENTRIES; i++) b->cellValues[16 + i] = (uint32_t)b->set256.cells[i];
  b->pixels16 = b->cellValues;
  b->pixels256 = b->cellValues + 16;
  return true;
}

const CellSet &CellsOfMode(const VGAXBackend *b, const VGAState *s) {
  const bool mode256 = (Attr(s, VGA_ATTR_MODE_CONTROL) & VGA_MODE_256) != 0;
  return mode256 || b->shared16 ? b->set256 : b->set16;
}

// --- Images ---

// XShmAttach is refused asynchronously: the request is checked by the X error it brings.
bool AttachToServer(Display *d, XShmSegmentInfo *info) {
  // The order matters: an error left from an earlier request would be taken for a refusal, and
  // without the sync the test could run before the server has answered.
  XInfo_ClearError();
  Bool ok = XShmAttach(d, info);
  XInfo_Sync();
  return ok && XInfo_LastError() == 0;
}

// On false the record's image, data, attached and shm fields are untouched, so PlainImage can
// follow as the fallback.
bool ShmImage(VGAXBackend *b, const XInfo *x) {
  XImage *image = XShmCreateImage(b->display, x->visual.visual, (unsigned)x->visual.depth, ZPixmap,
                                  nullptr, &b->shmInfo, kW, kH);
  if (image == nullptr) return false;
  const int bpp = image->bits_per_pixel;
  // The renderers write whole bytes, low byte first. Any other layout goes to PlainImage, which
  // asks for a little-endian header.
  if ((bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) || image->byte_order != LSBFirst) {
    XDestroyImage(image);
    return false;
  }
  // Xlib chose bytes_per_line when it made the header. At 32 bits per pixel a row of 740 pixels
  // takes at least 2960 bytes, so 480 rows take at least 1,420,800.
  const uint64_t bytes = (uint64_t)image->bytes_per_line * kH;
  // Read and write for us alone; the X server attaches it by id.
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  // A failed shmget yields the same -1 pointer as a failed shmat, so one test covers both.
  void *at = id >= 0 ? shmat(id, nullptr, 0) : (void *)-1;
  if (at == (void *)-1) {
    // A segment that was created but never attached would otherwise outlive the process.
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    XDestroyImage(image);
    return false;
  }
  b->shmInfo.shmid = id;
  b->shmInfo.shmaddr = image->data = static_cast<char *>(at);
  b->shmInfo.readOnly = False;
  // This has to come before the removal below: the server attaches by id, and AttachToServer
  // returns only after the server has dealt with the request.
  const bool attached = AttachToServer(b->display, &b->shmInfo);
  // Removed at once: the segment goes with its last user, even when we crash.
  shmctl(id, IPC_RMID, nullptr);
  if (!attached) {
    // The memory belongs to the segment and is let go by shmdt, not with the header.
    image->data = nullptr;
    XDestroyImage(image);
    shmdt(at);
    return false;
  }
  memset(at, 0, bytes);
  // Two separate facts for FreeImage: attached means the server must be told to detach, shm means
  // data is a segment and not heap memory.
  b->attached = true;
  b->shm = true;
  b->image = image;
  b->imageByXlib = true;
  b->data = static_cast<uint8_t *>(at);
  return true;
}

bool PlainImage(VGAXBackend *b, const XInfo *x) {
  // Made without data, only to learn the layout: 32 is the row padding in bits, and a row length
  // of 0 lets Xlib compute it.
  XImage *image = XCreateImage(b->display, x->visual.visual, (unsigned)x->visual.depth, ZPixmap, 0,
                               nullptr, kW, kH, 32, 0);
  if (image == nullptr) {
    Msg_Append("msg.vgax.noMainImageStruct", "Cannot create main image structure for X.\n");
    return false;
  }
  const int bpp = image->bits_per_pixel;
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    Msg_Append("msg.vgax.badBitsPerPixel",
               "X display is %d bits per pixels; it must be 8, 16, 24, or 32 bits.\n", bpp);
    XDestroyImage(image);
    return false;
  }
  b->imageByXlib = true;
  // The call takes the pointer's address, so image may be a different header afterwards. The
  // result also decides how it is released: XDestroyImage for XINFO_HEADER_XLIB, free otherwise.
  const XInfoHeader header = XInfo_LittleEndianHeader(&image);
  if (header == XINFO_HEADER_NO_MEMORY) {
    Msg_Append("msg.vgax.noMainImageStructMem", "Cannot allocate main image structure for X\n");
    return false;
  }
  if (header == XINFO_HEADER_INIT_FAILED) {
    Msg_Append("msg.vgax.badMainImageStructInit", "Cannot initialize main image structure for X.\n");
    return false;
  }
  b->imageByXlib = header == XINFO_HEADER_XLIB;
  // Both buffers have the main image's row length, because VGAXDraw256 renders into scratch and
  // compares it with data pixel by pixel at equal offsets.
  const size_t bytes = (size_t)image->bytes_per_line * kH;
  b->data = static_cast<uint8_t *>(calloc(1, bytes));
  b->scratch = static_cast<uint8_t *>(calloc(1, bytes));
  if (b->data == nullptr || b->scratch == nullptr) {
    free(b->data);
    free(b->scratch);
    // Cleared because the failed power-on runs FreeImage next, which would free them a second
    // time.
    b->data = b->scratch = nullptr;
    if (b->imageByXlib) {
      XDestroyImage(image);
    } else {
      free(image);
    }
    Msg_Append("msg.vgax.noMainImageDataMem", "Cannot allocate main image data for X.\n");
    return false;
  }
  image->data = reinterpret_cast<char *>(b->data);
  b->image = image;
  return true;
}

// Copes with a half-built record. The header goes first, then the server's attachment, then the
// memory, since shm must still tell which kind data is.
void FreeImage(VGAXBackend *b) {
  if (b->image != nullptr) {
    b->image->data = nullptr;  // ours: the segment or our own memory
    if (b->imageByXlib) {
      XDestroyImage(b->image);
    } else {
      free(b->image);
    }
    b->image = nullptr;
  }
  if (b->attached) {
    XShmDetach(b->display, &b->shmInfo);
    // The server has handled the detach before our own mapping goes.
    XSync(b->display, False);
    b->attached = false;
  }
  if (b->shm) {
    shmdt(b->data);
  } else {
    free(b->data);
  }
  free(b->scratch);
  b->data = b->scratch = nullptr;
  b->shm = false;
}


// --- Fonts ---

// A 1-bit image over one of our own bit arrays, whose rows are written most significant
// bit first, as the guest's font bytes are.
XImage *BitmapImage(Display *d, uint8_t *bits, int width, int height, int bytesPerRow) {
  XImage *image = XCreateImage(d, XInfo_Get()->visual.visual, 1, XYBitmap, 0, reinterpret_cast<char *>(bits),
                               (unsigned)width, (unsigned)height, 8, bytesPerRow);
  // XCreateImage fills in the display's bit order; ours is set over it, and Xlib converts while
  // sending if they differ. Bit 0x80 is the leftmost pixel of a byte, so x = 10 is bit 0x20 of
  // byte 1.
  if (image != nullptr) {
    image->byte_order = MSBFirst;
    image->bitmap_bit_order = MSBFirst;
  }
  return image;
}

// One pixmap and one GC for each of the two character maps. The glyphs arrive later, when
// VGAXDrawChar finds the fonts not loaded. A false return leaves the parts already made to
// VGAXPowerOff.
bool MakeFonts(VGAXBackend *b) {
  Display *d = b->display;
  for (int i = 0; i < 2; i++) {
    b->font[i] = XCreatePixmap(d, b->window, kFontWidth, kFontRows, 1);
    if (b->font[i] == None) return false;
    XGCValues v = {};
    // Opaque stippling paints set bits in the foreground and clear bits in the background, so a
    // single fill draws a whole cell. The glyph is picked by moving the stipple origin: character
    // 65 begins at row 65 * 32 = 2080, so the origin lies 2080 rows above the cell.
    v.fill_style = FillOpaqueStippled;
    v.stipple = b->font[i];
    b->fontGC[i] = XCreateGC(d, b->window, GCFillStyle | GCStipple, &v);
    // No colour set yet. VGAXDrawChar compares with these and changes the GC only when a cell's
    // colours differ from the last ones.
    b->fontFg[i] = b->fontBg[i] = -1;
  }
  XGCValues v = {};
  // XPutImage draws a bitmap's set bits in the foreground and its clear bits in the background, so
  // 1 and 0 copy the bits unchanged.
  v.foreground = 1;
  v.background = 0;
  // Made for the first pixmap but used for both: they share screen and depth.
  b->fontWriteGC = XCreateGC(d, b->font[0], GCForeground | GCBackground, &v);
  b->fontImage = BitmapImage(d, b->fontBits, kFontWidth, kFontRows, kFontBytesPerRow);
  if (b->fontImage == nullptr) {
    Msg_Append("msg.vgax.stippleImageInit", "Failed to initialize font image structure for X.\n");
    return false;
  }
  return true;
}

void FreeFonts(VGAXBackend *b) {
  Display *d = b->display;
  if (b->fontImage != nullptr) {
    b->fontImage->data = nullptr;  // the record's array
    XDestroyImage(b->fontImage);
    b->fontImage = nullptr;
  }
  if (b->fontWriteGC != nullptr) XFreeGC(d, b->fontWriteGC);
  b->fontWriteGC = nullptr;
  for (int i = 0; i < 2; i++) {
    if (b->fontGC[i] != nullptr) XFreeGC(d, b->fontGC[i]);
    if (b->font[i] != None) XFreePixmap(d, b->font[i]);
    b->fontGC[i] = nullptr;
    b->font[i] = None;
  }
}

// Needed only without shared memory, for DrawPlanarByColour: values is a frame of one byte a
// pixel, stipple a one-bit pixmap as large as the window.
bool MakeStipple(VGAXBackend *b) {
  Display *d = b->display;
  b->values = static_cast<uint8_t *>(calloc((size_t)kW, (size_t)kH));
  b->stipple = XCreatePixmap(d, b->window, kW, kH, 1);
  if (b->values == nullptr || b->stipple == None) {
    Msg_Append("msg.vgax.noMainImageMem", "Cannot allocate stipple image data for X.\n");
    return false;
  }
  XGCValues v = {};
  // Unlike the font GCs, this one leaves pixels under clear bits alone, so the colours of a box
  // can be filled one after another without erasing each other.
  v.fill_style = FillStippled;
  v.stipple = b->stipple;
  // With the origin at 0,0 and equal sizes, a bit of the pixmap governs the window pixel at the
  // same coordinates.
  v.ts_x_origin = v.ts_y_origin = 0;
  b->stippleGC =
      XCreateGC(d, b->window, GCFillStyle | GCStipple | GCTileStipXOrigin | GCTileStipYOrigin, &v);
  XGCValues put = {};
  put.foreground = 1;
  put.background = 0;
  b->stipplePutGC = XCreateGC(d, b->stipple, GCForeground | GCBackground, &put);
  // The header starts on mask 0; DrawPlanarByColour points it at the mask of each colour before
  // putting it.
  b->stippleImage = BitmapImage(d, b->stippleBits[0], kW, kStippleBand, kStippleBytesPerRow);
  if (b->stippleImage == nullptr) {
    Msg_Append("msg.vgax.stippleImageInit",
               "Failed to initialize stipple image structure for X.\n");
    return false;
  }
  return true;
}

// With a shared-memory image nothing here was made, and each test passes over it.
void FreeStipple(VGAXBackend *b) {
  Display *d = b->display;
  if (b->stippleImage != nullptr) {
    b->stippleImage->data = nullptr;  // the record's arrays
    XDestroyImage(b->stippleImage);
    b->stippleImage = nullptr;
  }
  if (b->stippleGC != nullptr) XFreeGC(d, b->stippleGC);
  if (b->stipplePutGC != nullptr) XFreeGC(d, b->stipplePutGC);
  if (b->stipple != None) XFreePixmap(d, b->stipple);
  b->stippleGC = b->stipplePutGC = nullptr;
  b->stipple = None;
  free(b->values);
  b->values = nullptr;
}

// --- Slots ---

void VGAXPowerOff(VGAState *) {
  // Also the failure path of VGAXPowerOn. The record comes from calloc, so whatever was not made
  // yet is null, None or 0 and is skipped.
  VGAXBackend *b = backend;
  if (b == nullptr) return;
  Display *d = b->display;
  if (d != nullptr) {
    ReleaseCells(d, &b->set16);
    ReleaseCells(d, &b->set256);
    FreeFonts(b);
    FreeStipple(b);
    if (b->gc != nullptr) XFreeGC(d, b->gc);
    FreeImage(b);
    if (b->window != None) XDestroyWindow(d, b->window);
    XSync(d, False);
  }
  free(b);
  backend = nullptr;
}

// Builds colours, window, image and fonts in that order, since the pixmaps and GCs need the
// window. The shared state's fields are stored only after the last step that can fail, so a failed
// power-on does not publish a layout.
bool VGAXPowerOn(VGAState *s) {
  VGAXPowerOff(s);  // a second power-on replaces the first one's record
  const XInfo *x = XInfo_Get();
  if (x->display == nullptr) return false;
  backend = static_cast<VGAXBackend *>(calloc(1, sizeof(VGAXBackend)));
  if (backend == nullptr) {
    Msg_Append("msg.vgax.noMem", "Cannot allocate memory for VGA X interface.\n");
    return false;
  }
  VGAXBackend *b = backend;
  b->display = x->display;
  // No cell holds the cursor. The 0 left by calloc would name the top left cell.
  b->cursorColumn = b->cursorRow = -1;
  const XVisualInfo &v = x->visual;
  if (v.c_class == PseudoColor) {
    if (v.colormap_size < VGA_DAC_ENTRIES) {
      Msg_Append("msg.vgax.smallColormap", "X display colormap too small (%d < 256).\n",
                 v.colormap_size);
      VGAXPowerOff(s);
      return false;
    }
    b->pseudo = true;
    // XColor components are 16 bits wide whatever the visual, so all three scales are alike here;
    // a true-colour visual needs one for each mask.
    for (VGAColorScale &sc : b->scale) ColorScale_Make(&sc, 6, 0xFFFF);
    if (!AllocateCells(b, x)) {
      VGAXPowerOff(s);
      return false;
    }
  } else if (v.c_class == TrueColor) {
    ColorScale_Make(&b->scale[0], 6, (uint32_t)v.red_mask);
    ColorScale_Make(&b->scale[1], 6, (uint32_t)v.green_mask);
    ColorScale_Make(&b->scale[2], 6, (uint32_t)v.blue_mask);
    // Here the tables live in the UI module, not in the record. VGAX_UpdateColormap fills them
    // through these pointers.
    b->pixels16 = VGAUI_Module()->pixelValues;
    b->pixels256 = b->pixels16 + 16;
  } else {
    Msg_Append("msg.vgax.unsupportedVisual",
               "Only true-color and pseudocolor X server visuals are supported.\n");
    VGAXPowerOff(s);
    return false;
  }
  const int screen = x->screen;
  b->window = XCreateSimpleWindow(b->display, x->parent, 0, 0, kW, kH, 0,
                                  BlackPixel(b->display, screen), BlackPixel(b->display, screen));
  XSelectInput(b->display, b->window, ExposureMask);
  // Behind a shown SVGA screen the window waits for the switch back.
  if (!Load(s->svgaShown)) VGAX_MapWindow(s, true);
  const bool wantShm = x->hasShm && x->isLocal && !VGAUI_ConfigBool("vga.noSHM", false);
  // PlainImage runs when shared memory is not wanted and also when ShmImage fails.
  if (!(wantShm && ShmImage(b, x)) && !PlainImage(b, x)) {
    VGAXPowerOff(s);
    return false;
  }
  b->bitsPerPixel = b->image->bits_per_pixel;
  b->bytesPerLine = b->image->bytes_per_line;
  b->gc = XCreateGC(b->display, b->window, 0, nullptr);
  if (!MakeFonts(b) || (!b->shm && !MakeStipple(b))) {
    VGAXPowerOff(s);
    return false;
  }
  Store(s->pseudoColor, (uint8_t)b->pseudo);
  for (int c = 0; c < 3; c++) {
    Store(s->scale[c].multiplier, b->scale[c].multiplier);
    Store(s->scale[c].shift, b->scale[c].shift);
    Store(s->scale[c].mask, b->scale[c].mask);
  }
  // The four address fields are cleared: this back end hands its frame and colour tables to the
  // renderers through VGAXTarget, not through the shared state.
  for (uint32_t VGAState::*address : {&VGAState::pixels16, &VGAState::pixels256,
                                      &VGAState::pixelBuffer, &VGAState::frameBuffer}) {
    Store(s->*address, 0u);
  }
  Store(s->bitsPerPixel, (uint32_t)b->bitsPerPixel);
  Store(s->bytesPerLine, (uint32_t)b->bytesPerLine);
  Store(s->cursorColumn, -1);
  Store(s->cursorRow, -1);
  Log_Message("VGAX: %s visual, %d bits per pixel, %s image\n",
              b->pseudo ? "pseudo-colour" : "true-colour", b->bitsPerPixel,
              b->shm ? "shared-memory" : "plain");
  return true;
}

void VGAXResize(VGAState *s) {
  VGAXBackend *b = backend;
  if (b == nullptr) return;
  // X rejects a window of size 0, and the image holds no more than kW by kH: a width of 0 becomes
  // 1, and 800 becomes 740.
  const uint32_t w = std::clamp<uint32_t>(Load(s->pixelWidth), 1, kW);
  const uint32_t h = std::clamp<uint32_t>(Load(s->pixelHeight), 1, kH);
  XResizeWindow(b->display, b->window, w, h);
  // The server has the new size before the UI thread is told of it.
  XSync(b->display, False);
  SendToUI(kMsgResizeVmWindow, true);
  SendToUI(kMsgNotifyResize, false);
}

// The drawing slots only queue their requests; this sends them without waiting for the server.
void VGAXFlush(VGAState *) {
  if (backend != nullptr) XFlush(backend->display);
}

}  // namespace

VGAXBackend *VGAXBackendGet(void) { return backend; }

VGARenderTarget VGAXTarget(VGAXBackend *b, uint8_t *pixels) {
  // The buffer must have the main image's row length unless the caller then changes the layout, as
  // DrawPlanarByColour does for its one-byte frame.
  return {pixels,          kW,          kH,           b->bitsPerPixel / 8,
          b->bytesPerLine, b->pixels16, b->pixels256, VGAUI_Module()->memory,
          "VGAXDrawChar"};
}

// --- Putting ---

void VGAXPutRect(VGAXBackend *b, const VGAState *s, int64_t x, int64_t y, int64_t w, int64_t h) {
  // The far edges come from the uncut x and y, so cutting the near edge does not shift them: x =
  // -8 with w = 20 puts columns 0 to 11.
  const int64_t pw = std::min<int64_t>(Load(s->pixelWidth), kW);
  const int64_t ph = std::min<int64_t>(Load(s->pixelHeight), kH);
  const int64_t x1 = std::max<int64_t>(x, 0), y1 = std::max<int64_t>(y, 0);
  const int64_t x2 = std::min(x + w, pw), y2 = std::min(y + h, ph);
  if (x1 >= x2 || y1 >= y2 || b->image == nullptr) return;
  if (b->shm) {
    XShmPutImage(b->display, b->window, b->gc, b->image, (int)x1, (int)y1, (int)x1, (int)y1,
                 (unsigned)(x2 - x1), (unsigned)(y2 - y1), False);
  } else {
    XPutImage(b->display, b->window, b->gc, b->image, (int)x1, (int)y1, (int)x1, (int)y1,
              (unsigned)(x2 - x1), (unsigned)(y2 - y1));
  }
  // Counted after the cut, so rectangles that fall wholly outside are left out.
  b->counters.puts++;
  b->counters.putPixels += (uint64_t)((x2 - x1) * (y2 - y1));
}

void VGAXPutRect(VGAXBackend *b, const VGAState *s, const VGAPixelRect &r) {
  if (r.w > 0 && r.h > 0) VGAXPutRect(b, s, r.x, r.y, r.w, r.h);
}

// The entries are positional, so their order must follow the fields of VGAOps.
VGAOps vgaxOps = {
    nullptr,              // 0 UIInit
    nullptr,              // 1 UIExit
    VGAXPowerOn,          // 2
    VGAXPowerOff,         // 3
    VGAXDrawPlanar,       // 4
    VGAXDraw256,          // 5
    VGAXDrawCGA,          // 6
    VGAXDrawChar,         // 7
    VGAXDrawCursor,       // 8
    VGAX_UpdateColormap,  // 9
    VGAXResize,           // 10
    VGAXFlush,            // 11
};

void VGAX_Register(void) { VGAOps_Register(VGA_BACKEND_X, &vgaxOps); }

void VGAX_MapWindow(VGAState *, bool map) {
  VGAXBackend *b = backend;
  if (b == nullptr) return;
  if (map) {
    XMapWindow(b->display, b->window);
    // The map request has reached the server before the console is told which window to hold.
    // Unmapping sends no message and waits for a later flush.
    XSync(b->display, False);
    SendToUI(kMsgResizeVmWindow, true);
  } else {
    XUnmapWindow(b->display, b->window);
  }
}

bool VGAX_UpdateColormap(VGAState *s) {
  VGAXBackend *b = backend;
  if (b == nullptr || s == nullptr) return true;
  if (!b->pseudo) {
    // Pixels already drawn contain their colours, so new values show only once everything is drawn
    // again.
    VGARender_TrueColorValues(s, b->scale, b->pixels16, b->pixels256);
    // The same tick draws them all again.
    VGAUI_MarkAllDirty(s);
    return true;
  }
  // The cells keep their pixel values: storing the colours changes the screen at once.
  const bool mode256 = (Attr(s, VGA_ATTR_MODE_CONTROL) & VGA_MODE_256) != 0;
  const CellSet &set = CellsOfMode(b, s);
  // A 16-colour mode stores just the first 16 cells of its set, even when that set is the shared
  // one of 256.
  const int n = mode256 ? VGA_DAC_ENTRIES : 16;
  XColor colors[VGA_DAC_ENTRIES];
  for (int i = 0; i < n; i++) {
    // In a 16-colour mode cell i takes the DAC entry that palette register i selects; in a
    // 256-colour mode it takes entry i. Entry 20 has its red, green and blue at dac[60], dac[61]
    // and dac[62], six bits each.
    const uint32_t index = mode256 ? (uint32_t)i : VGARender_PaletteIndex(s, i);
    colors[i].pixel = mode256 ? b->pixels256[i] : b->pixels16[i];
    colors[i].red = (unsigned short)ColorScale_Apply(b->scale[0], Load(s->dac[index * 3]) & 0x3F);
    colors[i].green =
        (unsigned short)ColorScale_Apply(b->scale[1], Load(s->dac[index * 3 + 1]) & 0x3F);
    colors[i].blue =
        (unsigned short)ColorScale_Apply(b->scale[2], Load(s->dac[index * 3 + 2]) & 0x3F);
    colors[i].flags = DoRed | DoGreen | DoBlue;
  }
  XStoreColors(b->display, set.colormap, colors, n);
  XSetWindowColormap(b->display, b->window, set.colormap);
  // The console's shell installs it while the pointer is inside: colormaps belong to the
  // window manager, and a client installing its own fights it.
  MKSX_InstallColormap(set.colormap, false);
  return true;
}

bool VGAX_Expose(VGAState *s, const XEvent *event) {
  VGAXBackend *b = backend;
  if (b == nullptr || event == nullptr) return false;
  if (event->type == GraphicsExpose) {
    Log_Message("VGAX expose window 0x%x (VGA is 0x%x).\n",
                (unsigned)event->xgraphicsexpose.drawable, (unsigned)b->window);
    return false;
  }
  if (event->type != Expose || event->xexpose.window != b->window) return false;
  // The event was this window's even if there is no state to mark, so the caller still hears true.
  if (s == nullptr) return true;
  const XExposeEvent &e = event->xexpose;
  // The event gives a size, the dirty box an exclusive end: x = 8 with width 16 becomes 8 to 24.
  VGAUI_MarkDirty(s, e.x, e.y, e.x + e.width, e.y + e.height, e.count == 0);
  return true;
}

Window VGAX_Window(void) { return backend != nullptr ? backend->window : None; }
bool VGAX_SharedMemory(void) { return backend != nullptr && backend->shm; }

Colormap VGAX_Colormap(VGAState *s) {
  if (backend == nullptr || !backend->pseudo || s == nullptr) return None;
  return CellsOfMode(backend, s).colormap;
}

const VGAXCounters *VGAX_Counters(void) {
  // Stands in while powered off, so the result is never null. A pointer to the live counters ends
  // with the record, at VGAXPowerOff.
  static const VGAXCounters none = {};
  return backend != nullptr ? &backend->counters : &none;
}
