// ColorScale: the mapping of a colour component of a few bits into a channel mask.
//
// Used wherever a guest palette entry becomes a host pixel value: the VGA back ends turn
// 6-bit DAC components into true-colour pixels or into the 16-bit components of a
// colormap.
#pragma once

#include <cstdint>

#include "display/vga.h"

// Fills the scale for components of `bits` bits (1 to 16) into mask: a component of all
// ones becomes the whole mask. A mask of 0 gives a scale that always answers 0.
void ColorScale_Make(VGAColorScale *scale, uint32_t bits, uint32_t mask);

inline uint32_t ColorScale_Apply(const VGAColorScale &scale, uint32_t component) {
  return (uint32_t)(((uint64_t)component * scale.multiplier) >> scale.shift) & scale.mask;
}
