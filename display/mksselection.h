// MKSX selection store: the PRIMARY selection in transit between this display's X clients
// and the guest (through the guest tools or the remote display server).
//
// Owns one buffer and its state: 0 none, 1 the guest's text held (this program owns
// PRIMARY), 2 the host's text fetched, 3 receiving the guest's text, 4 the host's text
// asked for. A writer gives the length first and then the text in 32-bit pieces in memory
// order; a reader takes the length and then the pieces (or bytes). The text is at most
// MKSX_SELECTION_MAX bytes; no piece is written past the buffer, whatever the writer sends.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>

constexpr int32_t MKSX_SELECTION_MAX = 16284;

enum MKSXSelectionState : int32_t {
  MKSX_SELECTION_NONE = 0,
  MKSX_SELECTION_GUEST = 1,
  MKSX_SELECTION_HOST = 2,
  MKSX_SELECTION_RECEIVING = 3,
  MKSX_SELECTION_REQUESTED = 4,
};

MKSXSelectionState MKSX_SelectionState(void);
// The length for a reader: -2 with "pref.exchangeSelections" off, -1 while the text is
// on its way (a first call asks the X server for the host's text), else the length; the
// read position starts over.
int32_t MKSX_SelectionLength(void);
// The next 4 bytes for a reader, 0 past the end.
uint32_t MKSX_SelectionNextPiece(void);
// Up to size bytes from the read position; the count.
int32_t MKSX_SelectionRead(char *buffer, int32_t size);
// Starts the guest's text of that length (0 gives PRIMARY up; above the bound: empty).
void MKSX_SelectionSetLength(int32_t length);
// The next 4 bytes of the guest's text; the last one makes this program own PRIMARY.
void MKSX_SelectionSetPiece(uint32_t piece);
void MKSX_SelectionClear(void);
// X events: the host's text arrived, another client asks for ours, we lost PRIMARY.
void MKSX_SelectionFetch(void);
void MKSX_SelectionAnswer(const XSelectionRequestEvent *request);
