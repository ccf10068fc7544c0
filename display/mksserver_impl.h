// Inside the remote display server: the one server record, shared by the picture half
// (mksserver.cpp) and the input and selection half (mksserver_input.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "display/mksserver.h"
#include "raster/rectlist.h"

struct IPCThread;

namespace mksserver {

struct Client {
  bool inUse;
  bool upToDate;
  bool inRequest;
  bool cursorHeld;
  IPCThread *peer;
  uint32_t layoutGen;
  uint32_t cursorGen;
  int32_t cmapFirst, cmapEnd;
  // The viewer's selection: selectionBytes bytes, the text and a 0 after it.
  std::unique_ptr<uint8_t[]> selection;
  int32_t selectionLength;
  int32_t selectionBytes;
  int32_t selectionReadPos;
  RectList region;
  int32_t pendingArea;
};

enum GuestSelectionState : int32_t {
  kGuestSelNone = 0,
  kGuestSelComplete = 1,
  kGuestSelReceiving = 3,
  kGuestSelReading = 4,
};

struct GuestSelection {
  int32_t state;
  int32_t length;
  int32_t writePos;
  std::vector<uint8_t> buffer;  // length + 5 bytes while one exists
  int readIndex;                // slot whose selection the guest reads, -1 none
  IPCThread *readPeer;          // the viewer in that slot when the read began
};

struct Server {
  bool poweredOn;
  bool listening;
  int32_t method;
  int connections;
  Client clients[MKSSERVER_MAX_CLIENTS];
  GuestSelection guestSel;
  MKSServerCoreHooks core;
};

Server &State(void);
// The slot of the current caller; logs and answers NULL for a peer without one.
Client *CallerClient(void);
// Closes a viewer that broke the protocol or fell behind: one log line, then the
// connection goes (its slot is freed by the close callback).
void CloseClient(Client *c, const char *why);
// True while c still holds peer (the viewer has not gone meanwhile).
bool Holds(const Client *c, const IPCThread *peer);
// The QEL process, NULL (logged) when none is connected.
IPCThread *QELPeer(const char *what);
void ClearGuestSelection(void);
void FreeClientSelection(Client *c);

}  // namespace mksserver
