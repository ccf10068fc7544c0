// VGAShared: one read or write of a field of the shared VGA state.
//
// The same single relaxed atomic access as the SVGA side (display/svgashared.h): a value
// is read once, and what is checked is what is used. Shared by the display modules that
// work on VGAState.
#pragma once

#include <cstdint>

#include "display/svgashared.h"
#include "display/vga.h"

namespace vgashared {

using svgashared::Load;
using svgashared::Store;

inline uint8_t Attr(const VGAState *s, int i) { return Load(s->attr[i]); }
inline uint8_t Seq(const VGAState *s, int i) { return Load(s->seq[i]); }
inline uint8_t Gfx(const VGAState *s, int i) { return Load(s->gfx[i]); }
inline uint8_t Crtc(const VGAState *s, int i) { return Load(s->crtc[i]); }
inline bool GraphicsMode(const VGAState *s) {
  return (Attr(s, VGA_ATTR_MODE_CONTROL) & VGA_MODE_GRAPHICS) != 0;
}

}  // namespace vgashared
