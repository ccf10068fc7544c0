// The VGA memory back end: renders the guest's VGA screen into a frame buffer of our own
// and tells the remote display server what changed.
#include "display/vgamem.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "display/colorscale.h"
#include "display/vga.h"
#include "display/vgarender.h"
#include "display/vgashared.h"
#include "foundation/log.h"
#include "foundation/msg.h"

namespace {

constexpr int32_t kPseudoColor = 3;
constexpr int32_t kTrueColor = 4;
constexpr int32_t kW = VGA_SCREEN_WIDTH;
constexpr int32_t kH = VGA_SCREEN_HEIGHT;

using vgashared::Attr;
using vgashared::Load;
using vgashared::Store;

// State of the one screen. A null fb means powered off, and the slots that use the buffer test for
// it first. fb is owned here; the two pixel tables point into VGAUI_Module()'s pixelValues and
// must not be freed.
struct RemoteModule {
  uint8_t *fb;
  int32_t bytesPerPixel, bytesPerLine, bitsPerPixel, depth;
  bool pseudoColor;
  uint32_t masks[3];
  VGAColorScale scale[3];  // in palette mode all three are the one 16-bit scale
  // True colour lays the 16 palette values before the 256 DAC values, so pixelValues needs 272
  // entries; palette mode points both at one table of 256.
  uint32_t *pixels16, *pixels256;
  int32_t cursorColumn = -1, cursorRow = -1;
};
RemoteModule remote;
VGARemoteServerHooks server;

struct Masks {
  uint32_t red, green, blue;
};
bool MasksForDepth(int32_t depth, Masks *m) {
  switch (depth) {
    case 8:
      *m = {0xE0, 0x1C, 0x03};
      return true;
    case 15:
      *m = {0x7C00, 0x3E0, 0x1F};
      return true;
    case 16:
      *m = {0xF800, 0x7E0, 0x1F};
      return true;
    case 24:
    case 32:
      *m = {0xFF0000, 0xFF00, 0xFF};
      return true;
    default:
      return false;
  }
}

void AnnounceLayout(void) {
  if (server.setFBLayout == nullptr) return;
  server.setFBLayout(kW, kH, remote.fb, 0, 0, remote.depth,
                     remote.pseudoColor ? kPseudoColor : kTrueColor, remote.bytesPerLine,
                     remote.bitsPerPixel, remote.masks[0], remote.masks[1], remote.masks[2]);
}

// A renderer returns an empty rectangle when its cut leaves nothing, and the size test drops it.
// What remains lies inside the frame, so narrowing to 32 bits loses nothing.
void Report(const VGAPixelRect &r) {
  if (r.w > 0 && r.h > 0 && server.addDirtyRect != nullptr) {
    server.addDirtyRect((int32_t)r.x, (int32_t)r.y, (int32_t)r.w, (int32_t)r.h);
  }
}

VGARenderTarget Target(void) {
  return {remote.fb,        kW,
          kH,               remote.bytesPerPixel,
          remote.bytesPerLine, remote.pixels16,
          remote.pixels256, VGAUI_Module()->memory,
          "VGARemoteDrawChar"};
}

// The picture that the guest shows in our frame buffer's corner.
int64_t PictureWidth(const VGAState *s) { return std::min<int64_t>(Load(s->pixelWidth), kW); }
int64_t PictureHeight(const VGAState *s) { return std::min<int64_t>(Load(s->pixelHeight), kH); }

// --- Slots ---

bool VGARemotePowerOn(VGAState *s) {
  int32_t depth = VGAUI_ConfigLong("RemoteDisplay.depth", 0);
  if (depth == 0) {
    Msg_Hint(true, "hint.vgaRemote.noDepth", MSG_HINT_OK,
             "There is no frame buffer depth specified in the\nvirtual machine configuration "
             "file.  A default\ndepth of 16 is being selected for now.  To set the\nframe buffer "
             "depth to another value, add a line\nlike this to the config file:\n\n"
             "   RemoteDisplay.depth = 8\n\nSupported depths are 8, 15, 16, and 24.  A depth\n"
             "of 8 is best for remote display performance.\n");
    depth = 16;
  }
  const bool pseudo = VGAUI_ConfigBool("RemoteDisplay.pseudocolor", depth == 8);
  // Storage size follows depth unless the key overrides it: 15 goes into 16 bits and 24 into 32.
  const int32_t bpp = VGAUI_ConfigLong("RemoteDisplay.bpp", depth == 15   ? 16
                                                            : depth == 24 ? 32
                                                                          : depth);
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    Msg_Post(MSG_ERROR, "msg.vgaRemote.unsupportedBPP",
             "Frame buffer bits per pixel %d not supported.\n", bpp);
    return false;
  }
  Masks masks;
  if (!MasksForDepth(depth, &masks)) {
    Msg_Post(MSG_ERROR, "msg.vgaRemote.unsupportedDepth", "Frame buffer depth %d not supported.\n",
             depth);
    return false;
  }
  // Freed only after the settings pass, so a refused configuration keeps the old buffer. A second
  // power-on does not leak, and a failed calloc leaves fb null, which the slots read as powered
  // off.
  free(remote.fb);
  remote.bytesPerPixel = bpp / 8;
  remote.bytesPerLine = kW * remote.bytesPerPixel;
  remote.fb = static_cast<uint8_t *>(calloc((size_t)kH, (size_t)remote.bytesPerLine));
  if (remote.fb == nullptr) {
    Log_Warning("VGARemote: no memory for a frame buffer of %d bytes\n", kH * remote.bytesPerLine);
    return false;
  }
  remote.bitsPerPixel = bpp;
  remote.depth = depth;
  remote.pseudoColor = pseudo;
  remote.masks[0] = masks.red;
  remote.masks[1] = masks.green;
  remote.masks[2] = masks.blue;
  uint32_t *values = VGAUI_Module()->pixelValues;
  // In palette mode a pixel holds an index, so the table is the identity and the colours travel
  // through setColormap. In true colour the two tables are filled later, by
  // VGARemoteUpdateColormap.
  if (pseudo) {
    for (VGAColorScale &sc : remote.scale) ColorScale_Make(&sc, 6, 0xFFFF);
    for (uint32_t i = 0; i < 256; i++) values[i] = i;
    remote.pixels16 = remote.pixels256 = values;
  } else {
    for (int c = 0; c < 3; c++) ColorScale_Make(&remote.scale[c], 6, remote.masks[c]);
    remote.pixels16 = values;
    remote.pixels256 = values + 16;
  }
  remote.cursorColumn = remote.cursorRow = -1;
  // The record of the format in the shared state; the addresses are never written there.
  Store(s->pseudoColor, (uint8_t)pseudo);
  for (int c = 0; c < 3; c++) {
    Store(s->scale[c].multiplier, remote.scale[c].multiplier);
    Store(s->scale[c].shift, remote.scale[c].shift);
    Store(s->scale[c].mask, remote.scale[c].mask);
    Store(s->masks[c], remote.masks[c]);
  }
  for (uint32_t VGAState::*address :
       {&VGAState::pixels16, &VGAState::pixels256, &VGAState::pixelBuffer, &VGAState::frameBuffer}) {
    Store(s->*address, 0u);
  }
  Store(s->bitsPerPixel, (uint32_t)bpp);
  Store(s->bytesPerLine, (uint32_t)remote.bytesPerLine);
  Store(s->depth, (uint32_t)depth);
  Store(s->cursorColumn, -1);
  Store(s->cursorRow, -1);
  // Reads the format from remote, so it must follow the assignments above.
  AnnounceLayout();
  Store(s->pixelWidth, (uint32_t)kW);
  Store(s->pixelHeight, (uint32_t)kH);
  if (server.setWindowSize != nullptr) server.setWindowSize(kW, kH);
  return true;
}

void VGARemotePowerOff(VGAState *) {
  if (remote.fb == nullptr) return;
  // The server is told while the buffer still exists; after the free its pointer would dangle.
  if (server.setFBPointer != nullptr) server.setFBPointer(nullptr, 0);
  free(remote.fb);
  remote = RemoteModule{};
}

void VGARemoteResize(VGAState *s) {
  if (remote.fb == nullptr) return;
  AnnounceLayout();
  // The guest's picture is shown in our frame buffer's corner: a larger one is cut.
  if (server.setWindowSize != nullptr) {
    server.setWindowSize((int32_t)PictureWidth(s), (int32_t)PictureHeight(s));
  }
  if (server.setFBPointer != nullptr) {
    server.setFBPointer(remote.fb, (uint64_t)kH * (uint64_t)remote.bytesPerLine);
  }
}

// True-colour pixels hold final colours, so a palette or DAC change means recomputing both tables
// and redrawing the whole screen. In palette mode the pixels are indices and stay right; only the
// server's colormap is replaced.
bool VGARemoteUpdateColormap(VGAState *s) {
  if (remote.fb == nullptr) return true;
  if (!remote.pseudoColor) {
    VGARender_TrueColorValues(s, remote.scale, remote.pixels16, remote.pixels256);
    VGAUI_MarkAllDirty(s);
    return true;
  }
  uint32_t entries[256];
  const bool all = (Attr(s, VGA_ATTR_MODE_CONTROL) & VGA_MODE_256) != 0;
  const int n = all ? 256 : 16;
  for (int i = 0; i < n; i++) {
    // In the 16-colour modes pixel value i is an attribute index, which goes through the palette
    // to a DAC entry. The result fits 8 bits, so the highest DAC byte read is 255 * 3 + 2 = 767.
    const uint32_t index = all ? (uint32_t)i : VGARender_PaletteIndex(s, i);
    uint32_t rgb = 0;
    for (int c = 0; c < 3; c++) {
      // The top 8 of the 16 scaled bits are kept, red first: bytes 0x12, 0x34 and 0x56 give
      // 0x123456.
      rgb = rgb << 8 | (ColorScale_Apply(remote.scale[c], Load(s->dac[index * 3 + c]) & 0x3F) >> 8);
    }
    entries[i] = rgb;
  }
  // entries lives on this stack and only its first n values are set, so the hook must copy them
  // before it returns.
  if (server.setColormap != nullptr) server.setColormap(entries, n);
  return true;
}

void VGARemoteDrawChar(VGAState *s, uint32_t character, uint32_t attribute, int32_t column,
                       int32_t row) {
  if (remote.fb == nullptr || column < 0 || row < 0) return;
  if (Load(s->cellWidth) == 0 || Load(s->cellHeight) == 0) {
    VGAUI_Refuse(s, "text");
    return;
  }
  // Any redraw of the cursor's cell keeps the inversion, whoever asked for it.
  const bool cursor = column == remote.cursorColumn && row == remote.cursorRow;
  Report(VGARender_Char(s, Target(), character, attribute, column, row, cursor));
}

void VGARemoteDrawCursor(VGAState *s, int32_t column, int32_t row) {
  if (remote.fb == nullptr) return;
  const uint8_t *mem = VGAUI_Module()->memory;
  uint32_t character, attribute;
  if ((column != remote.cursorColumn || row != remote.cursorRow) && remote.cursorColumn >= 0) {
    const int32_t oldColumn = remote.cursorColumn, oldRow = remote.cursorRow;
    // Cleared before the redraw, since VGARemoteDrawChar would otherwise invert the old cell
    // again.
    remote.cursorColumn = remote.cursorRow = -1;
    VGARender_CellAt(s, mem, oldColumn, oldRow, &character, &attribute);
    VGARemoteDrawChar(s, character, attribute, oldColumn, oldRow);
  }
  const uint32_t k = Load(s->unitsPerCell);
  // The box is measured in units, so the columns number boxWidth / k: 160 units at 2 per cell give
  // columns 0 to 79. Testing k first avoids a division by zero.
  if (k != 0 && column >= 0 && row >= 0 && (uint32_t)column < Load(s->boxWidth) / k &&
      (uint32_t)row < Load(s->boxHeight)) {
    remote.cursorColumn = column;
    remote.cursorRow = row;
    VGARender_CellAt(s, mem, column, row, &character, &attribute);
    VGARemoteDrawChar(s, character, attribute, column, row);
  }
  // The shared record holds the cell actually drawn, or -1, not the one asked for.
  Store(s->cursorColumn, remote.cursorColumn);
  Store(s->cursorRow, remote.cursorRow);
}

bool VGARemoteDrawPlanar(VGAState *s, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (remote.fb == nullptr) return true;
  // The renderer would quietly draw nothing for these zero sizes; testing them here lets
  // VGAUI_Refuse hear of it. A refusal still returns true.
  if (Load(s->boxWidth) == 0 || Load(s->cellHeight) == 0) {
    VGAUI_Refuse(s, "planar");
    return true;
  }
  Report(VGARender_Planar(s, Target(), x1, y1, x2, y2));
  return true;
}

bool VGARemoteDraw256(VGAState *s, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (remote.fb == nullptr) return true;
  const int64_t bw = Load(s->boxWidth);
  // Whole pixels per box unit: 640 pixels over 320 units give 2, while fewer pixels than units
  // round down to 0 and are refused.
  const int64_t u = bw > 0 ? (int64_t)Load(s->pixelWidth) / bw : 0;
  if (Load(s->unitsPerCell) == 0 || u == 0 || Load(s->cellHeight) == 0) {
    VGAUI_Refuse(s, "256-colour");
    return true;
  }
  Report(VGARender_256(s, Target(), x1, y1, x2, y2));
  return true;
}

bool VGARemoteDrawCGA(VGAState *s, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (remote.fb == nullptr) return true;
  if (Load(s->boxWidth) == 0 || Load(s->cellHeight) == 0) {
    VGAUI_Refuse(s, "2-bit");
    return true;
  }
  Report(VGARender_CGA(s, Target(), x1, y1, x2, y2));
  return true;
}

// Nothing is held back to flush: the draw slots report their rectangles at once.
void VGARemoteFlush(VGAState *) {}

}  // namespace

// The initialisers are positional, and DrawPlanar, Draw256 and DrawCGA share one signature, so a
// swap among them would compile without complaint.
VGAOps vgaRemoteOps = {
    nullptr,                  // 0 UIInit
    nullptr,                  // 1 UIExit
    VGARemotePowerOn,         // 2
    VGARemotePowerOff,        // 3
    VGARemoteDrawPlanar,      // 4
    VGARemoteDraw256,         // 5
    VGARemoteDrawCGA,         // 6
    VGARemoteDrawChar,        // 7
    VGARemoteDrawCursor,      // 8
    VGARemoteUpdateColormap,  // 9
    VGARemoteResize,          // 10
    VGARemoteFlush,           // 11
};

// The hooks are copied, so the caller's table may go away. Nothing is replayed: hooks set after
// power-on learn the layout at the next resize or power-on.
void VGARemote_SetServerHooks(const VGARemoteServerHooks *hooks) {
  server = hooks != nullptr ? *hooks : VGARemoteServerHooks{};
}

void VGARemote_Register(void) { VGAOps_Register(VGA_BACKEND_REMOTE, &vgaRemoteOps); }

// The struct is a copy but pixels is the live buffer, valid until the next power-on, power-off or
// reset.
VGARemoteFrame VGARemote_Frame(void) {
  return {remote.fb,         kW, kH, remote.bytesPerPixel, remote.bytesPerLine, remote.depth,
          remote.pseudoColor};
}

// Unlike power-off it does not call setFBPointer, and the hooks stay installed.
void VGARemote_ResetForTest(void) {
  free(remote.fb);
  remote = RemoteModule{};
}
