// SVGAFIFO: the guest's command ring, drained once in every update step of the SVGA
// front end.
//
// Owns the layout of the "SVGAFIFO" region (four register words, then the ring of command
// words), the command table (ids, names, argument counts, capability bits), and one pass
// over the ring: each whole command is executed through the active back end's operation
// or, where that slot is empty, through the software emulation (display/svgaemulate.h),
// UPDATE rectangles are gathered and handed on before any later drawing, the bypass cursor
// is hidden under drawing, and the stop register moves past what was consumed. A define
// command too large for one pass keeps its state in the shared SVGAState ("continued").
//
// The guest writes the ring and its min, max and next-command registers at any time: they
// are read once per pass and checked against the mapped region before a word is read; a
// ring whose bounds lie is not read at all. Every size, rectangle, object id, depth and
// raster operation of a command is checked in 64 bits before use; a bad command is
// skipped with one log line, never a write outside the frame or an end of the program.
#pragma once

#include <cstdint>

#include "display/svga.h"
#include "display/svgacursor.h"

// Byte offsets of the ring's registers at the start of the region.
constexpr uint32_t SVGA_FIFO_MIN = 0;
constexpr uint32_t SVGA_FIFO_MAX = 4;
constexpr uint32_t SVGA_FIFO_NEXT_CMD = 8;
constexpr uint32_t SVGA_FIFO_STOP = 12;
constexpr uint32_t SVGA_FIFO_REGISTERS_BYTES = 16;

enum SVGACommand : uint32_t {
  SVGA_CMD_INVALID = 0,
  SVGA_CMD_UPDATE = 1,
  SVGA_CMD_RECT_FILL = 2,
  SVGA_CMD_RECT_COPY = 3,
  SVGA_CMD_DEFINE_BITMAP = 4,
  SVGA_CMD_DEFINE_BITMAP_SCANLINE = 5,
  SVGA_CMD_DEFINE_PIXMAP = 6,
  SVGA_CMD_DEFINE_PIXMAP_SCANLINE = 7,
  SVGA_CMD_RECT_BITMAP_FILL = 8,
  SVGA_CMD_RECT_PIXMAP_FILL = 9,
  SVGA_CMD_RECT_BITMAP_COPY = 10,
  SVGA_CMD_RECT_PIXMAP_COPY = 11,
  SVGA_CMD_FREE_OBJECT = 12,
  SVGA_CMD_RECT_ROP_FILL = 13,
  SVGA_CMD_RECT_ROP_COPY = 14,
  SVGA_CMD_RECT_ROP_BITMAP_FILL = 15,
  SVGA_CMD_RECT_ROP_PIXMAP_FILL = 16,
  SVGA_CMD_RECT_ROP_BITMAP_COPY = 17,
  SVGA_CMD_RECT_ROP_PIXMAP_COPY = 18,
  SVGA_CMD_DEFINE_CURSOR = 19,
  SVGA_CMD_DISPLAY_CURSOR = 20,
  SVGA_CMD_MOVE_CURSOR = 21,
  SVGA_CMD_COUNT = 22,
};

// Capability bits of reg[SVGA_REG_CAPABILITIES] that the commands need.
enum SVGACapability : uint32_t {
  SVGA_CAP_RECT_FILL = 0x01,
  SVGA_CAP_RECT_COPY = 0x02,
  SVGA_CAP_RECT_PAT_FILL = 0x04,
  SVGA_CAP_OFFSCREEN = 0x08,
  SVGA_CAP_RASTER_OP = 0x10,
  SVGA_CAP_CURSOR = 0x20,
};

// Data words of a define command kept in the pass's own buffer; larger ones are
// allocated and may continue over passes.
constexpr uint32_t SVGA_FIFO_PASS_BUFFER_WORDS = 2048;

// The command's name ("SVGA_CMD_RECT_FILL"; "unknown" for 0 and anything above 21).
const char *SVGAFIFO_CommandName(uint32_t id);
// Argument words after the command word (0 for an unknown id).
uint32_t SVGAFIFO_ArgumentWords(uint32_t id);

// One pass over the ring of the module's mapped FIFO; the number of commands executed.
// Called by the update step with the shared-state lock held.
int32_t SVGAUIProcessFIFO(SVGAState *state);

// Puts the FIFO pass and the software emulation into the front end's and the cursor's
// hook tables (the other hooks are left as they are).
void SVGAFIFO_FillHooks(SVGAUIHooks *ui, SVGACursorHooks *cursor);
