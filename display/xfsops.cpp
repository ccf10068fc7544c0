// The real full-screen interfaces: the DGA and VidMode client libraries, our own client
// code for XiGFullScreen, XFree86-Misc and the two extra DGA requests, and /dev/mem.
#include "display/xfsops.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <X11/Xlibint.h>
#include <X11/extensions/Xxf86dga.h>
// The extension helpers of libXext are C without C++ guards.
extern "C" {
#include <X11/extensions/extutil.h>
}
#include <X11/extensions/xf86vmode.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/kurno.h"

namespace {

// Root rights around one call when the program has them to get (it runs set-user-id for
// full screen); back to the previous effective user right after.
struct XFSRootScope {
  // Must stay declared above switched: members are initialised in declaration order, and switched
  // reads this one.
  uid_t before = geteuid();
  // Stays false when the process already runs as root or seteuid refuses. The guarded call then
  // goes ahead with whatever rights the process has, and the destructor has nothing to undo.
  bool switched = before != 0 && seteuid(0) == 0;
  ~XFSRootScope() {
    if (switched && seteuid(before) != 0) _exit(127);  // keeping root would be worse
  }
};

// One extension record per display, created on first use, dropped when it closes.
struct XFSExtension {
  const char *name;
  // Null until XFSFind creates it; one table then serves all displays that use this extension.
  XExtensionInfo *info;
  XExtensionHooks hooks;
};

int XFSCloseXiG(Display *d, XExtCodes *);
int XFSCloseMisc(Display *d, XExtCodes *);
int XFSCloseDGA(Display *d, XExtCodes *);

XFSExtension xigExtension = {"XiGFullScreen", nullptr, {}};
XFSExtension miscExtension = {"XFree86-Misc", nullptr, {}};
XFSExtension dgaExtension = {"XFree86-DGA", nullptr, {}};

// Xlib hands a close hook only the display and the codes, so each extension needs its own function
// to name its record. Removing the entry keeps a later Display at the same address from finding
// the opcode of a closed connection.
int XFSCloseXiG(Display *d, XExtCodes *) { return XextRemoveDisplay(xigExtension.info, d); }
int XFSCloseMisc(Display *d, XExtCodes *) { return XextRemoveDisplay(miscExtension.info, d); }
int XFSCloseDGA(Display *d, XExtCodes *) { return XextRemoveDisplay(dgaExtension.info, d); }

// Looks the display up in the extension's table and adds it on first use. libXext adds an entry
// even when the server lacks the extension, with codes left null, so a missing extension is
// remembered and the server is not asked again for that display.
XExtDisplayInfo *XFSFind(XFSExtension *ext, int (*closeHook)(Display *, XExtCodes *), Display *d) {
  if (ext->info == nullptr) {
    ext->info = XextCreateExtension();
    if (ext->info == nullptr) return nullptr;
    // Set before the first XextAddDisplay, which registers the hook with the display. The other
    // hooks stay null from the initialiser.
    ext->hooks.close_display = closeHook;
  }
  XExtDisplayInfo *info = XextFindDisplay(ext->info, d);
  // The 0 says that we handle no events of the extension; the null is the private data, which we
  // do not use.
  if (info == nullptr) info = XextAddDisplay(ext->info, d, ext->name, &ext->hooks, 0, nullptr);
  return info;
}

// The major opcode, or -1 (after XMissingExtension) when the server lacks the extension.
int XFSMajor(XFSExtension *ext, int (*closeHook)(Display *, XExtCodes *), Display *d, bool report) {
  XExtDisplayInfo *info = XFSFind(ext, closeHook, d);
  if (info == nullptr || info->codes == nullptr) {
    // XMissingExtension goes through Xlib's extension error handler, which prints a message by
    // default. Probes pass report as false so that a server without the extension stays quiet.
    if (report) XMissingExtension(d, ext->name);
    // Extension opcodes lie between 128 and 255, so -1 cannot be mistaken for one, and the
    // callers' casts to uint8_t lose nothing once they have ruled out a negative value.
    return -1;
  }
  return info->codes->major_opcode;
}

// Requests up to this size go into Xlib's buffer whole; a longer one (a store-colours
// request may reach 64 KB, more than the buffer) puts its fixed part there and sends the
// rest after it.
constexpr size_t kWholeRequest = 256;
// Equals the part of a store-colours request before its colour records: the 4-byte header, then
// screen, first and count.
constexpr size_t kFixedPart = 16;

// Puts our encoded request into Xlib's buffer; the display must be locked.
bool XFSPut(Display *d, const std::vector<uint8_t> &request) {
  // A store-colours request takes 16 + 8 * count bytes: 30 colours make 256 and go in whole, while
  // 31 make 264, of which 16 go into the slot and 248 follow through Data.
  const size_t head = request.size() <= kWholeRequest ? request.size() : kFixedPart;
  // Reserves head bytes, flushing the buffer first if they do not fit, and counts the request in
  // the display's sequence numbers. The opcode and length it writes are overwritten by our own
  // bytes below.
  void *slot = _XGetRequest(d, request[0], head);
  if (slot == nullptr) return false;
  // Our bytes carry the whole request's length, which the fixed part alone does not.
  memcpy(slot, request.data(), head);
  if (head < request.size()) {
    // Has to follow the fixed part with nothing in between, since the server takes the next bytes
    // on the connection as the rest of this request.
    Data(d, reinterpret_cast<const char *>(request.data() + head), static_cast<long>(request.size() - head));
  }
  return true;
}

// Reads one reply with at most maxExtra bytes beyond its header; the display must be
// locked. A longer reply is read and dropped, so the connection stays in step.
bool XFSReadReply(Display *d, uint64_t maxExtra, std::vector<uint8_t> *reply) {
  xReply header;
  // With 0 extra words and discard off, _XReply reads just the header and leaves the rest on the
  // connection. Those bytes must be read or eaten before the display is unlocked, or Xlib would
  // take them for the next reply. On an X error it returns 0 and there is nothing more to read.
  if (!_XReply(d, &header, 0, xFalse)) return false;
  // The length field counts 4-byte words beyond the header: 3 means 12 bytes. The product is taken
  // in 64 bits so that a large length cannot wrap below the limit.
  const uint64_t extra = static_cast<uint64_t>(header.generic.length) * 4;
  if (extra > maxExtra) {
    _XEatDataWords(d, header.generic.length);
    return false;
  }
  // Header and data share one buffer, so the XFSWire decoders can use offsets counted from the
  // first byte of the reply.
  reply->resize(XFS_REPLY_HEADER + extra);
  memcpy(reply->data(), &header, XFS_REPLY_HEADER);
  if (extra > 0) _XRead(d, reinterpret_cast<char *>(reply->data() + XFS_REPLY_HEADER), static_cast<long>(extra));
  return true;
}

// One request, and its reply when one is wanted.
bool XFSCall(Display *d, const std::vector<uint8_t> &request, uint64_t maxExtra, std::vector<uint8_t> *reply) {
  // An encoder refuses bad arguments by returning an empty vector, as XFSWire_XiGStoreColors does.
  // XFSPut reads request[0], so the refusal has to be caught here.
  if (request.empty()) return false;
  LockDisplay(d);
  bool ok = XFSPut(d, request);
  // A null reply stands for a request that the server does not answer. True then means only that
  // the request was queued; an error for it arrives later through Xlib's error handler.
  if (ok && reply != nullptr) ok = XFSReadReply(d, maxExtra, reply);
  UnlockDisplay(d);
  Display *dpy = d;  // the name Xlib's synchronisation macro expects
  // Runs after the unlock. When the display is in synchronous mode it calls the function set for
  // that, which makes a round trip of its own.
  SyncHandle();
  return ok;
}

int XiGMajor(Display *d) { return XFSMajor(&xigExtension, XFSCloseXiG, d, true); }
// Silent, unlike XiGMajor, because the Misc version query doubles as the test for the extension.
// XiGFullScreen has a separate quiet probe, XiGFullScreenPresent.
int MiscMajor(Display *d) { return XFSMajor(&miscExtension, XFSCloseMisc, d, false); }

// The XiGFullScreen mapping keeps /dev/mem open for the life of the process.
int xigMemFd = -1;

bool RealMiscQueryVersion(Display *d, int32_t *major, int32_t *minor) {
  const int op = MiscMajor(d);
  std::vector<uint8_t> reply;
  // The && order matters: the opcode is cast only once it is known to be valid, and the reply is
  // decoded only if it came. The limit of 0 fits because both version numbers lie inside the reply
  // header.
  return op >= 0 && XFSCall(d, XFSWire_MiscQueryVersion(static_cast<uint8_t>(op)), 0, &reply) &&
         XFSWire_DecodeVersion(reply.data(), reply.size(), major, minor);
}

bool RealMiscGetMouse(Display *d, XFSMouseSettings *settings) {
  const int op = MiscMajor(d);
  std::vector<uint8_t> reply;
  // Room for the fixed fields beyond the header, the longest device name we accept, and 4 bytes
  // for padding the name to a whole word.
  constexpr uint64_t kMaxExtra = XFS_MISC_MOUSE_REPLY_FIXED - XFS_REPLY_HEADER + XFS_MISC_MAX_DEVICE_NAME + 4;
  return op >= 0 && XFSCall(d, XFSWire_MiscGetMouseSettings(static_cast<uint8_t>(op)), kMaxExtra, &reply) &&
         XFSWire_DecodeMouseSettings(reply.data(), reply.size(), settings);
}

bool RealMiscSetMouse(Display *d, const XFSMouseSettings *settings) {
  const int op = MiscMajor(d);
  if (op < 0) return false;
  // The request has no reply, so the true below says that the extension is there, not that the
  // server took the settings.
  XFSCall(d, XFSWire_MiscSetMouseSettings(static_cast<uint8_t>(op), settings), 0, nullptr);
  return true;
}

bool RealDGAQueryExtension(Display *d, int32_t *eventBase, int32_t *errorBase) {
  // The library writes through int pointers, so locals take the values, and the caller's variables
  // change only on success.
  int e = 0, b = 0;
  if (!XF86DGAQueryExtension(d, &e, &b)) return false;
  *eventBase = e;
  *errorBase = b;
  return true;
}

bool RealDGAQueryVersion(Display *d, int32_t *major, int32_t *minor) {
  int a = 0, b = 0;
  if (!XF86DGAQueryVersion(d, &a, &b)) return false;
  *major = a;
  *minor = b;
  return true;
}

bool RealDGA1QueryDirectVideo(Display *d, int screen, uint32_t *flags) {
  int f = 0;
  if (!XF86DGAQueryDirectVideo(d, screen, &f)) return false;
  *flags = static_cast<uint32_t>(f);
  return true;
}

bool RealDGA1GetVideo(Display *d, int screen, uint32_t *base, int32_t *width, int32_t *bank, int32_t *ramKB) {
  unsigned int b = 0;
  int w = 0, k = 0, r = 0;
  if (!XF86DGAGetVideoLL(d, screen, &b, &w, &k, &r)) return false;
  *base = b;
  *width = w;
  *bank = k;
  *ramKB = r;
  return true;
}

bool RealDGA1DirectVideo(Display *d, int screen, uint32_t flags) {
  return XF86DGADirectVideo(d, screen, static_cast<int>(flags)) != 0;
}

bool RealDGA2QueryModes(Display *d, int screen, std::vector<XFSDGAMode> *modes) {
  modes->clear();
  int count = 0;
  XDGAMode *list = XDGAQueryModes(d, screen, &count);
  if (list == nullptr) return false;
  for (int i = 0; i < count; i++) {
    const XDGAMode &m = list[i];
    // Copied field by field in the order of XFSDGAMode, so nothing in the vector points into the
    // library's list, which is freed after the loop. The mode's name is not carried over.
    modes->push_back({m.num, static_cast<uint32_t>(m.flags), m.imageWidth, m.imageHeight, m.bytesPerScanline,
                      m.depth, m.bitsPerPixel, m.viewportWidth, m.viewportHeight});
  }
  XFree(list);
  return true;
}

// The device of the last mode set: its colormap is made from it.
XDGADevice *dga2Device;

XFSDGADevice RealDGA2SetMode(Display *d, int screen, int32_t number) {
  // The old record is freed even if the new mode then fails; the assignment on the next line
  // replaces the freed pointer in either case.
  if (dga2Device != nullptr) XFree(dga2Device);
  dga2Device = XDGASetMode(d, screen, number);
  if (dga2Device == nullptr) return {false, nullptr};
  return {true, reinterpret_cast<uint8_t *>(dga2Device->data)};
}

bool RealDGA2OpenFramebuffer(Display *d, int screen) {
  // Covers the whole library call, which opens and maps the frame buffer device. The return value
  // is worked out before the destructor gives the rights back.
  XFSRootScope root;
  return XDGAOpenFramebuffer(d, screen) != 0;
}

void RealDGA2CloseFramebuffer(Display *d, int screen) {
  XFSRootScope root;
  XDGACloseFramebuffer(d, screen);
}

void RealDGA2SetViewport(Display *d, int screen, int32_t x, int32_t y, int flags) {
  XDGASetViewport(d, screen, x, y, flags);
}

void RealDGA2InstallDeviceColormap(Display *d, int screen) {
  // Without a device from a successful mode set there is nothing to make a colormap from.
  if (dga2Device == nullptr) return;
  Colormap map = XDGACreateColormap(d, screen, dga2Device, AllocNone);
  XDGAInstallColormap(d, screen, map);
}

void RealDGA2SelectInput(Display *d, int screen, long mask) { XDGASelectInput(d, screen, mask); }
void RealDGA2FillRectangle(Display *d, int screen, int32_t x, int32_t y, uint32_t w, uint32_t h, uint32_t color) {
  XDGAFillRectangle(d, screen, x, y, w, h, color);
}
void RealDGA2Sync(Display *d, int screen) { XDGASync(d, screen); }
bool RealDGA1InstallColormap(Display *d, int screen, Colormap colormap) {
  return XF86DGAInstallColormap(d, screen, colormap) != 0;
}
void RealDGA2InstallColormap(Display *d, int screen, Colormap colormap) { XDGAInstallColormap(d, screen, colormap); }
void RealDGA2CopyArea(Display *d, int screen, int32_t srcX, int32_t srcY, uint32_t w, uint32_t h, int32_t dstX,
                      int32_t dstY) {
  XDGACopyArea(d, screen, srcX, srcY, w, h, dstX, dstY);
}

bool RealVidModeQueryVersion(Display *d, int32_t *major, int32_t *minor) {
  int a = 0, b = 0;
  if (!XF86VidModeQueryVersion(d, &a, &b)) return false;
  *major = a;
  *minor = b;
  return true;
}

// The library's list of the last query: switching names a mode by its place in it.
XF86VidModeModeInfo **vidModes;
int vidModeCount;

bool RealVidModeGetModes(Display *d, int screen, std::vector<XFSVidMode> *modes) {
  modes->clear();
  if (vidModes != nullptr) XFree(vidModes);
  // Pointer and count are reset before the query, so after a failed one RealVidModeSwitch refuses
  // every index and does not use the freed list.
  vidModes = nullptr;
  vidModeCount = 0;
  if (!XF86VidModeGetAllModeLines(d, screen, &vidModeCount, &vidModes)) return false;
  for (int i = 0; i < vidModeCount; i++) {
    // The order is kept, so position i in the caller's vector is the index that RealVidModeSwitch
    // expects.
    modes->push_back({vidModes[i]->hdisplay, vidModes[i]->vdisplay, vidModes[i]->flags});
  }
  return true;
}

bool RealVidModeSwitch(Display *d, int screen, int32_t index) {
  // Valid indices run from 0 to vidModeCount - 1 and refer to the latest RealVidModeGetModes; a
  // switch before any query fails here.
  if (vidModes == nullptr || index < 0 || index >= vidModeCount) return false;
  return XF86VidModeSwitchToMode(d, screen, vidModes[index]) != 0;
}

bool RealVidModeSetViewport(Display *d, int screen, int32_t x, int32_t y) {
  return XF86VidModeSetViewPort(d, screen, x, y) != 0;
}

uint8_t *RealMapPhysical(uint64_t base, uint64_t size, bool *openFailed) {
  int fd;
  {
    // The inner block ends the root rights right after the open. The mapping below needs only the
    // descriptor.
    XFSRootScope root;
    fd = open("/dev/mem", O_RDWR | O_CLOEXEC);
  }
  *openFailed = fd < 0;
  if (fd < 0) return nullptr;
  // mmap wants base on a page boundary; for any other value it fails with EINVAL, which reaches
  // the caller as a null result with openFailed false.
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(base));
  // close may change errno, and the caller is promised the value that mmap left.
  const int saved = errno;
  // A mapping outlives its descriptor, so nothing needs to stay open for RealUnmapPhysical.
  close(fd);
  errno = saved;
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

void RealUnmapPhysical(uint8_t *address, uint64_t size) {
  if (address != nullptr) munmap(address, size);
}

uint32_t RealPhysicalPage(const void *address) {
  return Kurno_UserAddrToPage(reinterpret_cast<uintptr_t>(address));
}

// Filled by position, so the entries must follow the member order of XFSOps. Several members share
// a type, such as the version queries of DGA and VidMode, and swapping two of those would still
// compile.
const XFSOps kRealOps = {
    RealMiscQueryVersion,
    RealMiscGetMouse,
    RealMiscSetMouse,
    XiGFullScreenPresent,
    XiGFullScreenQueryVersion,
    [](Display *d, int screen, std::vector<XiGMode> *modes) {
      int32_t count = 0;
      XiGMode *list = nullptr;
      // On failure the list is null, so there is nothing to free, and modes keeps its former
      // content.
      if (!XiGFullScreenGetModes(d, screen, &count, &list)) return false;
      // The records are copied out before the calloc'd array is released.
      modes->assign(list, list + count);
      free(list);
      return true;
    },
    XiGFullScreenEnable,
    XiGFullScreenSetMode,
    XiGFullScreenAccel,
    XiGFullScreenMapFramebuffer,
    XiGFullScreenUnmapFramebuffer,
    RealDGAQueryExtension,
    RealDGAQueryVersion,
    RealDGA1QueryDirectVideo,
    RealDGA1GetVideo,
    RealDGA1DirectVideo,
    RealDGA2QueryModes,
    RealDGA2SetMode,
    RealDGA2OpenFramebuffer,
    RealDGA2CloseFramebuffer,
    RealDGA2SetViewport,
    RealDGA2InstallDeviceColormap,
    RealDGA2SelectInput,
    RealDGA2FillRectangle,
    RealDGA2Sync,
    RealVidModeQueryVersion,
    RealVidModeGetModes,
    RealVidModeSwitch,
    RealVidModeSetViewport,
    RealMapPhysical,
    RealUnmapPhysical,
    RealPhysicalPage,
    XF86DGAAccelFillRectangle,
    XF86DGAAccelCopyArea,
    RealDGA2CopyArea,
    XiGFullScreenStoreColors,
    RealDGA1InstallColormap,
    RealDGA2InstallColormap,
};

// A copy and not a pointer: XFS_SetOps overwrites it in place, so a pointer once obtained from
// XFS_Ops stays valid and sees the new table.
XFSOps ops = kRealOps;

}  // namespace

const XFSOps *XFS_RealOps(void) { return &kRealOps; }
void XFS_SetOps(const XFSOps *table) { ops = table != nullptr ? *table : kRealOps; }
const XFSOps *XFS_Ops(void) { return &ops; }

bool XF86DGAAccelCopyArea(Display *d, int screen, Drawable drawable, GC gc, int srcX, int srcY,
                          unsigned width, unsigned height, int dstX, int dstY) {
  const int op = XFSMajor(&dgaExtension, XFSCloseDGA, d, true);
  if (op < 0) return false;
  // Xlib holds back GC changes until a drawing call needs them. Our request bypasses Xlib's
  // drawing calls, so without this the server would draw with an outdated function or foreground.
  FlushGC(d, gc);
  // Positions and sizes travel as 16-bit signed fields, so callers must keep them between -32768
  // and 32767. XGContextFromGC gives the server's id for the GC.
  XFSCall(d,
          XFSWire_DGAAccelCopyArea(static_cast<uint8_t>(op), static_cast<uint16_t>(screen),
                                   static_cast<uint32_t>(drawable), static_cast<uint32_t>(XGContextFromGC(gc)),
                                   static_cast<int16_t>(srcX), static_cast<int16_t>(srcY),
                                   static_cast<int16_t>(width), static_cast<int16_t>(height),
                                   static_cast<int16_t>(dstX), static_cast<int16_t>(dstY)),
          0, nullptr);
  return true;
}

bool XF86DGAAccelFillRectangle(Display *d, int screen, Drawable drawable, GC gc, int x, int y,
                               unsigned width, unsigned height) {
  const int op = XFSMajor(&dgaExtension, XFSCloseDGA, d, true);
  if (op < 0) return false;
  // As for the copy, pending GC changes must reach the server ahead of the request that uses them.
  FlushGC(d, gc);
  XFSCall(d,
          XFSWire_DGAAccelFillRectangle(static_cast<uint8_t>(op), static_cast<uint16_t>(screen),
                                        static_cast<uint32_t>(drawable),
                                        static_cast<uint32_t>(XGContextFromGC(gc)), static_cast<int16_t>(x),
                                        static_cast<int16_t>(y), static_cast<int16_t>(width),
                                        static_cast<int16_t>(height)),
          0, nullptr);
  return true;
}

bool XiGFullScreenPresent(Display *d) { return XFSMajor(&xigExtension, XFSCloseXiG, d, false) >= 0; }

bool XiGFullScreenQueryVersion(Display *d, int32_t *major, int32_t *minor) {
  const int op = XiGMajor(d);
  std::vector<uint8_t> reply;
  return op >= 0 && XFSCall(d, XFSWire_XiGQueryVersion(static_cast<uint8_t>(op)), 0, &reply) &&
         XFSWire_DecodeVersion(reply.data(), reply.size(), major, minor);
}

bool XiGFullScreenGetModes(Display *d, int screen, int32_t *count, XiGMode **list) {
  *count = 0;
  *list = nullptr;
  const int op = XiGMajor(d);
  std::vector<uint8_t> reply;
  std::vector<XiGMode> modes;
  // The data beyond count records has no meaning, but a reply may carry some: allow one
  // record's worth of it beyond the largest list we accept.
  constexpr uint64_t kMaxExtra = static_cast<uint64_t>(XFS_XIG_MAX_MODES + 1) * XFS_XIG_MODE_SIZE;
  // Any failure leaves through one exit, where count and list still hold the 0 and null set at the
  // top.
  if (op < 0 || !XFSCall(d, XFSWire_XiGGetModes(static_cast<uint8_t>(op), static_cast<uint32_t>(screen)), kMaxExtra,
                         &reply) ||
      !XFSWire_DecodeXiGModes(reply.data(), reply.size(), &modes)) {
    return false;
  }
  // At least one record is allocated because calloc may return null for a size of 0, which the
  // next line would take for lack of memory. An empty list is thus a success with count 0 and a
  // pointer that the caller still has to free.
  XiGMode *out = static_cast<XiGMode *>(calloc(modes.empty() ? 1 : modes.size(), sizeof(XiGMode)));
  if (out == nullptr) return false;
  // Skipped for an empty vector, whose data() may be null. Copying bytes requires XiGMode to stay
  // a plain record.
  if (!modes.empty()) memcpy(out, modes.data(), modes.size() * sizeof(XiGMode));
  *count = static_cast<int32_t>(modes.size());
  *list = out;
  return true;
}

uint32_t XiGFullScreenEnable(Display *d, int screen, uint32_t flag) {
  const int op = XiGMajor(d);
  std::vector<uint8_t> reply;
  // The flag goes into the request and again into the decoder, which returns 0 whenever it is 0. A
  // caller turning the mode off therefore cannot tell success from failure by the result.
  if (op < 0 || !XFSCall(d, XFSWire_XiGEnable(static_cast<uint8_t>(op), static_cast<uint32_t>(screen), flag), 0,
                         &reply)) {
    return 0;
  }
  return XFSWire_DecodeXiGEnable(reply.data(), reply.size(), flag);
}

void XiGFullScreenStoreColors(Display *d, int screen, uint32_t first, const XiGColor *colors, uint32_t count) {
  const int op = XiGMajor(d);
  if (op < 0) return;
  // For a count above XFS_XIG_MAX_COLORS the encoder returns an empty request, and XFSCall then
  // sends nothing.
  XFSCall(d, XFSWire_XiGStoreColors(static_cast<uint8_t>(op), static_cast<uint32_t>(screen), first, colors, count),
          0, nullptr);
}

bool XiGFullScreenSetMode(Display *d, int screen, int32_t index) {
  const int op = XiGMajor(d);
  std::vector<uint8_t> reply;
  return op >= 0 &&
         XFSCall(d,
                 XFSWire_XiGSetMode(static_cast<uint8_t>(op), static_cast<uint32_t>(screen),
                                    static_cast<uint32_t>(index)),
                 0, &reply) &&
         XFSWire_DecodeSuccess(reply.data(), reply.size());
}

void XiGFullScreenAccel(Display *d, int screen, const XiGAccelBlock *block) {
  const int op = XiGMajor(d);
  std::vector<uint8_t> reply;
  // The reply only keeps the two sides in step; what it says is not used.
  if (op >= 0) {
    // A reply with more than 1024 bytes beyond its header is drained by XFSReadReply, so the
    // connection stays usable in that case too.
    XFSCall(d, XFSWire_XiGAccel(static_cast<uint8_t>(op), static_cast<uint32_t>(screen), block), 1024, &reply);
  }
}

uint8_t *XiGFullScreenMapFramebuffer(Display *d, int screen, uint32_t physical, uint32_t sizeKB) {
  const int op = XiGMajor(d);
  const XiGAccelBlock none{};
  std::vector<uint8_t> reply;
  // The server must answer this request before any memory is mapped. Only the arrival of the reply
  // counts; its content is not looked at.
  if (op < 0 || !XFSCall(d, XFSWire_XiGAccel(static_cast<uint8_t>(op), static_cast<uint32_t>(screen), &none), 1024,
                         &reply)) {
    return nullptr;
  }
  // Opened on the first call that gets this far and reused afterwards. A failed open leaves -1, so
  // the next call tries again.
  if (xigMemFd < 0) {
    XFSRootScope root;
    xigMemFd = open("/dev/mem", O_RDWR | O_CLOEXEC);
  }
  if (xigMemFd < 0) return nullptr;
  // The cast comes before the multiplication so that the product has the width of size_t: 4194304
  // KB is 4294967296 bytes, which would become 0 in 32 bits.
  void *p = mmap(nullptr, static_cast<size_t>(sizeKB) * 1024, PROT_READ | PROT_WRITE, MAP_SHARED, xigMemFd,
                 static_cast<off_t>(physical));
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

void XiGFullScreenUnmapFramebuffer(uint8_t *address, uint32_t sizeKB) {
  // sizeKB must be the value given when mapping, or part of the range stays mapped. The descriptor
  // in xigMemFd is left open for the next mapping.
  if (address != nullptr) munmap(address, static_cast<size_t>(sizeKB) * 1024);
}
