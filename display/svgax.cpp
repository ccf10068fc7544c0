// The SVGA X back end: the window, the frame-buffer images, the colormap and the cursor
// images. The drawing slots and the draw queue are svgaxdraw.cpp.
#include "display/svgax.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "display/mkscore.h"
#include "display/mksx.h"
#include "display/svga.h"
#include "display/svgacursor.h"
#include "display/svgaemulate.h"
#include "display/svgashared.h"
#include "display/svgaxpriv.h"
#include "display/xfsops.h"
#include "display/xinfo.h"
#include "foundation/file.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/url.h"
#include "ipc/config.h"
#include "ipc/qelfer.h"
#include "raster/tile.h"

namespace {

using svgashared::Load;
using svgashared::Reg;
using svgashared::SetReg;
using svgashared::Store;

// Ids of the two messages that SVGAXSendToUI passes to the user-interface thread. kMsgNotifyResize
// goes without an argument, while kMsgResizeVmWindow carries the X window's id.
constexpr int kMsgNotifyResize = 378;
constexpr int kMsgResizeVmWindow = 381;
constexpr uint64_t kPage = SVGA_PAGE_SIZE;
// Also bounds the whole shared frame buffer: four segments of this size make 128 MB, the cap that
// SVGAXInitSHMImage puts on its total.
constexpr uint64_t kMaxSegmentBytes = 33554432;  // 32 MB
// Beyond this the flexible image's height is cut, so that the frame buffer stays within
// what the front end's host geometry accepts.
constexpr uint64_t kMaxFlexibleBytes = 16777216;

// The record of the current power-on: SVGAXPowerOn allocates it zeroed, SVGAXPowerOff frees it and
// sets this back to null. Slots can be called while it is null, so each function that needs the
// record must test it first.
SVGAXBackend *backend;

// XShmAttach is refused asynchronously (the server cannot reach the segment): the
// request is checked by the X error it may bring.
bool SVGAXAttachToServer(Display *display, XShmSegmentInfo *info) {
  // An error left over from an earlier request would be taken for a refusal of this one, so it is
  // cleared first. XInfo_Sync then has to come before the error is read, because the server's
  // answer may still be on its way when XShmAttach returns.
  XInfo_ClearError();
  Bool ok = XShmAttach(display, info);
  XInfo_Sync();
  return ok && XInfo_LastError() == 0;
}

bool SVGAXNoShmFromConfig(void) { return Config_GetBool(false, "svga.noSHM"); }
// Asked by SVGAXShmWanted each time images are made; SVGAX_SetNoShmSource swaps it, and null there
// brings the configuration key back.
bool (*noShmSource)(void) = SVGAXNoShmFromConfig;

// The next multiple of `to`, which must not be 0. With to = 4096, 5000 gives 9095 / 4096 = 2, so
// 8192, while 8192 itself stays 8192.
uint64_t RoundUp(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

// The bits per pixel and scanline pad that the server uses for a depth; 0 when it lists
// no format of that depth.
void SVGAXPixelFormat(Display *d, int depth, int32_t *bpp, int32_t *pad) {
  *bpp = 0;
  *pad = 32;
  int count = 0;
  XPixmapFormatValues *formats = XListPixmapFormats(d, &count);
  // With no matching format, or no list at all, bpp stays 0 and pad 32; SVGAXInit refuses a bpp of
  // 0.
  for (int i = 0; formats != nullptr && i < count; i++) {
    if (formats[i].depth == depth) {
      *bpp = formats[i].bits_per_pixel;
      *pad = formats[i].scanline_pad;
    }
  }
  // Xlib allocated the list, so it goes back through XFree and not free.
  if (formats != nullptr) XFree(formats);
}

// Bytes per pixel from the shared register. Any other depth gives 0, which callers must refuse
// before they divide by the result or size a line with it.
int32_t BytesPerPixel(const SVGAState *s) {
  switch (Reg(s, SVGA_REG_BITS_PER_PIXEL)) {
    case 8: return 1;
    case 16: return 2;
    case 24: return 3;
    case 32: return 4;
    default: return 0;
  }
}

// The host frame buffer's size as the registers give it, refused when it is none or
// larger than any X window.
bool HostSize(const SVGAState *s, uint32_t *w, uint32_t *h) {
  *w = Reg(s, SVGA_REG_MAX_WIDTH);
  *h = Reg(s, SVGA_REG_MAX_HEIGHT);
  // The test works on the copies in *w and *h, not on the registers: those are shared memory and
  // could change between the check and the use.
  if (*w < 1 || *h < 1 || *w > SVGA_MAX_DIMENSION || *h > SVGA_MAX_DIMENSION) {
    Log_Warning("SVGAX host frame buffer of %u x %u refused\n", *w, *h);
    return false;
  }
  return true;
}

// Where the visible screen begins in the full-screen video memory; 0 without one.
uint64_t FullScreenOffset(void) {
  const XInfo *x = XInfo_Get();
  // A negative offset also counts as 0, so the cast to unsigned cannot turn it into a huge one.
  return x->fullScreenAvailable && x->fb.offset > 0 ? (uint64_t)x->fb.offset : 0;
}

// --- Frame-buffer images ---

void SVGAXDestroySegment(SVGAXBackend *b, SVGAXSegment *seg) {
  // Undoes whatever part of a segment was set up, so it also serves one that failed halfway. The
  // order is image, server attachment, own attachment, then the segment id.
  if (seg->image != nullptr) {
    seg->image->data = nullptr;  // the segment's memory is not the image's to free
    XDestroyImage(seg->image);
  }
  if (seg->attachedToServer) {
    XShmDetach(b->display, &seg->info);
    // Waits until the server has handled the detach, so that it no longer holds the segment when
    // the id is removed below.
    XSync(b->display, False);
  }
  if (seg->address != nullptr) shmdt(seg->address);
  // System V segments outlive the process that made them; without IPC_RMID the memory would stay
  // allocated after the program ends.
  if (seg->shmid >= 0) shmctl(seg->shmid, IPC_RMID, nullptr);
  *seg = SVGAXSegment{};
  // 0 is a valid System V segment id, so an empty entry must hold -1. With 0 here, a second call
  // would try to remove a segment that may belong to someone else.
  seg->shmid = -1;
}

// Drops the shared segments and the plain image alike and marks the back end as having no images.
// SVGAXPutImage then does nothing until SVGAXMakeImages succeeds again.
void SVGAXFreeImages(SVGAXBackend *b) {
  for (SVGAXSegment &seg : b->segments) SVGAXDestroySegment(b, &seg);
  b->segmentCount = 0;
  SVGAUIModule *m = SVGAUI_Module();
  // The module's frame-buffer pointer is cleared only if it points at the segments just released;
  // a mapping that the front end made itself stays in place.
  if (b->sharedFB != nullptr && m->fb == b->sharedFB) {
    m->fb = nullptr;
    m->fbSize = 0;
  }
  b->sharedFB = nullptr;
  b->sharedBytes = 0;
  if (b->image != nullptr) {
    b->image->data = nullptr;  // the frame buffer is the front end's mapping
    // The header must be released the way it was obtained: XDestroyImage for one from Xlib, free
    // for one allocated here or replaced during the byte-order step.
    if (b->imageByXlib) {
      XDestroyImage(b->image);
    } else {
      free(b->image);
    }
  }
  b->image = nullptr;
  b->imagesDestroyed = true;
}

// Shared memory needs the server's extension and a server on this same host, since another machine
// cannot attach the segment. The configured switch can still turn it off.
bool SVGAXShmWanted(void) {
  const XInfo *x = XInfo_Get();
  return x->hasShm && x->isLocal && !noShmSource();
}

// The frame buffer as up to four System V segments, contiguous in this process, each
// with its MIT-SHM image. False (everything undone) when any step fails; the plain
// image is the fallback then.
bool SVGAXInitSHMImage(SVGAState *s, SVGAXBackend *b, uint64_t offset) {
  SVGAUIModule *m = SVGAUI_Module();
  uint32_t maxW, maxH;
  const int32_t bypp = BytesPerPixel(s);
  // shmPath names the file from which ftok derives the keys. A power-on that ended without shared
  // memory has freed it, so later rebuilds of that power-on leave here and go straight to the
  // plain image.
  if (!SVGAXShmWanted() || m->shmPath == nullptr || bypp == 0 || !HostSize(s, &maxW, &maxH)) {
    return false;
  }
  Visual *visual = XInfo_Get()->visual.visual;
  uint64_t bpl = Reg(s, SVGA_REG_BYTES_PER_LINE);
  if (bpl == 0) {
    // With no line length set yet, a throwaway image one line high shows which one Xlib chooses
    // for this width and visual. It has no data and no segment behind it.
    XShmSegmentInfo probeInfo = {};
    XImage *probe = XShmCreateImage(b->display, visual, (unsigned)b->depth, ZPixmap, nullptr,
                                    &probeInfo, maxW, 1);
    if (probe == nullptr) return false;
    bpl = (uint64_t)probe->bytes_per_line;
    XDestroyImage(probe);
    // This value stays in the register even if a later step fails; SVGAXInitFixedImage then lays
    // out its plain image with it.
    SetReg(s, SVGA_REG_BYTES_PER_LINE, (uint32_t)bpl);
  }
  // The images below are created by a width in pixels, so a line must be a whole number of pixels.
  // At 3 bytes per pixel, 1022 pixels take 3066 bytes, padded to 3068; 3068 % 3 is 2, so that
  // layout is refused and the plain image is used.
  if (bpl < (uint64_t)maxW * bypp || bpl > kMaxSegmentBytes || bpl % bypp != 0) {
    Log_Warning("SVGAX bytes per line %llu refused for shared memory\n", (unsigned long long)bpl);
    return false;
  }
  const uint64_t pixelsPerLine = bpl / bypp;
  if (Reg(s, SVGA_REG_FB_MAX_SIZE) == 0) {
    // The picture starts `offset` bytes into the buffer, so the offset counts towards the size.
    // The register has 32 bits, hence the clamp on the next line.
    uint64_t size = RoundUp(offset + bpl * maxH, kPage);
    SetReg(s, SVGA_REG_FB_MAX_SIZE, (uint32_t)std::min<uint64_t>(size, UINT32_MAX));
    Log_Message("SVGAXInitSHMImage: svga->reg[SVGA_REG_FB_MAX_SIZE] set to %d.\n",
                (int)Reg(s, SVGA_REG_FB_MAX_SIZE));
  }
  // Read once into a local, because the field is shared. A nonzero value decides the size of the
  // segments; otherwise the maximum-size register does.
  const uint64_t fbEnd = Load(s->fbEnd);
  uint64_t total = fbEnd != 0 ? RoundUp(fbEnd, kPage) : Reg(s, SVGA_REG_FB_MAX_SIZE);
  // What the front end accepts as a host frame buffer, and what the images cover.
  total = std::min<uint64_t>(total, 4 * kMaxSegmentBytes);
  if (total <= offset) return false;
  uint64_t left = total;
  uint8_t *next = nullptr;
  bool ok = true;
  // Each pass creates one segment, attaches it here and to the server, and wraps it in an image. A
  // failure leaves the loop with ok false, and the common cleanup below undoes all segments.
  for (int i = 0; i < SVGAX_MAX_SEGMENTS && left > 0 && ok; i++) {
    SVGAXSegment &seg = b->segments[i];
    seg.shmid = -1;
    // Only the first segment holds the bytes in front of the picture; the later ones begin with a
    // picture line.
    const uint64_t segOffset = i == 0 ? offset : 0;
    uint64_t size = left;
    // A full segment is shrunk page by page until it ends on a line boundary, so that no line is
    // split between two images. With 4096-byte pages, offset 0 and 5120-byte lines, 33554432 is
    // not a multiple of 5120; two pages less gives 33546240, exactly 6552 lines. Whole pages are
    // needed because the next segment is attached right behind this one.
    if (size > kMaxSegmentBytes) {
      size = kMaxSegmentBytes;
      while (size > segOffset && (size - segOffset) % bpl != 0) size -= kPage;
      if (size <= segOffset) {
        ok = false;
        break;
      }
    }
    // In the last segment the division may leave a rest; those bytes are part of the buffer but of
    // no image.
    const uint64_t lines = (size - segOffset) / bpl;
    key_t key = ftok(m->shmPath, i);
    // A fresh segment for a fresh key file: an old segment under the same key is never
    // shared by mistake.
    seg.shmid = key == (key_t)-1 ? -1 : shmget(key, size, IPC_CREAT | IPC_EXCL | 0700);
    // Null for the first segment lets the kernel choose the address. Each later one asks for the
    // byte after its predecessor, since the emulation uses the frame buffer as one block.
    void *want = next;
    void *at = seg.shmid >= 0 ? shmat(seg.shmid, want, 0) : (void *)-1;
    if (at == (void *)-1) {
      ok = false;
      break;
    }
    // Recorded before the checks that follow, so that a failing check still gets the segment
    // detached by the cleanup.
    seg.address = static_cast<uint8_t *>(at);
    struct shmid_ds ds;
    if (reinterpret_cast<uintptr_t>(at) % kPage != 0 || (i > 0 && at != want) ||
        shmctl(seg.shmid, IPC_STAT, &ds) != 0 || ds.shm_segsz < size) {
      ok = false;
      break;
    }
    seg.size = size;
    seg.info.shmid = seg.shmid;
    seg.info.shmaddr = reinterpret_cast<char *>(at);
    // The server only reads pixels out of the segment, so it is given no write access.
    seg.info.readOnly = True;
    if (!SVGAXAttachToServer(b->display, &seg.info)) {
      Log_Message("SVGAX: the X server did not attach shared segment %d\n", i);
      ok = false;
      break;
    }
    // From here on the cleanup must also send XShmDetach for this segment.
    seg.attachedToServer = true;
    // The width is the full line length in pixels, not the host width, so that Xlib arrives at the
    // same bytes per line as the register. The check below refuses the image if it does not.
    seg.image = lines > 0 ? XShmCreateImage(b->display, visual, (unsigned)b->depth, ZPixmap,
                                            reinterpret_cast<char *>(at) + segOffset, &seg.info,
                                            (unsigned)pixelsPerLine, (unsigned)lines)
                          : nullptr;
    // The pixels go to the server just as they lie in memory, so an image with another line
    // length, pixel size, depth or byte order would show a garbled picture.
    if (seg.image == nullptr || (uint64_t)seg.image->bytes_per_line != bpl ||
        seg.image->bits_per_pixel != bypp * 8 || seg.image->depth != b->depth ||
        seg.image->byte_order != LSBFirst) {
      ok = false;
      break;
    }
    seg.lines = (uint32_t)lines;
    b->segmentCount = i + 1;
    next = seg.address + size;
    left -= size;
  }
  // `left` can remain above 0 without any error: at offset 0, 5120-byte lines and a total of 128
  // MB, four segments of 33546240 bytes leave 32768 bytes uncovered. A partly covered buffer is
  // given up as a whole.
  if (!ok || left > 0) {
    for (SVGAXSegment &seg : b->segments) SVGAXDestroySegment(b, &seg);
    b->segmentCount = 0;
    return false;
  }
  b->sharedFB = b->segments[0].address;
  b->sharedBytes = total;
  // The back end's memory is the frame buffer now: the front end's checks and the
  // software emulation use it.
  m->fb = b->sharedFB;
  // Must match the segments exactly, since the size is the bound for accesses to m->fb.
  m->fbSize = total;
  return true;
}

// One image header of max width x max height; its data pointer is set to the frame
// buffer before every put.
bool SVGAXInitFlexibleImage(SVGAState *s, SVGAXBackend *b) {
  // When shared memory works, no plain image is made and b->image stays null.
  if (SVGAXInitSHMImage(s, b, 0)) return true;
  uint32_t maxW, maxH;
  if (!HostSize(s, &maxW, &maxH)) return false;
  const int32_t bpp = (int32_t)Reg(s, SVGA_REG_BITS_PER_PIXEL);
  // A line length of 0 lets Xlib derive it from the width and the scanline pad; it is copied to
  // the register further down. The image gets no data of its own.
  XImage *image = XCreateImage(b->display, XInfo_Get()->visual.visual, (unsigned)b->depth,
                               ZPixmap, 0, nullptr, maxW, maxH, b->scanlinePad, 0);
  if (image == nullptr) {
    Msg_Append("msg.svgax.noImage", "Failed to create X image structure for SVGA display.\n");
    return false;
  }
  // The register tells how pixels are stored in the frame buffer. An image of another pixel size
  // would read them wrongly.
  if (image->bits_per_pixel != bpp) {
    Msg_Append("msg.svgax.badImageBPP",
               "Failed to create X image structure at %d bits per pixel (got %d).\n", bpp,
               image->bits_per_pixel);
    XDestroyImage(image);
    return false;
  }
  b->imageByXlib = true;
  // The call takes the address of the pointer and may put another header in its place. Its result
  // tells who owns the header afterwards.
  const XInfoHeader header = XInfo_LittleEndianHeader(&image);
  if (header == XINFO_HEADER_NO_MEMORY) {
    Msg_Append("msg.svgax.allocImage", "Failed to allocate SVGA image structure.\n");
    return false;
  }
  if (header == XINFO_HEADER_INIT_FAILED) {
    Msg_Append("msg.svgax.initImage", "Failed to initialize SVGA image structure.\n");
    return false;
  }
  // Decides how SVGAXFreeImages releases the header later, XDestroyImage or free.
  b->imageByXlib = header == XINFO_HEADER_XLIB;
  b->image = image;
  uint64_t bpl = (uint64_t)image->bytes_per_line;
  SetReg(s, SVGA_REG_BYTES_PER_LINE, (uint32_t)bpl);
  // With 8192-byte lines and 4096 rows the image would need 32 MB, so the height register drops to
  // 16777216 / 8192 = 2048. The size below reads the register again to use the reduced height.
  if (bpl * maxH > kMaxFlexibleBytes) SetReg(s, SVGA_REG_MAX_HEIGHT, (uint32_t)(kMaxFlexibleBytes / bpl));
  uint64_t size = RoundUp(bpl * Reg(s, SVGA_REG_MAX_HEIGHT), kPage);
  SetReg(s, SVGA_REG_FB_MAX_SIZE, (uint32_t)size);
  Log_Message("SVGAXInitFlexibleImage: svga->reg[SVGA_REG_FB_MAX_SIZE] set to %d.\n", (int)size);
  return true;
}

// The frame buffer laid out as the full-screen video memory: the picture begins at the
// full-screen offset with the video memory's line length, so that entering and leaving
// full screen copy it unchanged.
bool SVGAXInitFixedImage(SVGAState *s, SVGAXBackend *b) {
  const uint64_t offset = FullScreenOffset();
  bool ok = SVGAXInitSHMImage(s, b, offset);
  uint32_t maxW, maxH;
  const int32_t bypp = BytesPerPixel(s);
  // Shared memory was not possible, so a header is filled in by hand: its line length has to be
  // the register's, whatever Xlib would choose for this width.
  if (!ok && HostSize(s, &maxW, &maxH) && bypp != 0) {
    if (Reg(s, SVGA_REG_BYTES_PER_LINE) == 0) SetReg(s, SVGA_REG_BYTES_PER_LINE, (uint32_t)(bypp * maxW));
    const uint64_t bpl = Reg(s, SVGA_REG_BYTES_PER_LINE);
    if (Reg(s, SVGA_REG_FB_MAX_SIZE) == 0) {
      SetReg(s, SVGA_REG_FB_MAX_SIZE, (uint32_t)std::min<uint64_t>(RoundUp(bpl * maxH, kPage), UINT32_MAX));
      Log_Message("SVGAXInitFixedImage: svga->reg[SVGA_REG_FB_MAX_SIZE] set to %d.\n",
                  (int)Reg(s, SVGA_REG_FB_MAX_SIZE));
    }
    XImage *image = static_cast<XImage *>(calloc(1, sizeof(XImage)));
    if (image == nullptr) {
      Msg_Append("msg.svgax.allocImage", "Failed to allocate SVGA image structure.\n");
      return false;
    }
    image->width = (int)maxW;
    image->height = (int)maxH;
    image->format = ZPixmap;
    image->byte_order = LSBFirst;
    image->bitmap_unit = b->scanlinePad;
    image->bitmap_bit_order = LSBFirst;
    image->bitmap_pad = b->scanlinePad;
    image->depth = (int)Reg(s, SVGA_REG_DEPTH);
    image->bytes_per_line = (int)bpl;
    image->bits_per_pixel = (int)Reg(s, SVGA_REG_BITS_PER_PIXEL);
    // bytes_per_line is an int, so a length that did not fit it is refused before the header is
    // used. XInitImage checks the fields and installs the image's functions, without which
    // XPutImage cannot work with it.
    if (bpl > INT32_MAX || !XInitImage(image)) {
      free(image);
      Msg_Append("msg.svgax.initImage", "Failed to initialize SVGA image structure.\n");
      return false;
    }
    b->image = image;
    b->imageByXlib = false;
    ok = true;
  }
  // Tells SVGAXResizeWindow to place the guest picture anew in the new layout.
  if (ok) Store(s->imageRemade, (uint8_t)1);
  return ok;
}

// Chooses the layout by fullScreenAvailable, so SVGAX_SetDGAGeometry must have settled that flag
// before. After a failure imagesDestroyed keeps its value: following SVGAXFreeImages it stays true
// and updates are dropped.
bool SVGAXMakeImages(SVGAState *s, SVGAXBackend *b) {
  bool ok = Load(s->fullScreenAvailable) ? SVGAXInitFixedImage(s, b) : SVGAXInitFlexibleImage(s, b);
  if (ok) b->imagesDestroyed = false;
  return ok;
}

// --- Putting ---

void SVGAXPutImage(SVGAState *s, SVGAXBackend *b, int64_t x, int64_t y, int64_t w, int64_t h) {
  // The caller passes a rectangle already clipped to the window with w and h of at least 1;
  // SVGAX_Update does so. x and y are window coordinates, to which the origin is added to find the
  // source.
  if (b->imagesDestroyed) {
    Log_Message("SVGAX update called after image destroyed.\n");
    return;
  }
  // The origin is shared memory: a source outside the images is not put.
  const int64_t sx = x + Load(s->originX), sy = y + Load(s->originY);
  if (sx < 0 || sy < 0) return;
  // A rectangle may span segments and is put in one piece per segment. With 6552 lines per
  // segment, sy = 6550 and h = 4, the first put takes two rows from row 6550 and the second takes
  // two from row 0 of the next image. Rows beyond the last segment are left out.
  if (b->segmentCount > 0) {
    int64_t row = sy, done = 0;
    int64_t segFirst = 0;
    for (int i = 0; i < b->segmentCount && done < h; i++) {
      const SVGAXSegment &seg = b->segments[i];
      const int64_t segEnd = segFirst + seg.lines;
      if (row < segEnd) {
        const int64_t n = std::min<int64_t>(h - done, segEnd - row);
        if (sx + w > seg.image->width) return;
        XShmPutImage(b->display, b->window, b->gc, seg.image, (int)sx, (int)(row - segFirst),
                     (int)x, (int)(y + done), (unsigned)w, (unsigned)n, False);
        b->counters.puts++;
        row += n;
        done += n;
      }
      segFirst = segEnd;
    }
    // XShmPutImage returns before the server has read the segment, so the flag notes that puts may
    // be outstanding. XPutImage below copies its pixels into the request, and that path leaves the
    // flag alone.
    Store(s->drawnSinceSync, (uint8_t)1);
    return;
  }
  SVGAUIModule *m = SVGAUI_Module();
  XImage *image = b->image;
  if (image == nullptr || m->fb == nullptr) return;
  // Every byte Xlib reads for the rectangle lies in the frame buffer (rows rounded up
  // to 32 bits, as the request carries them).
  const int64_t bypp = image->bits_per_pixel / 8;
  const int64_t bpl = image->bytes_per_line;
  if (sx + w > image->width || sy + h > image->height) return;
  const uint64_t start = Load(s->fullScreenAvailable) ? FullScreenOffset() : 0;
  // The end of the last byte read, from the buffer's start. For 768 rows of 4096 bytes, 1024
  // pixels wide at 4 bytes and start 0, it is 767 * 4096 + 4096 = 3145728, which just fits a
  // buffer of that size.
  const uint64_t last = start + (uint64_t)(sy + h - 1) * bpl + RoundUp((uint64_t)(sx + w) * bypp, 4);
  if (last > m->fbSize) return;
  image->data = static_cast<char *>(m->fb) + start;
  XPutImage(b->display, b->window, b->gc, image, (int)sx, (int)sy, (int)x, (int)y, (unsigned)w,
            (unsigned)h);
  // The pointer is only lent for the one call. Left in place, it could be freed with the image or
  // outlive the front end's mapping.
  image->data = nullptr;
  b->counters.puts++;
}

// --- Slots ---

bool SVGAXInit(void) {
  // Only examines the display and its visual and allocates nothing; SVGAXPowerOn builds the window
  // and images. Each refusal appends its own message for the user.
  const XInfo *x = XInfo_Get();
  if (x->display == nullptr) {
    Msg_Append("msg.svgax.noDisplay", "The SVGA screen has no X display.\n");
    return false;
  }
  const XVisualInfo &v = x->visual;
  int32_t bpp, pad;
  SVGAXPixelFormat(x->display, v.depth, &bpp, &pad);
  if (bpp > 32) {
    Msg_Append("msg.svgax.bppTooLarge",
               "Your X display is %d bits per pixel; it must be no more than %d.\n", bpp, 32);
    return false;
  }
  // Pixels are handled as whole bytes throughout. 0 means that the server lists no format for the
  // visual's depth.
  if (bpp % 8 != 0 || bpp == 0) {
    Msg_Append("msg.svgax.bppNotX8", "Your X display is %d bit%s per pixel; it must be a multiple of 8.\n",
               bpp, bpp == 1 ? "" : "s");
    return false;
  }
  // The palette is loaded for at most 8 bits of depth, 256 colours. The shift in the message is
  // capped at 30 so that a greater depth cannot overflow the int.
  if (v.c_class == PseudoColor && v.depth > 8) {
    Msg_Append("msg.svgax.pseudocolorTooDeep",
               "Your X display depth in pseudocolor is %d bits (%d colors); it must be no more "
               "than %d bits (%d colors).\n",
               v.depth, 1 << std::min(v.depth, 30), 8, 256);
    return false;
  }
  if (v.c_class == PseudoColor && v.bits_per_rgb > 16) {
    Msg_Append("msg.svgax.pseudocolorRGBTooLarge",
               "Your X display RGB component size in pseudocolor is %d bits; it must be no more "
               "than %d bits.\n",
               v.bits_per_rgb, 16);
    return false;
  }
  if (v.c_class != TrueColor && v.c_class != PseudoColor) {
    Msg_Append("msg.svgax.unsupportedVisual",
               "Only true-color and pseudocolor X server visuals are supported.\n");
    return false;
  }
  return true;
}

// Empty because SVGAXInit leaves nothing to release, but present because slots 0 to 18 must be
// filled.
void SVGAXExit(void) {}

uint32_t SVGAXEstimateFBSize(void) {
  // Nothing in this program asks; an answer of 0 says "no estimate" instead of ending.
  Log_Warning("SVGAX EstimateFBSize is not available\n");
  return 0;
}

// The images only borrow andData and xorData. Their data pointers are cleared first, or
// XDestroyImage would free the buffers and the free calls below would do it again.
void SVGAXFreeCursorImages(SVGAXBackend *b) {
  for (XImage **image : {&b->andImage, &b->xorImage}) {
    if (*image != nullptr) {
      (*image)->data = nullptr;
      XDestroyImage(*image);
      *image = nullptr;
    }
  }
  free(b->andData);
  free(b->xorData);
  b->andData = b->xorData = nullptr;
  // Must go to 0 with the buffers; otherwise SVGAXCursorMask would take a null buffer for one that
  // is large enough.
  b->andCapacity = b->xorCapacity = 0;
}

// Also used to unwind a power-on that failed partway and to clear an earlier one, so every
// resource is tested before it is released. It works without a record too, clearing just the
// module's fields.
void SVGAXPowerOff(SVGAState *s) {
  SVGAXBackend *b = backend;
  SVGAUIModule *m = SVGAUI_Module();
  if (m->shmPath != nullptr) {
    // With backendOwnsFB set the key file is left on disk; the path string is freed in both cases.
    if (!Load(s->backendOwnsFB)) File_Unlink(m->shmPath);
    free(m->shmPath);
    m->shmPath = nullptr;
  }
  m->fullScreenFB = nullptr;
  m->fullScreenFBSize = 0;
  if (b == nullptr) return;
  if (b->display != nullptr) {
    if (b->colormap != None) XFreeColormap(b->display, b->colormap);
    if (b->gc != nullptr) XFreeGC(b->display, b->gc);
    SVGAXFreeGCCache(b);
    SVGAXFreeCursorImages(b);
    if (b->andGC != nullptr) XFreeGC(b->display, b->andGC);
    if (b->xorGC != nullptr) XFreeGC(b->display, b->xorGC);
    // Images, graphics contexts and the colormap go before the window. The XSync after them makes
    // the server carry out the requests before the record is freed.
    SVGAXFreeImages(b);
    if (b->window != None) XDestroyWindow(b->display, b->window);
    XSync(b->display, False);
  }
  free(b);
  backend = nullptr;
}

// The address where a newer X server can be had.
constexpr int kUrlXFree86 = 19;

// Tells the user why full screen is missing or slow. It changes no state and says nothing for a
// remote server.
void SVGAXHints(SVGAState *s) {
  const XInfo *x = XInfo_Get();
  if (!x->isLocal) return;
  if (Load(s->fullScreenAvailable)) {
    if (x->backend == XINFO_BACKEND_XIG) return;
    char *url = Url_Get(kUrlXFree86, false);
    // Url_Get may return null, which must not reach a %s. The string belongs to this function and
    // is freed once the hint has been given.
    const char *address = url != nullptr ? url : "";
    // Version 1.0 gets the hint; 1.1 and 2.0 pass.
    if (x->dgaMajor < 1 || (x->dgaMajor == 1 && x->dgaMinor < 1)) {
      Msg_Hint(true, "hint.svgax.dgaNot11", MSG_HINT_OK,
               "Your X server supports XFree86 DGA version %d.%d.  DGA version 1.1 or later is "
               "currently required for accelerated graphics in full-screen SVGA mode.\n\nYou may "
               "be able to download an updated XFree86 server at \"%s\".\n",
               x->dgaMajor, x->dgaMinor, address);
    } else if (!x->accelAvailable) {
      Msg_Hint(true, "hint.svgax.dgaNoAccel", MSG_HINT_OK,
               "Your X server does not support XFree86 DGA accelerated graphics on your display "
               "hardware.  Full-screen SVGA mode will not have acceleration.\n\nYou may be able to "
               "download an updated XFree86 server at \"%s\".\n",
               address);
    }
    free(url);
    return;
  }
  const char *vendor = ServerVendor(x->display);
  // A detected full-screen back end counts like an XFree86 vendor string: the server is then of
  // the right kind, and the hint blames DGA instead of the server.
  if ((vendor != nullptr && strstr(vendor, "XFree86") != nullptr) || x->backend != XINFO_BACKEND_NONE) {
    Msg_Hint(true, "hint.svgax.noDGAisXFree86", MSG_HINT_OK,
             "The virtual machine will not be able to run in full-screen SVGA mode, because your "
             "X server does not support the XFree86 DGA extension for direct-to-frame-buffer "
             "graphics, or because DGA is supported but the virtual machine cannot use it.");
  } else {
    Msg_Hint(true, "hint.svgax.noDGAnotXFree86", MSG_HINT_OK,
             "The virtual machine will not be able to run in full-screen SVGA mode, because your "
             "X server is not an XFree86 server and does not support the XFree86 DGA extension "
             "for direct-to-frame-buffer graphics.");
  }
}

bool SVGAXPowerOn(SVGAState *s) {
  SVGAXPowerOff(s);  // a second power-on replaces the first one's record
  const XInfo *x = XInfo_Get();
  if (x->display == nullptr) return false;
  backend = static_cast<SVGAXBackend *>(calloc(1, sizeof(SVGAXBackend)));
  if (backend == nullptr) {
    Msg_Append("msg.svgax.noMem", "Cannot allocate memory for SVGA X interface.\n");
    return false;
  }
  SVGAXBackend *b = backend;
  // calloc leaves 0, a valid segment id that the cleanup would try to remove; -1 marks the entry
  // as empty.
  for (SVGAXSegment &seg : b->segments) seg.shmid = -1;
  b->display = x->display;
  b->depth = x->visual.depth;
  SVGAXPixelFormat(b->display, b->depth, &b->bitsPerPixel, &b->scanlinePad);
  SetReg(s, SVGA_REG_DEPTH, (uint32_t)b->depth);
  SetReg(s, SVGA_REG_BITS_PER_PIXEL, (uint32_t)b->bitsPerPixel);
  b->pseudo = x->visual.c_class == PseudoColor;
  if (b->pseudo) {
    // In pseudocolor the masks give the width of a palette component: 8 bits per component make (1
    // << 8) - 1 = 255. The clamp keeps the shift within range.
    const uint32_t m = (1u << std::clamp(x->visual.bits_per_rgb, 1, 16)) - 1;
    SetReg(s, SVGA_REG_PSEUDOCOLOR, 1);
    SetReg(s, SVGA_REG_RED_MASK, m);
    SetReg(s, SVGA_REG_GREEN_MASK, m);
    SetReg(s, SVGA_REG_BLUE_MASK, m);
    // X takes colour components of 16 bits, hence the target mask 0xFFFF; SVGAXUpdateColormap uses
    // this scale.
    SVGAX_MakeColorScale(&b->scale, std::clamp(x->visual.bits_per_rgb, 1, 16), 0xFFFF);
  } else {
    SetReg(s, SVGA_REG_PSEUDOCOLOR, 0);
    SetReg(s, SVGA_REG_RED_MASK, (uint32_t)x->visual.red_mask);
    SetReg(s, SVGA_REG_GREEN_MASK, (uint32_t)x->visual.green_mask);
    SetReg(s, SVGA_REG_BLUE_MASK, (uint32_t)x->visual.blue_mask);
  }
  // Must precede SVGAXMakeImages, which picks the image layout by fullScreenAvailable. A refusal
  // costs full screen but not the power-on; the warning is posted only if a reason was appended.
  if (!SVGAX_SetDGAGeometry(s, true)) {
    Store(s->fullScreenAvailable, (uint8_t)0);
    if (Msg_Present()) {
      Msg_Post(MSG_WARNING, "msg.svgax.dgaPowerOnFailed", "Full-screen SVGA will not be available.\n");
    }
  }

  SVGAUIModule *m = SVGAUI_Module();
  free(m->shmPath);
  m->shmPath = nullptr;
  int fd = File_MakeTemp("shm", &m->shmPath);
  if (fd < 0) {
    Log_Message("SVGAX_PowerOn: File_MakeTemp failed.\n");
    SVGAXPowerOff(s);
    return false;
  }
  // Only the file's name is needed, as the source of the ftok keys.
  close(fd);
  Store(s->shmPath, 0u);
  Log_Message("SVGA power on FB offset %d\n", (int)Reg(s, SVGA_REG_FB_OFFSET));
  uint32_t maxW, maxH;
  // The maximum size is read after the images are made, because SVGAXInitFlexibleImage may have
  // lowered the height, and the window is created with the result.
  if (!SVGAXMakeImages(s, b) || !HostSize(s, &maxW, &maxH)) {
    SVGAXPowerOff(s);
    return false;
  }
  const int screen = x->screen;
  // The window is created at the largest size but stays unmapped until SVGAX_MapWindow;
  // SVGAXResizeWindow brings it to the guest's size.
  b->window = XCreateSimpleWindow(b->display, x->parent, 0, 0, maxW, maxH, 0,
                                  BlackPixel(b->display, screen), BlackPixel(b->display, screen));
  XSelectInput(b->display, b->window, ExposureMask);
  if (b->pseudo) {
    // AllocAll makes every cell writable by this client, which XStoreColors needs to load the
    // guest's palette.
    b->colormap = XCreateColormap(b->display, RootWindow(b->display, screen), x->visual.visual,
                                  AllocAll);
    XSetWindowColormap(b->display, b->window, b->colormap);
  }
  b->gc = XCreateGC(b->display, b->window, 0, nullptr);
  XGCValues values = {};
  // These two contexts draw the cursor in SVGAXDisplayCursorBypass: the AND mask through the
  // first, the XOR mask through the second.
  values.function = GXand;
  b->andGC = XCreateGC(b->display, b->window, GCFunction, &values);
  values.function = GXxor;
  b->xorGC = XCreateGC(b->display, b->window, GCFunction, &values);
  SVGAXHints(s);
  // Without shared segments the key file has no further use. With them it must stay, because a
  // geometry change builds new segments and calls ftok on it again.
  if (b->sharedFB == nullptr && m->shmPath != nullptr) {
    File_Unlink(m->shmPath);
    free(m->shmPath);
    m->shmPath = nullptr;
  }
  return true;
}

bool SVGAXChangeFBGeometry(SVGAState *s, uint32_t width, uint32_t height, uint32_t size,
                           uint32_t bytesPerLine) {
  SVGAXBackend *b = backend;
  const int32_t bypp = BytesPerPixel(s);
  if (bypp == 0) {
    Log_Warning("SVGAX invalid bits per pixel (%d).\n", (int)Reg(s, SVGA_REG_BITS_PER_PIXEL));
    return false;
  }
  if (b == nullptr) return false;
  if (Load(s->fullScreenAvailable) && !Load(s->fullScreenDisabled)) {
    // The frame buffer is laid out as the video memory: only its own geometry fits.
    if (width != Reg(s, SVGA_REG_MAX_WIDTH) || height != Reg(s, SVGA_REG_MAX_HEIGHT) ||
        bytesPerLine != Reg(s, SVGA_REG_BYTES_PER_LINE)) {
      return false;
    }
    // Multiplied in 64 bits: two 32-bit values could wrap to a small product and pass.
    if ((uint64_t)size < (uint64_t)height * bytesPerLine) {
      Log_Warning("SVGAX change geometry impossible, current size (%d) < size needed (%d).\n", (int)size,
                  (int)std::min<uint64_t>((uint64_t)height * bytesPerLine, INT32_MAX));
      return false;
    }
    if ((uint64_t)bytesPerLine < (uint64_t)width * bypp) {
      Log_Warning("SVGAX change geometry impossible, line size (%d) < width * pixel size (%d).\n",
                  (int)bytesPerLine, (int)((uint64_t)width * bypp));
      return false;
    }
    // The geometry equals the current one, so nothing needs rebuilding.
    return true;
  }
  // The registered maximum is a ceiling: the buffer can be laid out anew within it but not grown.
  if (size > Reg(s, SVGA_REG_FB_MAX_SIZE)) {
    Log_Warning("SVGAX attempt to increase frame buffer max size\nfrom %d to %d.\n",
                (int)Reg(s, SVGA_REG_FB_MAX_SIZE), (int)size);
    return false;
  }
  if ((uint64_t)bytesPerLine < (uint64_t)width * bypp) {
    Log_Warning("SVGAX change geometry impossible, line size (%d) < width * pixel size (%d).\n",
                (int)Reg(s, SVGA_REG_BYTES_PER_LINE), (int)((uint64_t)width * bypp));
    return false;
  }
  // Comes before the old images are released, so that a refusal leaves them in use.
  if (!SVGAUI_SetPhysFBGeometry(s, width, height, bytesPerLine, 0, 0, false)) {
    Log_Warning("SVGAX set physical frame buffer geometry returned FALSE\n");
    return false;
  }
  // The old segments must be gone first, since the new ones use the same keys and IPC_EXCL refuses
  // a key still in use. If the rebuild fails, the back end has no images and updates are dropped.
  SVGAXFreeImages(b);
  if (!SVGAXMakeImages(s, b)) {
    Log_Warning("SVGAX failed to reinitialize image after geometry change\n");
    return false;
  }
  Store(s->imageRemade, (uint8_t)1);
  return true;
}

// Fixed answers for slots with nothing to do: true for noOp, false for the two offscreen slots,
// which this back end does not offer but must fill.
bool SVGAXTrue(SVGAState *) { return true; }
bool SVGAXFalse(SVGAState *) { return false; }

void SVGAXUnmapMemory(SVGAState *) {
  if (backend != nullptr) SVGAXFreeImages(backend);
}

// The window values are fixed. Full screen gets its values only with DGA, version 1.1 or later,
// acceleration and a usable frame buffer; if one is lacking both fields become 0.
void SVGAXGetCapabilities(SVGAState *s) {
  Store(s->capsWindow, 0x6bu);
  Store(s->ropsWindow, 0x1fffeu);
  const XInfo *x = XInfo_Get();
  const bool dga11 = x->backend == XINFO_BACKEND_DGA1 || x->backend == XINFO_BACKEND_DGA2;
  const bool version = x->dgaMajor > 1 || (x->dgaMajor == 1 && x->dgaMinor >= 1);
  const bool accel = dga11 && version && x->accelAvailable && x->fullScreenAvailable;
  Store(s->capsFullScreen, accel ? 3u : 0u);
  Store(s->ropsFullScreen, accel ? 0x1fffeu : 0u);
}

// withWindow reads the record without a test, so callers must have checked `backend` before.
// Without a user-interface thread the message is dropped.
void SVGAXSendToUI(int id, bool withWindow) {
  IPCThread *ui = MKS_GetUIThread();
  if (ui == nullptr) return;
  if (withWindow) {
    QELfer_Send(id, ui, (int32_t)backend->window);
  } else {
    QELfer_Send(id, ui);
  }
}

void SVGAXResizeWindow(SVGAState *s) {
  SVGAXBackend *b = backend;
  if (b == nullptr) return;
  // The guest's size is limited to the host frame buffer, so the window never asks for more than
  // the images hold.
  const uint32_t w = std::min(Reg(s, SVGA_REG_WIDTH), Reg(s, SVGA_REG_MAX_WIDTH));
  const uint32_t h = std::min(Reg(s, SVGA_REG_HEIGHT), Reg(s, SVGA_REG_MAX_HEIGHT));
  if (w >= 1 && h >= 1 && w <= SVGA_MAX_DIMENSION && h <= SVGA_MAX_DIMENSION) {
    XResizeWindow(b->display, b->window, w, h);
    // The server has handled the new size before the user interface hears of it.
    XSync(b->display, False);
    SVGAXSendToUI(kMsgResizeVmWindow, true);
  }
  XInfo_SwitchResolution((int32_t)w, (int32_t)h, Load(s->originX), Load(s->originY),
                         Load(s->dgaActive) != 0);
  // Follows the resolution switch on purpose: a mode change can move the video memory, whose
  // geometry is then recorded again. False leaves the maximum size as it is.
  SVGAX_SetDGAGeometry(s, false);
  // New images may have another size or offset, so the old origin no longer fits. The guest is
  // centred in the video memory when full screen is usable, otherwise in the host frame buffer.
  if (Load(s->imageRemade)) {
    int16_t ox = 0, oy = 0;
    const XInfo *x = XInfo_Get();
    if (Load(s->fullScreenAvailable) && !Load(s->fullScreenDisabled) && x->fb.width > 0 &&
        x->fb.height > 0) {
      SVGAUI_CenterGuest(s, (uint32_t)x->fb.width, (uint32_t)x->fb.height, (uint32_t)FullScreenOffset(),
                         x->fb.mapped, x->fb.size, &ox, &oy);
    } else {
      SVGAUI_CenterGuest(s, Reg(s, SVGA_REG_MAX_WIDTH), Reg(s, SVGA_REG_MAX_HEIGHT), 0, nullptr, 0, &ox, &oy);
    }
    Store(s->originX, ox);
    Store(s->originY, oy);
  }
  SVGAXSendToUI(kMsgNotifyResize, false);
}

// Loads the guest's palette into the private colormap; with a true-colour visual there is none and
// nothing happens.
void SVGAXUpdateColormap(SVGAState *s) {
  SVGAXBackend *b = backend;
  if (b == nullptr || !b->pseudo || b->colormap == None) return;
  const uint32_t depth = std::min<uint32_t>(Reg(s, SVGA_REG_DEPTH), 8);
  // Bounded by both the guest's depth and the visual's colormap: depth 8 with 256 cells gives 256
  // entries, depth 4 gives 16.
  const uint32_t n = std::min<uint32_t>(1u << depth, (uint32_t)XInfo_Get()->visual.colormap_size);
  XColor colors[SVGA_PALETTE_ENTRIES];
  for (uint32_t i = 0; i < n; i++) {
    const SVGAPaletteEntry &p = s->palette[i];
    colors[i].pixel = i;
    colors[i].red = (unsigned short)SVGAX_ScaleColor(&b->scale, Load(p.red));
    colors[i].green = (unsigned short)SVGAX_ScaleColor(&b->scale, Load(p.green));
    colors[i].blue = (unsigned short)SVGAX_ScaleColor(&b->scale, Load(p.blue));
    colors[i].flags = DoRed | DoGreen | DoBlue;
  }
  const XInfo *x = XInfo_Get();
  // In full screen this back end takes colours through its own call, in addition to the X colormap
  // stored below.
  if (Load(s->dgaActive) && x->backend == XINFO_BACKEND_XIG) {
    XiGColor xig[SVGA_PALETTE_ENTRIES];
    for (uint32_t i = 0; i < n; i++) xig[i] = {colors[i].red, colors[i].green, colors[i].blue};
    XFS_Ops()->xigStoreColors(b->display, x->screen, 0, xig, n);
    XSync(b->display, False);
  }
  XStoreColors(b->display, b->colormap, colors, (int)n);
  // The core installs it: through DGA in full screen, through the console's shell in a window.
  MKSX_InstallColormap(b->colormap, true);
}

// Sends the queued requests without waiting for them; SVGAXSyncFB is the one that waits.
void SVGAXFlush(SVGAState *) {
  if (backend != nullptr) XFlush(backend->display);
}

void SVGAXSyncFB(SVGAState *s) {
  if (backend == nullptr) return;
  const XInfo *x = XInfo_Get();
  // When drawing goes straight through DGA 2, the wait must go through that extension as well;
  // otherwise an X round trip is enough.
  if (Load(s->dgaActive) && x->backend == XINFO_BACKEND_DGA2 && x->directGraphics) {
    XFS_Ops()->dga2Sync(backend->display, x->screen);
  } else {
    XSync(backend->display, False);
  }
}

// The requested size is ignored, since the images are built with one line length, the register's.
uint32_t SVGAXGetBytesPerLine(SVGAState *s, int32_t, int32_t) {
  return Reg(s, SVGA_REG_BYTES_PER_LINE);
}

void SVGAXGetFBGeometry(SVGAState *, int32_t, int32_t, int32_t *w, int32_t *h, int32_t *offset) {
  // Without a full-screen frame buffer: none of its size.
  const XInfo *x = XInfo_Get();
  const bool fs = x->fullScreenAvailable;
  *w = fs ? x->fb.width : 0;
  *h = fs ? x->fb.height : 0;
  *offset = (int32_t)std::min<uint64_t>(FullScreenOffset(), INT32_MAX);
}

// One cursor mask at the screen's format: its image, reusing the data buffer when large
// enough. Depth 1 is expanded (1 bits all ones), screen depth copied.
bool SVGAXCursorMask(SVGAXBackend *b, XImage **image, uint8_t **data, uint64_t *capacity,
                     int32_t width, int32_t height, const uint32_t *mask, int32_t depth) {
  // Rows are padded to 32-bit words: 10 pixels at 24 bits are 240 bits, (240 + 31) >> 5 = 8 words,
  // so 32 bytes. The caller must have checked width and height.
  const uint64_t bpl = (((uint64_t)width * b->bitsPerPixel + 31) >> 5) * 4;
  const uint64_t bytes = bpl * height;
  // The old image points into the buffer, which realloc may move, so it is dropped first.
  if (*image != nullptr) {
    (*image)->data = nullptr;
    XDestroyImage(*image);
    *image = nullptr;
  }
  if (bytes > *capacity) {
    uint8_t *grown = static_cast<uint8_t *>(realloc(*data, bytes));
    // A failed realloc leaves the old buffer valid and still recorded, so SVGAXFreeCursorImages
    // can free it.
    if (grown == nullptr) return false;
    *data = grown;
    *capacity = bytes;
  }
  // The buffer may hold an earlier cursor. If the mask is null or of a depth handled by neither
  // branch, the result is all zeros.
  memset(*data, 0, bytes);
  if (mask != nullptr && depth == 1) {
    const uint32_t rowBytes = (uint32_t)((((uint64_t)width + 31) >> 5) * 4);
    Raster_ExpandBitmap(mask, rowBytes, *data, (uint32_t)bpl, b->bitsPerPixel / 8, (uint32_t)width,
                        (uint32_t)height, 0xFFFFFFFFu, 0);
  } else if (mask != nullptr && depth == b->bitsPerPixel) {
    // A straight copy works because the mask's rows follow the same 32-bit padding as the image's.
    memcpy(*data, mask, bytes);
  }
  *image = XCreateImage(b->display, XInfo_Get()->visual.visual, (unsigned)b->depth, ZPixmap, 0,
                        reinterpret_cast<char *>(*data), (unsigned)width, (unsigned)height, 32,
                        (int)bpl);
  if (*image == nullptr) return false;
  (*image)->byte_order = LSBFirst;
  return true;
}

// Keeps one cursor, so a new definition replaces the last whatever its id; id and hot spot are not
// used here.
void SVGAXDefineCursor(SVGAState *, uint32_t, int32_t, int32_t, int32_t width, int32_t height,
                       const uint32_t *andMask, int32_t andDepth, const uint32_t *xorMask,
                       int32_t xorDepth) {
  SVGAXBackend *b = backend;
  if (b == nullptr || b->bitsPerPixel == 0) return;
  // Bounds the size before buffer lengths are computed from it.
  if (!SVGAEmulate_SizeAllowed((uint32_t)width, (uint32_t)height, (uint32_t)b->bitsPerPixel)) {
    Log_Warning("SVGAX cursor of %d x %d refused\n", width, height);
    return;
  }
  if (!SVGAXCursorMask(b, &b->andImage, &b->andData, &b->andCapacity, width, height, andMask,
                       andDepth) ||
      !SVGAXCursorMask(b, &b->xorImage, &b->xorData, &b->xorCapacity, width, height, xorMask,
                       xorDepth)) {
    Log_Warning("SVGAX cursor images of %d x %d not made\n", width, height);
    // Both masks are dropped even if only one failed: SVGAXDisplayCursorBypass needs the pair and
    // draws nothing without it.
    SVGAXFreeCursorImages(b);
  }
}

void SVGAXDisplayCursorBypass(SVGAState *, int32_t x, int32_t y, int32_t w, int32_t h,
                              int32_t imageX, int32_t imageY) {
  SVGAXBackend *b = backend;
  if (b == nullptr || b->andImage == nullptr || b->xorImage == nullptr || w < 1 || h < 1) return;
  // The sums are taken in 64 bits so that a large offset cannot wrap past the test. Testing one
  // image is enough, since both are made with the same size.
  if (imageX < 0 || imageY < 0 || (int64_t)imageX + w > b->andImage->width ||
      (int64_t)imageY + h > b->andImage->height || x < 0 || y < 0) {
    return;
  }
  // AND must come before XOR. Where the AND mask is all ones and XOR is 0 the screen stays; AND 0
  // clears the pixel and XOR then sets its colour; ones in both invert it.
  XPutImage(b->display, b->window, b->andGC, b->andImage, imageX, imageY, x, y, (unsigned)w,
            (unsigned)h);
  XPutImage(b->display, b->window, b->xorGC, b->xorImage, imageX, imageY, x, y, (unsigned)w,
            (unsigned)h);
}

}  // namespace

// A live, writable table: SVGAX_SetDGAGeometry replaces or empties slots 19, 20, 28 and 29
// according to the server. The registry holds its address, so the next power-on copies the changed
// slots.
SVGAOps svgaxOps = {
    SVGAXInit,              // 0
    SVGAXExit,              // 1
    SVGAXEstimateFBSize,    // 2
    SVGAXPowerOn,           // 3
    SVGAXChangeFBGeometry,  // 4
    SVGAXPowerOff,          // 5
    SVGAXTrue,              // 6
    SVGAXUnmapMemory,       // 7
    SVGAXGetCapabilities,   // 8
    SVGAXResizeWindow,      // 9
    SVGAXUpdateColormap,    // 10
    SVGAX_Update,           // 11
    SVGAXFlush,             // 12
    SVGAX_ProcessQueue,     // 13
    SVGAXSyncFB,            // 14
    SVGAXFalse,             // 15
    SVGAXFalse,             // 16
    SVGAXGetBytesPerLine,   // 17
    SVGAXGetFBGeometry,     // 18
    SVGAXRectFill,          // 19
    SVGAXRectCopy,          // 20
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 21-27: software
    SVGAXRectROPFill,       // 28
    SVGAXRectROPCopy,       // 29
    nullptr, nullptr, nullptr, nullptr,  // 30-33: software
    SVGAXDefineCursor,      // 34
    nullptr,                // 35: the software cursor
    SVGAXDisplayCursorBypass,  // 36
};

void SVGAX_Register(void) { SVGAOps_Register(SVGA_BACKEND_X, &svgaxOps); }

// Null while powered off, and the pointer is invalid after the next power-off or power-on, so
// callers must not keep it.
SVGAXBackend *SVGAXBackendGet(void) { return backend; }

// Builds a factor and shift that spread a component of `bits` bits over the run of ones in `mask`,
// so that its largest value fills the run. Invalid input keeps factor 1 and shift 0.
void SVGAX_MakeColorScale(SVGAXColorScale *scale, int32_t bits, uint32_t mask) {
  *scale = SVGAXColorScale{1, 0, mask};
  if (mask == 0 || bits < 1 || bits > 31) return;
  const int32_t low = __builtin_ctz(mask);
  int32_t w = 0;
  while (low + w < 32 && (mask >> (low + w)) & 1) w++;
  // The smallest multiple of `bits` that covers the run. For 8 bits into 0xFFFF, k is 16 and the
  // factor 65535 / 255 = 257, so 0x80 becomes 0x8080. For 6 bits, k is 18, the factor 4161 and the
  // shift 2: 63 * 4161 = 262143, and >> 2 gives 65535.
  const int32_t k = (w + bits - 1) / bits * bits;
  if (k >= 64) return;
  scale->multiplier = ((1ull << k) - 1) / ((1ull << bits) - 1);
  scale->shift = k - w - low;
  // A run lying high in the word needs a left shift, which is folded into the factor. For 8 bits
  // into 0xF800 the shift is 8 - 5 - 11 = -8, so the factor becomes 256; 0xFF gives 0xFF00, masked
  // to 0xF800.
  if (scale->shift < 0) {
    scale->multiplier <<= -scale->shift;
    scale->shift = 0;
  }
}

uint32_t SVGAX_ScaleColor(const SVGAXColorScale *scale, uint32_t component) {
  // The product is formed in 64 bits, as it can exceed 32 before the shift; the mask then removes
  // bits outside the target field.
  return (uint32_t)(((uint64_t)component * scale->multiplier) >> scale->shift) & scale->mask;
}

// Records the full-screen video memory in the shared state and fits the drawing slots to the
// server. False leaves fullScreenAvailable untouched; SVGAXPowerOn clears it itself.
bool SVGAX_SetDGAGeometry(SVGAState *s, bool setMaximum) {
  const XInfo *x = XInfo_Get();
  SVGAXBackend *b = backend;
  if (b == nullptr || x->backend == XINFO_BACKEND_NONE || !x->fullScreenAvailable || Load(s->fullScreenDisabled)) {
    return false;
  }
  const bool modes = x->backend == XINFO_BACKEND_XIG || x->backend == XINFO_BACKEND_DGA2;
  // A mode set may move the video memory: with modes it is taken again while drawn into.
  // What was recorded is this power-on's own: the shared fields may hold another's.
  if (!b->fullScreenRecorded || (modes && Load(s->dgaActive))) {
    if (x->fb.start % kPage != 0) {
      Msg_Append("msg.svgax.dgaBadFBStart",
                 "XFree86 DGA frame buffer (0x%08x) does not start on a page boundary.\n",
                 (unsigned)x->fb.start);
      return false;
    }
    // What the back end found is the X server's word: a geometry the 32-bit registers
    // cannot hold is not taken.
    if (x->fb.offset < 0 || x->fb.offset > INT32_MAX || x->fb.pitch <= 0 || x->fb.width <= 0 ||
        x->fb.height <= 0 || x->fb.size > UINT32_MAX || x->fb.start > UINT32_MAX) {
      Log_Warning("SVGAX full-screen frame buffer refused (%d x %d, pitch %d, offset %lld, size %llu)\n",
                  x->fb.width, x->fb.height, x->fb.pitch, (long long)x->fb.offset,
                  (unsigned long long)x->fb.size);
      return false;
    }
    Store(s->fbPhysAddress, (uint32_t)x->fb.start);
    Store(s->dgaFB, 0u);  // an address of this process: never shared
    Log_Message("SVGA set FB offset %d\n", (int)x->fb.offset);
    if (!SVGAUI_SetPhysFBGeometry(s, (uint32_t)x->fb.width, (uint32_t)x->fb.height, (uint32_t)x->fb.pitch,
                                  (uint32_t)x->fb.offset, (uint32_t)x->fb.size, setMaximum)) {
      return false;
    }
    // Set only once the geometry has been accepted, so that a refused one is tried again on the
    // next call.
    b->fullScreenRecorded = true;
  }
  SVGAUIModule *m = SVGAUI_Module();
  // Refreshed on every successful call, even if the geometry was recorded before. Without a
  // mapping the size is 0, so no access can pass a bound check against it.
  m->fullScreenFB = x->fb.mapped;
  m->fullScreenFBSize = x->fb.mapped != nullptr ? x->fb.size : 0;
  const SVGAXDrawSlots *slots = SVGAXDrawSlotsFor(x->backend);
  const bool accel = x->accelAvailable;
  // Without acceleration the slots are emptied, which tells the front end to do these operations
  // in software.
  svgaxOps.rectFill = accel ? slots->rectFill : nullptr;
  svgaxOps.rectCopy = accel ? slots->rectCopy : nullptr;
  svgaxOps.rectROPFill = accel ? slots->rectROPFill : nullptr;
  svgaxOps.rectROPCopy = accel ? slots->rectROPCopy : nullptr;
  // Comes last, when the geometry and slots are in place, because other functions choose the
  // full-screen layout by this flag.
  Store(s->fullScreenAvailable, (uint8_t)1);
  return true;
}

void SVGAX_MapWindow(SVGAState *, bool map) {
  SVGAXBackend *b = backend;
  if (b == nullptr) return;
  if (map) {
    XMapWindow(b->display, b->window);
    // The window is mapped at the server before the user interface is told to fit itself to it.
    XSync(b->display, False);
    SVGAXSendToUI(kMsgResizeVmWindow, true);
  } else {
    XUnmapWindow(b->display, b->window);
  }
}

// Clips the rectangle to the visible picture and puts it; x2 and y2 are exclusive. On an 800 x 600
// screen, (-10, 590) to (50, 620) becomes (0, 590) to (50, 600), a put of 50 x 10. It returns true
// even if nothing was put, so that the update does not stay pending.
bool SVGAX_Update(SVGAState *s, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  SVGAXBackend *b = backend;
  if (b == nullptr) return true;
  const int64_t w = std::min(Reg(s, SVGA_REG_WIDTH), Reg(s, SVGA_REG_MAX_WIDTH));
  const int64_t h = std::min(Reg(s, SVGA_REG_HEIGHT), Reg(s, SVGA_REG_MAX_HEIGHT));
  const int64_t cx2 = std::min<int64_t>(x2, w), cy2 = std::min<int64_t>(y2, h);
  const int64_t cx1 = std::max<int64_t>(x1, 0), cy1 = std::max<int64_t>(y1, 0);
  if (cx1 < cx2 && cy1 < cy2) SVGAXPutImage(s, b, cx1, cy1, cx2 - cx1, cy2 - cy1);
  return true;
}

// Takes effect the next time images are made; existing ones are not changed.
void SVGAX_SetNoShmSource(bool (*noShm)(void)) {
  noShmSource = noShm != nullptr ? noShm : SVGAXNoShmFromConfig;
}

Window SVGAX_Window(void) { return backend != nullptr ? backend->window : None; }
int32_t SVGAX_SharedSegments(void) { return backend != nullptr ? backend->segmentCount : 0; }

// While powered off it answers a block of zeros, so callers need no null test. The live counters
// belong to the record and vanish with it at power-off.
const SVGAXCounters *SVGAX_Counters(void) {
  static const SVGAXCounters none = {};
  return backend != nullptr ? &backend->counters : &none;
}
