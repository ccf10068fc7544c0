// The slot table of the SVGA back ends and the registry of their instances.
#include "display/svgaops.h"

#include <array>
#include <cstring>

namespace {

// One name per slot, in slot order: the names appear in logs when a table is refused.
constexpr std::array<const char *, SVGAOP_COUNT> kSlotNames = {
    "Init",           "Exit",           "EstimateFBSize",    "PowerOn",
    "ChangeFBGeometry", "PowerOff",     "NoOp",              "UnmapMemory",
    "GetCapabilities", "ResizeWindow",  "UpdateColormap",    "Update",
    "Flush",          "ProcessQueue",   "SyncFB",            "OffscreenInit",
    "OffscreenPut",   "GetBytesPerLine", "GetFBGeometry",    "RectFill",
    "RectCopy",       "DefineBitmap",   "DefinePixmap",      "FreeObject",
    "RectBitmapFill", "RectPixmapFill", "RectBitmapCopy",    "RectPixmapCopy",
    "RectROPFill",    "RectROPCopy",    "RectROPBitmapFill", "RectROPPixmapFill",
    "RectROPBitmapCopy", "RectROPPixmapCopy", "DefineCursor", "DisplayCursor",
    "DisplayCursorBypass",
};

std::array<const SVGAOps *, SVGA_BACKEND_COUNT> svgaOpsInstances = {};

}  // namespace

const char *SVGAOps_SlotName(int32_t slot) {
  if (slot < 0 || slot >= SVGAOP_COUNT) return nullptr;
  return kSlotNames[slot];
}

bool SVGAOps_SlotFilled(const SVGAOps *ops, int32_t slot) {
  if (ops == nullptr || slot < 0 || slot >= SVGAOP_COUNT) return false;
  // The table is 37 function pointers in slot order (pinned in the header); reading a
  // slot as raw bytes avoids a switch that would have to repeat the whole table.
  void (*fn)(void) = nullptr;
  memcpy(&fn, reinterpret_cast<const unsigned char *>(ops) + (size_t)slot * sizeof(fn),
         sizeof(fn));
  return fn != nullptr;
}

int32_t SVGAOps_FirstMissingRequired(const SVGAOps *ops) {
  for (int32_t slot = 0; slot < SVGAOP_FIRST_OPTIONAL; slot++) {
    if (!SVGAOps_SlotFilled(ops, slot)) return slot;
  }
  return -1;
}

void SVGAOps_Register(SVGABackend backend, const SVGAOps *ops) {
  if (backend < 0 || backend >= SVGA_BACKEND_COUNT) return;
  svgaOpsInstances[backend] = ops;
}

const SVGAOps *SVGAOps_Instance(SVGABackend backend) {
  if (backend < 0 || backend >= SVGA_BACKEND_COUNT) return nullptr;
  return svgaOpsInstances[backend];
}
