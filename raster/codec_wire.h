// Wire constants of the run-length and hextile streams.
#pragma once

#include <cstdint>

// Run-length control byte: bit 7 set is a run of (c & 0x7F) + 1 copies of one pixel,
// clear a literal of c + 1 pixels.
constexpr uint8_t RLE_RUN_BIT = 0x80;
constexpr int RLE_MAX_PACKET = 128;
// The encoder starts a run only at three equal pixels: a run of two costs as much as a
// literal of two at one byte per pixel and cuts the literal around it in two.
constexpr int RLE_MIN_RUN = 3;

constexpr int HEXTILE_SIZE = 16;
// Only this exact value is a raw tile; otherwise the bits below say what follows.
constexpr uint8_t HEXTILE_RAW = 1;
constexpr uint8_t HEXTILE_BACKGROUND = 2;
constexpr uint8_t HEXTILE_FOREGROUND = 4;
constexpr uint8_t HEXTILE_ANY_SUBRECTS = 8;
constexpr uint8_t HEXTILE_SUBRECTS_COLOURED = 16;
// The tile types the encoder writes.
constexpr uint8_t HEXTILE_ONE_COLOUR = HEXTILE_BACKGROUND;
constexpr uint8_t HEXTILE_TWO_COLOURS = HEXTILE_BACKGROUND | HEXTILE_FOREGROUND | HEXTILE_ANY_SUBRECTS;
constexpr uint8_t HEXTILE_MANY_COLOURS = HEXTILE_BACKGROUND | HEXTILE_ANY_SUBRECTS | HEXTILE_SUBRECTS_COLOURED;

// Subrectangle corners, inclusive, packed as (x << 4) | y.
constexpr uint8_t HextilePackCorner(int x, int y) { return static_cast<uint8_t>((x << 4) | y); }
constexpr int HextileCornerX(uint8_t b) { return b >> 4; }
constexpr int HextileCornerY(uint8_t b) { return b & 0x0F; }
