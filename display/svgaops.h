// SVGAOps: the table of the 37 operations through which the SVGA front end and the
// command FIFO drive a screen back end.
//
// Owns the table's layout (one named slot per operation, pinned to its slot number), the
// slot names, which slots a back end must fill, and the registry of the back-end
// instances (the X back end's table and the memory back end's table) that the front end
// copies into its active table at every power-on. A back end registers a pointer to its
// own live table so that slots it rewrites later reach the next power-on's copy.
//
// An empty slot is legal for the drawing, object and cursor operations (19-36): the front
// end then does that work in software or leaves it out. Slots 0-18 are always filled by a
// real back end; a table that misses one is refused at power-on.
#pragma once

#include <cstddef>
#include <cstdint>

struct SVGAState;

// Slot numbers, in table order.
enum SVGAOpSlot : int32_t {
  SVGAOP_INIT = 0,
  SVGAOP_EXIT = 1,
  SVGAOP_ESTIMATE_FB_SIZE = 2,
  SVGAOP_POWER_ON = 3,
  SVGAOP_CHANGE_FB_GEOMETRY = 4,
  SVGAOP_POWER_OFF = 5,
  SVGAOP_NO_OP = 6,
  SVGAOP_UNMAP_MEMORY = 7,
  SVGAOP_GET_CAPABILITIES = 8,
  SVGAOP_RESIZE_WINDOW = 9,
  SVGAOP_UPDATE_COLORMAP = 10,
  SVGAOP_UPDATE = 11,
  SVGAOP_FLUSH = 12,
  SVGAOP_PROCESS_QUEUE = 13,
  SVGAOP_SYNC_FB = 14,
  SVGAOP_OFFSCREEN_INIT = 15,
  SVGAOP_OFFSCREEN_PUT = 16,
  SVGAOP_GET_BYTES_PER_LINE = 17,
  SVGAOP_GET_FB_GEOMETRY = 18,
  SVGAOP_RECT_FILL = 19,
  SVGAOP_RECT_COPY = 20,
  SVGAOP_DEFINE_BITMAP = 21,
  SVGAOP_DEFINE_PIXMAP = 22,
  SVGAOP_FREE_OBJECT = 23,
  SVGAOP_RECT_BITMAP_FILL = 24,
  SVGAOP_RECT_PIXMAP_FILL = 25,
  SVGAOP_RECT_BITMAP_COPY = 26,
  SVGAOP_RECT_PIXMAP_COPY = 27,
  SVGAOP_RECT_ROP_FILL = 28,
  SVGAOP_RECT_ROP_COPY = 29,
  SVGAOP_RECT_ROP_BITMAP_FILL = 30,
  SVGAOP_RECT_ROP_PIXMAP_FILL = 31,
  SVGAOP_RECT_ROP_BITMAP_COPY = 32,
  SVGAOP_RECT_ROP_PIXMAP_COPY = 33,
  SVGAOP_DEFINE_CURSOR = 34,
  SVGAOP_DISPLAY_CURSOR = 35,
  SVGAOP_DISPLAY_CURSOR_BYPASS = 36,
  SVGAOP_COUNT = 37,
};

// The first slot that a back end may leave empty.
constexpr int32_t SVGAOP_FIRST_OPTIONAL = SVGAOP_RECT_FILL;

// Coordinates and sizes are 32-bit; x2 and y2 are exclusive. A "drew" result is true when
// the back end put the result on the screen itself (no Update follows). Raster ops are X
// graphics-context functions 0-15; colours are pixel values already ANDed with the
// state's pixel mask. Bitmap, pixmap and cursor bits are rows of 32-bit words, each row
// ((width x depth + 31) >> 5) words long.
struct SVGAOps {
  bool (*init)(void);                  // 0
  void (*exit)(void);                  // 1
  uint32_t (*estimateFBSize)(void);    // 2
  bool (*powerOn)(SVGAState *state);   // 3
  bool (*changeFBGeometry)(SVGAState *state, uint32_t width, uint32_t height, uint32_t size,
                           uint32_t bytesPerLine);  // 4
  void (*powerOff)(SVGAState *state);                // 5
  bool (*noOp)(SVGAState *state);                    // 6
  void (*unmapMemory)(SVGAState *state);             // 7
  // Writes capsWindow, capsFullScreen, ropsWindow and ropsFullScreen.
  void (*getCapabilities)(SVGAState *state);  // 8
  void (*resizeWindow)(SVGAState *state);     // 9
  void (*updateColormap)(SVGAState *state);   // 10
  // False keeps the pending updates for a later step.
  bool (*update)(SVGAState *state, int32_t x1, int32_t y1, int32_t x2, int32_t y2);  // 11
  void (*flush)(SVGAState *state);                                                  // 12
  void (*processQueue)(SVGAState *state);                                           // 13
  void (*syncFB)(SVGAState *state);                                                 // 14
  bool (*offscreenInit)(SVGAState *state);                                          // 15
  bool (*offscreenPut)(SVGAState *state);                                           // 16
  // Receives (width, height) or (width, bits per pixel); both back ends answer the
  // bytes-per-line register.
  uint32_t (*getBytesPerLine)(SVGAState *state, int32_t width, int32_t second);  // 17
  void (*getFBGeometry)(SVGAState *state, int32_t width, int32_t height, int32_t *hostWidth,
                        int32_t *hostHeight, int32_t *offset);  // 18
  bool (*rectFill)(SVGAState *state, uint32_t colour, int32_t x, int32_t y, int32_t width,
                   int32_t height);  // 19
  bool (*rectCopy)(SVGAState *state, int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY,
                   int32_t width, int32_t height);  // 20
  void (*defineBitmap)(SVGAState *state, uint32_t id, int32_t width, int32_t height,
                       const uint32_t *bits);  // 21
  void (*definePixmap)(SVGAState *state, uint32_t id, int32_t width, int32_t height,
                       int32_t depth, const uint32_t *bits);  // 22
  void (*freeObject)(uint32_t id);                             // 23
  bool (*rectBitmapFill)(SVGAState *state, uint32_t id, uint32_t fg, uint32_t bg, int32_t x,
                         int32_t y, int32_t width, int32_t height);  // 24
  bool (*rectPixmapFill)(SVGAState *state, uint32_t id, int32_t x, int32_t y, int32_t width,
                         int32_t height);  // 25
  bool (*rectBitmapCopy)(SVGAState *state, uint32_t id, uint32_t fg, uint32_t bg, int32_t srcX,
                         int32_t srcY, int32_t dstX, int32_t dstY, int32_t width,
                         int32_t height);  // 26
  bool (*rectPixmapCopy)(SVGAState *state, uint32_t id, int32_t srcX, int32_t srcY,
                         int32_t dstX, int32_t dstY, int32_t width, int32_t height);  // 27
  bool (*rectROPFill)(SVGAState *state, uint32_t colour, int32_t rop, int32_t x, int32_t y,
                      int32_t width, int32_t height);  // 28
  bool (*rectROPCopy)(SVGAState *state, int32_t srcX, int32_t srcY, int32_t rop, int32_t dstX,
                      int32_t dstY, int32_t width, int32_t height);  // 29
  bool (*rectROPBitmapFill)(SVGAState *state, uint32_t id, uint32_t fg, uint32_t bg,
                            int32_t rop, int32_t x, int32_t y, int32_t width,
                            int32_t height);  // 30
  bool (*rectROPPixmapFill)(SVGAState *state, uint32_t id, int32_t rop, int32_t x, int32_t y,
                            int32_t width, int32_t height);  // 31
  bool (*rectROPBitmapCopy)(SVGAState *state, uint32_t id, uint32_t fg, uint32_t bg,
                            int32_t srcX, int32_t srcY, int32_t rop, int32_t dstX, int32_t dstY,
                            int32_t width, int32_t height);  // 32
  bool (*rectROPPixmapCopy)(SVGAState *state, uint32_t id, int32_t srcX, int32_t srcY,
                            int32_t rop, int32_t dstX, int32_t dstY, int32_t width,
                            int32_t height);  // 33
  void (*defineCursor)(SVGAState *state, uint32_t id, int32_t hotX, int32_t hotY, int32_t width,
                       int32_t height, const uint32_t *andMask, int32_t andDepth,
                       const uint32_t *xorMask, int32_t xorDepth);  // 34
  bool (*displayCursor)(SVGAState *state, uint32_t id, bool visible, int32_t x,
                        int32_t y);  // 35
  void (*displayCursorBypass)(SVGAState *state, int32_t x, int32_t y, int32_t width,
                              int32_t height, int32_t imageX, int32_t imageY);  // 36
};

// The slot numbers above are the table's order: each member sits at its slot.
static_assert(sizeof(SVGAOps) == SVGAOP_COUNT * sizeof(void (*)(void)));
static_assert(offsetof(SVGAOps, init) == SVGAOP_INIT * sizeof(void (*)(void)));
static_assert(offsetof(SVGAOps, getFBGeometry) ==
              SVGAOP_GET_FB_GEOMETRY * sizeof(void (*)(void)));
static_assert(offsetof(SVGAOps, rectFill) == SVGAOP_RECT_FILL * sizeof(void (*)(void)));
static_assert(offsetof(SVGAOps, freeObject) == SVGAOP_FREE_OBJECT * sizeof(void (*)(void)));
static_assert(offsetof(SVGAOps, rectROPFill) == SVGAOP_RECT_ROP_FILL * sizeof(void (*)(void)));
static_assert(offsetof(SVGAOps, defineCursor) ==
              SVGAOP_DEFINE_CURSOR * sizeof(void (*)(void)));
static_assert(offsetof(SVGAOps, displayCursorBypass) ==
              SVGAOP_DISPLAY_CURSOR_BYPASS * sizeof(void (*)(void)));

// The operation's name ("Init", "RectROPCopy", ...); NULL outside 0..36.
const char *SVGAOps_SlotName(int32_t slot);
// Whether a slot of a table holds a function (false outside 0..36).
bool SVGAOps_SlotFilled(const SVGAOps *ops, int32_t slot);
// The first of slots 0-18 that the table leaves empty, or -1 when all are filled.
int32_t SVGAOps_FirstMissingRequired(const SVGAOps *ops);

// The two back ends. The X back end serves a program with an X display, the memory back
// end one without (it feeds the remote display server).
enum SVGABackend : int32_t {
  SVGA_BACKEND_X = 0,
  SVGA_BACKEND_REMOTE = 1,
  SVGA_BACKEND_COUNT = 2,
};

// A back end registers its live table once at start-up (NULL withdraws it). The front
// end copies the table at power-on; the table must outlive the program's use of it.
void SVGAOps_Register(SVGABackend backend, const SVGAOps *ops);
// The registered table, NULL when none.
const SVGAOps *SVGAOps_Instance(SVGABackend backend);
