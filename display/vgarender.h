// VGARender: the drawing of the guest's VGA screen into a frame of pixels in our own
// memory, shared by the two back ends that render in software (the memory renderer and
// the X back end's main image).
//
// Owns nothing but the algorithms: text cells from the guest's own fonts in plane 2 (with
// the ninth column, line graphics, blink and the cursor), 16-colour planar modes, 256-colour
// modes and the 2-bit interleaved modes, each with one inner loop per pixel size. The
// caller owns the frame and the pixel values. Every pixel rectangle is cut to the guest's
// picture and to the frame in 64 bits before a pixel is written; every video-memory address
// is taken modulo the plane size.
#pragma once

#include <cstdint>

struct VGAState;

struct VGARenderTarget {
  uint8_t *pixels;  // width x height pixels, bytesPerLine bytes a row
  int32_t width, height;
  int32_t bytesPerPixel;  // 1 to 4; pixels are the values' low bytes, little-endian
  int64_t bytesPerLine;
  const uint32_t *pixels16;   // the attribute palette's 16 values
  const uint32_t *pixels256;  // the DAC's 256 values
  const uint8_t *memory;      // the four planes, or NULL (drawn as zero)
  const char *who;            // names the back end in the log line of a bad pixel size
};

// A rectangle of frame pixels; w or h of 0: nothing drawn.
struct VGAPixelRect {
  int64_t x, y, w, h;
};

// The DAC index of attribute palette register i (0-15).
uint32_t VGARender_PaletteIndex(const VGAState *state, int i);
// The pixel value of DAC entry index: its three 6-bit components through the scales (red,
// green, blue), OR-ed.
struct VGAColorScale;
uint32_t VGARender_DacValue(const VGAState *state, const VGAColorScale *scales, uint32_t index);
// Every pixel value of a true-colour frame: the attribute palette's 16 and the DAC's 256.
void VGARender_TrueColorValues(const VGAState *state, const VGAColorScale *scales, uint32_t *pixels16,
                               uint32_t *pixels256);

// The two character maps selected by sequencer register 3 (numbers 0-7) and where a map's
// glyphs start in plane 2.
void VGARender_CharMaps(const VGAState *state, uint32_t *mapA, uint32_t *mapB);
uint32_t VGARender_FontBase(uint32_t map);
// The foreground and background palette entries (0-15) of an attribute.
void VGARender_CellColours(const VGAState *state, uint32_t attribute, uint32_t *fg, uint32_t *bg);
// The character and attribute of a text cell as the guest's memory holds them.
void VGARender_CellAt(const VGAState *state, const uint8_t *memory, int64_t column, int64_t row,
                      uint32_t *character, uint32_t *attribute);

// One text cell, with the cursor's rows inverted when cursor is set. The cell rectangle,
// or an empty one when the cell does not lie wholly inside the frame.
VGAPixelRect VGARender_Char(const VGAState *state, const VGARenderTarget &t, uint32_t character,
                            uint32_t attribute, int32_t column, int32_t row, bool cursor);
// A box of a graphics mode (box units, x2 and y2 exclusive); the pixel rectangle drawn.
VGAPixelRect VGARender_Planar(const VGAState *state, const VGARenderTarget &t, int32_t x1,
                              int32_t y1, int32_t x2, int32_t y2);
VGAPixelRect VGARender_256(const VGAState *state, const VGARenderTarget &t, int32_t x1, int32_t y1,
                           int32_t x2, int32_t y2);
VGAPixelRect VGARender_CGA(const VGAState *state, const VGARenderTarget &t, int32_t x1, int32_t y1,
                           int32_t x2, int32_t y2);
// The repeat factor of planar pixels, max(1, pixelWidth / boxWidth / 8), cut to the frame;
// 0 when the mode has no box width.
int64_t VGARender_PlanarScale(const VGAState *state, const VGARenderTarget &t);
