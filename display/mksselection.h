// MKSX selection store: the text that travels between the guest, the remote display
// server and this display's X selection, held as bytes with a length.
//
// Owns one buffer. A writer gives the length first and then the text in 32-bit pieces
// in memory order; a reader takes the length and then the pieces (or the whole text).
// The length is bounded, and pieces past it are dropped, so neither side can make the
// store grow without limit or write outside it.
#pragma once

#include <cstdint>

constexpr int32_t MKSX_SELECTION_MAX = 1 << 20;

// The length now held, 0 for none.
int32_t MKSX_SelectionLength(void);
// The whole text (length bytes, then a NUL) or NULL for none; owned by the store.
const char *MKSX_SelectionRead(void);
// The next 4 bytes for a reader, 0 past the end.
uint32_t MKSX_SelectionNextPiece(void);
// Starts a new text of that length (negative or above the bound: cleared).
void MKSX_SelectionSetLength(int32_t length);
// Appends 4 bytes of the text being written.
void MKSX_SelectionSetPiece(uint32_t piece);
void MKSX_SelectionClear(void);
