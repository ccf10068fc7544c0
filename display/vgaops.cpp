// The slot table of the VGA back ends and the registry of their instances.
#include "display/vgaops.h"

#include <array>

namespace {

// Indexed by VGAOpSlot, so the order must follow the slot numbers; a name left out would leave a
// null at the end.
constexpr std::array<const char *, VGAOP_COUNT> kSlotNames = {
    "UIInit",  "UIExit",   "PowerOn",    "PowerOff",       "DrawPlanar", "Draw256",
    "DrawCGA", "DrawChar", "DrawCursor", "UpdateColormap", "Resize",     "Flush",
};

std::array<const VGAOps *, VGA_BACKEND_COUNT> vgaOpsInstances = {};

}  // namespace

const char *VGAOps_SlotName(int32_t slot) {
  if (slot < 0 || slot >= VGAOP_COUNT) return nullptr;
  return kSlotNames[slot];
}

// Keeps the pointer, not a copy, so the table must outlive its registration; a later call replaces
// the earlier table.
void VGAOps_Register(VGABackend backend, const VGAOps *ops) {
  if (backend < 0 || backend >= VGA_BACKEND_COUNT) return;
  vgaOpsInstances[backend] = ops;
}

const VGAOps *VGAOps_Instance(VGABackend backend) {
  if (backend < 0 || backend >= VGA_BACKEND_COUNT) return nullptr;
  return vgaOpsInstances[backend];
}
