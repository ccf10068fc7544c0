// The remote display client's window, image and X drawing.
#include "display/mksclientx.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "display/mkscore.h"
#include "display/xinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "ipc/qelfer.h"
#include "raster/convert.h"
#include "raster/rectlist.h"
#include "raster/rop.h"

namespace {

// Keeps the remote display client's picture in two places, an XImage in memory and an X window,
// and changes both in step. MKSClientX_Init takes the connection and visual from XInfo, then
// MKSClientX_Create makes the window once and a new image for each layout. MKSClientX_PutPixels
// writes the image alone and MKSClientX_Put queues an area for the window, while the fill and copy
// calls change both. The record win holds all of it, with two rectangle lists: puts not sent yet,
// and shared puts the X server may still be reading, which a writer has to wait for.
constexpr const char *kTag = "F(871)";
constexpr int kMsgResizeVmWindow = 381;

// The display, parent and visual are borrowed from XInfo and are not released here; the window,
// image, segment, GC and colormap belong to this record. Handles start at 0 or NULL, which the
// functions below take as "not made yet".
struct MKSClientWindow {
  Display *display;
  Window parent;
  Window vmWindow;
  // Set by a shared put and cleared by MKSClientX_Sync. pendingPuts has meaning only while this is
  // true: the sync leaves the old rectangles in the list, and the next put clears them.
  bool putPending;
  RectList pendingPuts;  // what shared puts since the last sync may still be reading
  RectList deferred;     // what was put and is not sent yet
  // While this is false, deferred and band may hold rectangles of an earlier update and must not
  // be read.
  bool hasDeferred;
  UpdateRect band;       // puts side by side on one row band, not yet in deferred
  bool useSharedMemory;
  bool imageIsShared;
  XShmSegmentInfo shm;
  // The X server's side of the attachment only; our own mapping ends separately, with shmdt.
  bool shmAttached;
  XVisualInfo visual;
  XImage *image;
  GC gc;
  Colormap colormap;
  int32_t lastClass;  // the class of the previous image, 0 before the first
};

MKSClientWindow win;

// 16 gives 2, 24 gives 3 and 32 gives 4. A format of fewer than 8 bits would give 0.
int BytesOf(int bitsPerPixel) { return bitsPerPixel / 8; }

void PostShmError(const char *id, const char *format, const char *detail) {
  Msg_PostLocal(MSG_ERROR, id, format, detail);
}

// A shared image of the chosen visual, or NULL (each failure shown at once).
XImage *CreateSharedImage(int width, int height) {
  Display *d = win.display;
  // An image without data, made only so that Xlib works out the row length. Rows are padded to 32
  // bits: 101 pixels of 16 bits take 202 bytes and become 204, so width times pixel size would
  // give too small a segment.
  XImage *probe = XCreateImage(d, win.visual.visual, win.visual.depth, ZPixmap, 0, nullptr,
                               width, height, 32, 0);
  if (probe == nullptr) {
    Msg_PostLocal(MSG_ERROR, "msg.mksClient.XCreateImageFailed",
                  "MKS client XCreateImage returned NULL.\n");
    return nullptr;
  }
  uint64_t size = (uint64_t)probe->bytes_per_line * (uint64_t)height;
  XDestroyImage(probe);

  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) {
    PostShmError("msg.mksClient.shmgetFailed", "Unable to get shared memory id: %s\n",
                 Msg_ErrnoText());
    return nullptr;
  }
  void *address = shmat(id, nullptr, 0);
  if (address == (void *)-1) {
    PostShmError("msg.mksClient.shmatFailed", "Unable to attach shared memory: %s\n",
                 Msg_ErrnoText());
    // An identifier outlives the process unless it is removed, so each failure after shmget must
    // remove it.
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  // Undoes shmat and shmget together, for every failure from here on. A server attachment has to
  // be detached before this is called.
  auto fail = [&]() {
    shmdt(address);
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  };
  // With pages of 4096 bytes the mask is 0xFFF, so any of the low 12 bits being set refuses the
  // address.
  if (((uintptr_t)address & (uintptr_t)(sysconf(_SC_PAGESIZE) - 1)) != 0) {
    Msg_PostLocal(MSG_ERROR, "msg.mksClient.shmAlignError",
                  "MKS client SHM addr 0x%lx is not page aligned.\n", (unsigned long)address);
    return fail();
  }
  struct shmid_ds status;
  if (shmctl(id, IPC_STAT, &status) != 0) {
    PostShmError("msg.mksClient.shmctl", "Unable to get status of shared memory: %s\n",
                 Msg_ErrnoText());
    return fail();
  }
  if ((uint64_t)status.shm_segsz < size) {
    Msg_PostLocal(MSG_ERROR, "msg.mksClient.shmSizeError",
                  "MKS client SHM size (%lu) less than requested (%lu).\n",
                  (unsigned long)status.shm_segsz, (unsigned long)size);
    return fail();
  }
  win.shm.shmid = id;
  win.shm.shmaddr = static_cast<char *>(address);
  // The server only reads the segment: pixels go from the image to the window and are never
  // fetched back into it.
  win.shm.readOnly = True;
  // XShmAttach queues a request and reports nothing itself: the server's refusal (a
  // segment it may not read, a server on another machine) only shows as an X error,
  // which must be waited for before the image is trusted.
  XInfo_ClearError();
  // The error record is cleared just before this, so that an older error is not taken for a
  // refused attach.
  Status attached = XShmAttach(d, &win.shm);
  XInfo_Sync();
  if (!attached || XInfo_LastError() != 0) {
    Msg_PostLocal(MSG_ERROR, "msg.mksClient.XShmAttachFailed", "MKS client SHM X attach failed.\n");
    return fail();
  }
  win.shmAttached = true;
  XImage *image = XShmCreateImage(d, win.visual.visual, win.visual.depth, ZPixmap,
                                  win.shm.shmaddr, &win.shm, width, height);
  if (image == nullptr) {
    Msg_PostLocal(MSG_ERROR, "msg.mksClient.XShmCreateImageFailed",
                  "MKS client SHM create image failed.\n");
    // The server lets go of the segment first, and the sync waits for that, before fail unmaps and
    // removes it.
    XShmDetach(d, &win.shm);
    XInfo_Sync();
    win.shmAttached = false;
    return fail();
  }
  // Gone with its last user, so a crash leaves no segment behind.
  shmctl(id, IPC_RMID, nullptr);
  // Starts the picture at zero, as calloc does for the plain image.
  memset(win.shm.shmaddr, 0, size);
  return image;
}

// The fallback when there is no shared image. The XImage is made first without data because its
// bytes_per_line is needed to size the buffer. Returns NULL with the reason appended.
XImage *CreatePlainImage(int width, int height) {
  XImage *image = XCreateImage(win.display, win.visual.visual, win.visual.depth, ZPixmap, 0,
                               nullptr, width, height, 32, 0);
  if (image == nullptr) {
    Msg_Append("msg.mksClient.XCreateImageError", "MKS client XCreateImage returned NULL.\n");
    return nullptr;
  }
  void *data = calloc((size_t)image->bytes_per_line, (size_t)height);
  if (data == nullptr) {
    XDestroyImage(image);
    Msg_Append("msg.mksClient.mallocError", "MKS client malloc failed.\n");
    return nullptr;
  }
  // From here XDestroyImage frees the pixels together with the image, which is why they must come
  // from the malloc family.
  image->data = static_cast<char *>(data);
  return image;
}

// The first visual that fits the server's depth and class, in the order of preference;
// *visualClass may change to true colour for a pseudo-colour server. FALSE when none.
bool ChooseVisual(const MKSClientState *s, int *visualClass) {
  const XVisualInfo &v = win.visual;  // the one visual offered
  int depth = s->serverDepth, cls = s->serverClass;
  int vclass = v.c_class;
  if (v.depth == depth && vclass == cls) {
    // A pseudo-colour visual needs a cell for every pixel value: depth 8 asks for 1 << 8, or 256.
    if (cls == PseudoColor && v.colormap_size == (1 << depth)) {
      Log_Message("MKS client found exact visual match - Pseudo color, depth %d.\n", depth);
      return true;
    }
    if (cls == TrueColor && v.red_mask == s->serverRed && v.green_mask == s->serverGreen &&
        v.blue_mask == s->serverBlue) {
      Log_Message("MKS client found exact visual match - True color, depth %d.\n", depth);
      return true;
    }
  }
  // Reached also at equal depth when the colour masks differ. The visual still serves, but its
  // pixels are then laid out differently from the server's.
  if (vclass == cls && v.depth >= depth) {
    if (cls == PseudoColor && v.colormap_size >= (1 << depth)) {
      Log_Message("MKS client found approximate visual match - Pseudo color, depth %d instead of %d.\n",
                  v.depth, depth);
      return true;
    }
    if (cls == TrueColor) {
      Log_Message("MKS client found approximate visual match - True color, depth %d instead of %d.\n",
                  v.depth, depth);
      return true;
    }
  }
  // What is left for this case is a true-colour visual shallower than the server's, such as 16
  // bits for a server of 24.
  if (vclass == TrueColor && cls == TrueColor) {
    Log_Message("MKS client found approximate visual match - True color, depth %d instead of %d.\n",
                v.depth, depth);
    return true;
  }
  if (vclass == TrueColor && cls == PseudoColor) {
    Log_Message("MKS client using true color visual to display pseudo color data.\n");
    *visualClass = TrueColor;
    return true;
  }
  // Two kinds of mismatch end here: a pseudo-colour visual for a true-colour server, or one with
  // too few cells, and any class other than these two.
  Msg_Append("msg.mksClient.invalidFBlayout_1",
             "Unable to match requested frame buffer layout -\n  displayClass %d, depth %d.\n",
             cls, depth);
  return false;
}

// Keeps a private colormap exactly while the class in use is PseudoColor. A second pseudo-colour
// layout keeps the map it has, so the colours already stored in it survive. The window must exist
// before this runs.
void SetUpColormap(int visualClass) {
  Window root = RootWindow(win.display, win.visual.screen);
  bool wantMap = visualClass == PseudoColor;
  if (wantMap && (win.lastClass != PseudoColor || win.colormap == 0)) {
    if (win.colormap != 0) XFreeColormap(win.display, win.colormap);
    // AllocAll makes every cell writable by this client, which XStoreColors in
    // MKSClientX_StoreColors depends on.
    win.colormap = XCreateColormap(win.display, root, win.visual.visual, AllocAll);
    XSetWindowColormap(win.display, win.vmWindow, win.colormap);
  } else if (!wantMap && win.colormap != 0) {
    // The window is moved to the default map before the private one is freed, so it is not left
    // without a colormap.
    XSetWindowColormap(win.display, win.vmWindow, DefaultColormap(win.display, win.visual.screen));
    XFreeColormap(win.display, win.colormap);
    win.colormap = 0;
  }
  win.lastClass = visualClass;
}

// Hands the window's id to the console's thread so that it can fit its own layout; does nothing
// until a UI thread has been set.
void SendResizeToConsole(void) {
  IPCThread *ui = MKS_GetUIThread();
  if (ui != nullptr) QELfer_Send(kMsgResizeVmWindow, ui, (int32_t)win.vmWindow);
}

}  // namespace

// XInfo must be open already, since the display, parent and visual are copied from it once. The
// record is overwritten without releasing anything, so a second call has to come after
// MKSClientX_Exit.
bool MKSClientX_Init(void) {
  XInfo *x = XInfo_Get();
  win = MKSClientWindow{};
  win.display = x->display;
  win.parent = x->parent;
  // The server can attach our segment only on the same machine, so the extension alone is not
  // enough.
  win.useSharedMemory = x->hasShm && x->isLocal;
  win.visual = x->visual;
  Log_Message("MKS client xinfo init window = 0x%x\n", (unsigned)win.parent);
  return true;
}

// The window is made on the first call only; later calls keep it and ignore windowWidth and
// windowHeight, and MKSClientX_Resize changes its size. After FALSE there is no image, and out is
// written only on success.
bool MKSClientX_Create(MKSClientState *state, int32_t fbWidth, int32_t fbHeight,
                       int32_t byteOrder, int32_t bitOrder, int32_t windowWidth,
                       int32_t windowHeight, MKSClientImage *out) {
  if (win.display == nullptr) {
    Msg_Append("msg.mksClient.noDisplay", "MKS client has no X display.\n");
    return false;
  }
  if (win.vmWindow == 0) {
    int screen = win.visual.screen;
    win.vmWindow = XCreateSimpleWindow(win.display, win.parent, 0, 0, (unsigned)windowWidth,
                                       (unsigned)windowHeight, 0, BlackPixel(win.display, screen),
                                       BlackPixel(win.display, screen));
    XSelectInput(win.display, win.vmWindow, ExposureMask);
    XMapWindow(win.display, win.vmWindow);
    // The window's creation is brought to the server before its id is given to the console.
    XInfo_Sync();
    SendResizeToConsole();
    Log_Message("MKS client VM window = 0x%x\n", (unsigned)win.vmWindow);
  }
  // Starts as the server's class; ChooseVisual turns it into TrueColor when pseudo-colour data
  // will be shown on a true-colour visual.
  int visualClass = state->serverClass;
  if (!ChooseVisual(state, &visualClass)) {
    MKSClientX_DestroyImage();
    return false;
  }
  SetUpColormap(visualClass);
  // The old image must go before the new one is made: win.shm describes one segment only, and
  // CreateSharedImage would overwrite the record needed to release the old one.
  MKSClientX_DestroyImage();

  XImage *image = nullptr;
  if (win.useSharedMemory) {
    image = CreateSharedImage(fbWidth, fbHeight);
  }
  // A failed shared image is not fatal. The plain one takes over for this layout, and the next
  // call tries shared memory again.
  if (image != nullptr) {
    win.imageIsShared = true;
    Log_Message("MKS client using shared memory transport.\n");
  } else {
    win.imageIsShared = false;
    Log_Message("MKS client not using shared memory transport.\n");
    image = CreatePlainImage(fbWidth, fbHeight);
    if (image == nullptr) return false;
  }
  win.image = image;
  if (win.gc == nullptr) win.gc = XCreateGC(win.display, win.vmWindow, 0, nullptr);
  // Xlib's LSBFirst is 0, as the server's "least significant first".
  if (byteOrder != image->byte_order) {
    Msg_Append("msg.mksClient.invalidFBlayout_2",
               "Client-server mismatch on byte order (%d instead of %d).\n", byteOrder,
               image->byte_order);
    MKSClientX_DestroyImage();
    return false;
  }
  if (bitOrder != image->bitmap_bit_order) {
    Msg_Append("msg.mksClient.invalidFBlayout_3",
               "Client-server mismatch on bit order (%d instead of %d).\n", bitOrder,
               image->bitmap_bit_order);
    MKSClientX_DestroyImage();
    return false;
  }
  // Borrowed memory: the pointer ends with MKSClientX_DestroyImage, so a caller needs the new one
  // after every layout.
  out->data = reinterpret_cast<uint8_t *>(image->data);
  out->bytesPerLine = (uint32_t)image->bytes_per_line;
  out->depth = image->depth;
  out->bitsPerPixel = image->bits_per_pixel;
  out->visualClass = visualClass;
  out->redMask = (uint32_t)win.visual.red_mask;
  out->greenMask = (uint32_t)win.visual.green_mask;
  out->blueMask = (uint32_t)win.visual.blue_mask;
  return true;
}

// Does nothing without an image, so it may be called repeatedly and on any failure path. The
// window, GC and colormap stay for the next layout.
void MKSClientX_DestroyImage(void) {
  if (win.image == nullptr) return;
  // The server may still be reading the segment for an earlier put.
  MKSClientX_Sync();
  if (win.imageIsShared) {
    if (win.shmAttached) {
      XShmDetach(win.display, &win.shm);
      XInfo_Sync();
      win.shmAttached = false;
    }
    shmdt(win.shm.shmaddr);
    shmctl(win.shm.shmid, IPC_RMID, nullptr);
    win.image->data = nullptr;  // not X's to free
  }
  XDestroyImage(win.image);
  win.image = nullptr;
  win.imageIsShared = false;
  // Puts still queued named areas of the image that is gone, so they are dropped and not sent.
  win.hasDeferred = false;
}

// The image goes first because releasing it needs the display. The connection itself is not closed
// here, only forgotten, and MKSClientX_Init must run before the module is used again.
void MKSClientX_Exit(void) {
  MKSClientX_DestroyImage();
  if (win.display != nullptr) {
    if (win.gc != nullptr) XFreeGC(win.display, win.gc);
    if (win.colormap != 0) XFreeColormap(win.display, win.colormap);
    if (win.vmWindow != 0) XDestroyWindow(win.display, win.vmWindow);
    XFlush(win.display);
  }
  win = MKSClientWindow{};
}

namespace {

void SendPut(int32_t x, int32_t y, int32_t width, int32_t height) {
  // Fills and copies leave their own raster operation in the same GC, so plain copying is set
  // again for each put.
  XSetFunction(win.display, win.gc, GXcopy);
  if (win.imageIsShared) {
    // The call only queues a request, and the server reads the segment later. The area is
    // therefore recorded for MKSClientX_SyncFor. XPutImage below copies the pixels into the
    // request, so the plain image needs no such record.
    XShmPutImage(win.display, win.vmWindow, win.gc, win.image, x, y, x, y, (unsigned)width,
                 (unsigned)height, False);
    if (!win.putPending) RectList_Clear(&win.pendingPuts);
    RectList_Add(&win.pendingPuts, x, y, width, height);
    win.putPending = true;
  } else {
    XPutImage(win.display, win.vmWindow, win.gc, win.image, x, y, x, y, (unsigned)width,
              (unsigned)height);
  }
}

// The pieces of a full-screen update come left to right along bands of one height: they
// are joined here into one rectangle a band, so the list takes a band at a time rather
// than a piece.
void AddBand(void) {
  // A width of 0 means that no band is open; the last line sets it so that a band is not added
  // twice.
  if (win.band.width < 1) return;
  RectList_Add(&win.deferred, win.band.x, win.band.y, win.band.width, win.band.height);
  win.band.width = 0;
}

// Sends the puts held back; the window then shows the image wherever it was put.
void SendDeferred(void) {
  if (!win.hasDeferred) return;
  // The newest band is still outside the list and would be missed without this.
  AddBand();
  win.hasDeferred = false;
  if (win.image == nullptr) return;
  for (const UpdateRect &r : win.deferred.rect) {
    // The list's used entries come first, so the first empty rectangle ends it.
    if (r.width < 1 || r.height < 1) break;
    SendPut(r.x, r.y, r.width, r.height);
  }
}

}  // namespace

// Sends nothing by itself: the area waits until MKSClientX_Flush or MKSClientX_Copy. Empty areas
// are ignored, which keeps the width of 0 free as the mark of a closed band.
void MKSClientX_Put(int32_t x, int32_t y, int32_t width, int32_t height) {
  if (win.image == nullptr || width < 1 || height < 1) return;
  // The pieces of one update are held back and sent as their union: a band of pieces is
  // one request. The image keeps changing meanwhile, so what is sent is its newest state.
  if (!win.hasDeferred) {
    RectList_Clear(&win.deferred);
    win.band = UpdateRect{x, y, width, height};
    win.hasDeferred = true;
    return;
  }
  UpdateRect &b = win.band;
  // The piece must start exactly where the band ends, at the same y and height. A band at x 0 of
  // width 64 takes a piece at x 64 of width 64 and becomes 128 wide; a piece at x 200 closes it.
  // The sums are 64-bit so that they cannot overflow before the test.
  if (b.width > 0 && y == b.y && height == b.height && (int64_t)x == (int64_t)b.x + b.width &&
      (int64_t)b.width + width <= INT32_MAX) {
    b.width += width;
    return;
  }
  AddBand();
  b = UpdateRect{x, y, width, height};
}

void MKSClientX_Flush(void) {
  SendDeferred();
  if (win.display != nullptr) XFlush(win.display);
}

// Changes the image only; the caller shows the area with MKSClientX_Put. src is the start of the
// source rows, and srcX and srcY are added here. Nothing is clipped, so both rectangles must lie
// inside their buffers.
void MKSClientX_PutPixels(MKSClientState *state, int32_t x, int32_t y, int32_t width,
                          int32_t height, const uint8_t *src, uint32_t srcBytesPerLine,
                          int32_t srcX, int32_t srcY) {
  MKSClientImage *image = &state->image;
  if (image->data == nullptr || src == nullptr) PANIC_BUG(kTag, 1);
  // Puts still queued need no wait, since the server does not know of them yet; they will later
  // carry the new pixels.
  MKSClientX_SyncFor(x, y, width, height);
  if (!state->convert) {
    int bpp = state->localBytesPerPixel;
    size_t rowBytes = (size_t)width * bpp;
    for (int32_t row = 0; row < height; row++) {
      // Size arithmetic is done in size_t. At 4 bytes a pixel, x 10 and y 2 with rows of 400 bytes
      // start at byte 840.
      memcpy(image->data + (size_t)(y + row) * image->bytesPerLine + (size_t)x * bpp,
             src + (size_t)(srcY + row) * srcBytesPerLine + (size_t)srcX * bpp, rowBytes);
    }
    return;
  }
  Raster_ConvertRect(image->data, image->bytesPerLine, state->localDepth, src, srcBytesPerLine,
                     state->convServerDepth, state->pseudoConvert, state->colormap,
                     (uint32_t)srcX, (uint32_t)srcY, (uint32_t)x, (uint32_t)y, (uint32_t)width,
                     (uint32_t)height);
}

// Applies the same operation to the image and the window. rop goes to X unchanged as the GC
// function, so it must be one of X's function codes.
void MKSClientX_Fill(int32_t x, int32_t y, int32_t width, int32_t height, int32_t rop,
                     uint32_t pixel) {
  if (win.image == nullptr) return;
  XSetFunction(win.display, win.gc, rop);
  XSetForeground(win.display, win.gc, pixel);
  XSetBackground(win.display, win.gc, pixel);
  MKSClientX_SyncFor(x, y, width, height);
  int bpp = BytesOf(win.image->bits_per_pixel);
  if (rop == RASTER_ROP_COPY) {
    Raster_FillRect(win.image->data, (uint32_t)win.image->bytes_per_line, bpp, pixel, (uint32_t)x,
                    (uint32_t)y, (uint32_t)width, (uint32_t)height);
  } else {
    Raster_ROPFillRect(win.image->data, (uint32_t)win.image->bytes_per_line, bpp, pixel,
                       (uint32_t)rop, (uint32_t)x, (uint32_t)y, (uint32_t)width, (uint32_t)height);
  }
  // Queued puts need not be sent first. If one covers this area, it later replaces the window's
  // pixels with the image, which already contains the fill.
  XFillRectangle(win.display, win.vmWindow, win.gc, x, y, (unsigned)width, (unsigned)height);
}

// Moves pixels inside the image and inside the window with the same operation. Unlike a fill, it
// reads the window as its source, so the order of the steps matters.
void MKSClientX_Copy(int32_t x, int32_t y, int32_t width, int32_t height, int32_t rop,
                     int32_t srcX, int32_t srcY) {
  if (win.image == nullptr) return;
  // The X server copies what the window shows: the puts held back must be there, and
  // hold the image as it was before this copy changes it.
  SendDeferred();
  XSetFunction(win.display, win.gc, rop);
  // Only the target is written, so only puts that touch it are waited for, including those just
  // sent above.
  MKSClientX_SyncFor(x, y, width, height);
  int bpp = BytesOf(win.image->bits_per_pixel);
  uint32_t bpl = (uint32_t)win.image->bytes_per_line;
  if (rop == RASTER_ROP_COPY) {
    Raster_CopyRect(win.image->data, bpl, bpp, (uint32_t)srcX, (uint32_t)srcY, (uint32_t)x,
                    (uint32_t)y, (uint32_t)width, (uint32_t)height);
  } else {
    Raster_ROPCopyRect(win.image->data, bpl, bpp, (uint32_t)srcX, (uint32_t)srcY, (uint32_t)rop,
                       (uint32_t)x, (uint32_t)y, (uint32_t)width, (uint32_t)height);
  }
  // Where the source is covered by another window, X cannot copy and sends GraphicsExpose, which
  // MKSClientX_HandleEvent answers by drawing from the image.
  XCopyArea(win.display, win.vmWindow, win.vmWindow, win.gc, srcX, srcY, (unsigned)width,
            (unsigned)height, x, y);
}

// Does nothing without a private colormap, so it is harmless on a true-colour visual. Entries hold
// red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7.
void MKSClientX_StoreColors(const MKSClientState *state, int count) {
  if (win.colormap == 0 || count < 1) return;
  if (count > 256) count = 256;
  XColor colors[256];
  for (int i = 0; i < count; i++) {
    uint32_t e = state->colormap[i];
    colors[i].pixel = (unsigned long)i;
    // X wants 16 bits a colour. Multiplying by 0x101 repeats the byte, so 0x80 becomes 0x8080 and
    // 0xFF becomes the full 0xFFFF.
    colors[i].red = (unsigned short)(((e >> 16) & 0xFF) * 0x101);
    colors[i].green = (unsigned short)(((e >> 8) & 0xFF) * 0x101);
    colors[i].blue = (unsigned short)((e & 0xFF) * 0x101);
    colors[i].flags = DoRed | DoGreen | DoBlue;
  }
  XStoreColors(win.display, win.colormap, colors, count);
  XInstallColormap(win.display, win.colormap);
  XFlush(win.display);
}

// Changes the window only; the image keeps its size until the next MKSClientX_Create. The resize
// reaches the server before the console is told.
void MKSClientX_Resize(int32_t width, int32_t height) {
  if (win.vmWindow == 0 || width < 1 || height < 1) return;
  XResizeWindow(win.display, win.vmWindow, (unsigned)width, (unsigned)height);
  XInfo_Sync();
  SendResizeToConsole();
}

// XSync returns once the server has handled every earlier request, so one call settles all pending
// shared puts.
void MKSClientX_Sync(void) {
  if (win.putPending) {
    XSync(win.display, False);
    win.putPending = false;
  }
}

void MKSClientX_SyncFor(int32_t x, int32_t y, int32_t width, int32_t height) {
  if (!win.putPending) return;
  // The X server reads only what was put: a write elsewhere need not wait for it, which
  // spares a round trip for each of the many disjoint pieces of one update.
  for (const UpdateRect &r : win.pendingPuts.rect) {
    if (r.width < 1 || r.height < 1) break;
    // Two half-open rectangles overlap when each starts before the other ends, on both axes. A put
    // of x 0 to 9 and a write from x 10 only touch, so there is no wait. The 64-bit sums keep
    // large coordinates from overflowing.
    if ((int64_t)x < (int64_t)r.x + r.width && (int64_t)r.x < (int64_t)x + width &&
        (int64_t)y < (int64_t)r.y + r.height && (int64_t)r.y < (int64_t)y + height) {
      MKSClientX_Sync();
      return;
    }
  }
}

// Redraws the whole window from the image and not just the exposed part. The put is queued like
// any other and appears at the next flush.
void MKSClientX_HandleEvent(XEvent *event) {
  if (event->type != Expose && event->type != GraphicsExpose) return;
  if (win.image == nullptr || win.vmWindow == 0) return;
  Window root;
  int x, y;
  unsigned width, height, border, depth;
  Status status =
      XGetGeometry(win.display, win.vmWindow, &root, &x, &y, &width, &height, &border, &depth);
  if (status != 1) {
    Log_Message("MKS client XGetGeometry returned %d.\n", status);
    return;
  }
  // The image may be smaller than the window after a layout that shrank the frame buffer.
  if ((int)width > win.image->width) width = (unsigned)win.image->width;
  if ((int)height > win.image->height) height = (unsigned)win.image->height;
  MKSClientX_Put(0, 0, (int32_t)width, (int32_t)height);
}

Window MKSClientX_Window(void) { return win.vmWindow; }
bool MKSClientX_ImageIsShared(void) { return win.imageIsShared; }
