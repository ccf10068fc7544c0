// The remote display server's input half: keyboard, pointer and focus from the viewers to
// the virtual machine, notifications from the guest tools to the viewers, and the
// selection between the viewers' X displays and the guest.
#include <algorithm>
#include <cstring>

#include "display/mksserver.h"
#include "display/mksserver_impl.h"
#include "foundation/log.h"
#include "foundation/preference.h"
#include "ipc/catalog.h"
#include "ipc/ipc.h"
#include "ipc/qelfer.h"

namespace mksserver {
namespace {

// Viewer input passes through handlers that first resolve the sender with CallerClient, then go
// either to a core hook or to the QEL process. Guest notifications take the other direction and
// are broadcast to the connected viewers. Selections cross in 4-byte words: a viewer's text is
// stored in its slot and read out by MKSServer_GetSelLength followed by repeated
// MKSServer_GetNextSelPiece, while the guest's text is announced by MKSServer_SetSelLength and
// filled by MKSServer_SetNextSelPiece. The shared guestSel state keeps these two sequences from
// overlapping.
constexpr int kMsgInsertKey = 160, kMsgInsertMouse = 161, kMsgQELTestPost = 589;
constexpr int kMsgGetSelection = 341, kMsgSetSelection = 342;
constexpr int kMsgSetPointer = 343, kMsgSetLEDs = 344, kMsgSetMouseParams = 345;

bool ExchangeSelections() { return Preference_GetBool(true, "pref.exchangeSelections"); }

// The arguments are held by value and passed on unmoved, because the same set is sent again for
// each viewer.
template <typename... A>
void SendToAll(int id, A... args) {
  for (Client &c : State().clients) {
    if (c.inUse && !IPC_IsThreadClosed(c.peer)) QELfer_Send(id, c.peer, args...);
  }
}

}  // namespace

IPCThread *QELPeer(const char *what) {
  IPCThread *qel = IPC_LookupThreadByType(IPC_TYPE_QEL);
  // A lookup that yields the current thread itself counts as no QEL process, so nothing is sent
  // back to the caller.
  if (qel == nullptr || qel == IPC_MyThread()) {
    Log_Message("MKS server: no QEL process for %s; dropped.\n", what);
    return nullptr;
  }
  return qel;
}

void FreeClientSelection(Client *c) {
  c->selection.reset();
  c->selectionLength = c->selectionBytes = c->selectionReadPos = 0;
}

// Also aborts a read in progress: with readIndex at -1 the next MKSServer_GetNextSelPiece returns
// 0. The viewer's own stored selection is left alone.
void ClearGuestSelection(void) {
  GuestSelection &g = State().guestSel;
  g.buffer.clear();
  g.buffer.shrink_to_fit();
  g.readIndex = -1;
  g.readPeer = nullptr;
  g.state = kGuestSelNone;
  g.length = g.writePos = 0;
}

}  // namespace mksserver

using namespace mksserver;

void MKSServer_RequestKeyboard(int32_t scanCode, int32_t down) {
  Client *c = CallerClient();
  if (c == nullptr) return;
  // Checked before either route, so neither the hook nor the QEL process sees a bad value: 511
  // passes, 512 closes the viewer.
  if (scanCode < 0 || scanCode > MKSSERVER_MAX_SCANCODE || down < 0 || down > 1) {
    Log_Warning("MKS server key event %d (%d) out of range.\n", scanCode, down);
    CloseClient(c, "malformed key event");
    return;
  }
  if (State().core.keyEvent != nullptr) {
    State().core.keyEvent(scanCode, down != 0);
  } else if (IPCThread *qel = QELPeer("a key event")) {
    QELfer_Send(kMsgInsertKey, qel, scanCode, down);
  }
}

void MKSServer_RequestMouse(int32_t dx, int32_t dy, int32_t wheel, int32_t left, int32_t middle,
                            int32_t right, int32_t fourth) {
  if (CallerClient() == nullptr) return;
  if (IPCThread *qel = QELPeer("a mouse event")) {
    QELfer_Send(kMsgInsertMouse, qel, dx, dy, wheel, left, middle, right, fourth);
  }
}

void MKSServer_GrabXY(int32_t hostX, int32_t hostY, int32_t guestX, int32_t guestY) {
  if (CallerClient() == nullptr) return;
  if (State().core.setPointerPositions != nullptr) {
    State().core.setPointerPositions(hostX, hostY, guestX, guestY);
  }
}

void MKSServer_Focus(int32_t focus) {
  if (CallerClient() == nullptr) return;
  if (State().core.pointerLeft != nullptr) State().core.pointerLeft(focus != 0);
}

void MKSServer_QELTestPost(void) {
  if (CallerClient() == nullptr) return;
  if (IPCThread *qel = QELPeer("a test post")) QELfer_Send(kMsgQELTestPost, qel);
}

void MKSServer_SetPointer(int32_t x, int32_t y) { SendToAll(kMsgSetPointer, x, y); }

void MKSServer_SetLEDs(int32_t bits) { SendToAll(kMsgSetLEDs, bits); }

void MKSServer_SetMouseParams(void) {
  // Zeros are what the viewers receive when no hook fills these in.
  int32_t resolution = 0, rate = 0;
  if (State().core.mouseParams != nullptr) State().core.mouseParams(&resolution, &rate);
  SendToAll(kMsgSetMouseParams, resolution, rate);
}

// --- Selection ---

void MKSServer_UpdateSelection(int32_t length, std::span<const uint32_t> words) {
  Client *c = CallerClient();
  if (c == nullptr) return;
  const int64_t room = (int64_t)words.size() * 4;
  // A length below zero or beyond the words sent is a lie about the message itself.
  if (length < 0 || length > room) {
    Log_Warning("MKS server selection of %d bytes in %zu words refused.\n", length, words.size());
    CloseClient(c, "malformed selection");
    return;
  }
  // A new viewer selection replaces both the guest's selection and this viewer's earlier one, even
  // when the message turns out to be empty.
  ClearGuestSelection();
  FreeClientSelection(c);
  // With no words, room is 0 and the trimming below would give a length of -1.
  if (words.empty()) return;
  // One byte must remain for the closing 0: two words with length 8 are cut to 7, losing the last
  // byte, while length 5 stays as it is.
  if (length >= room) {
    Log_Message("MKS server invalid selection length.\n");
    length = (int32_t)room - 1;
  }
  c->selection.reset(new uint8_t[room]);
  memcpy(c->selection.get(), words.data(), (size_t)room);
  c->selection[length] = 0;
  c->selectionLength = length;
  c->selectionBytes = (int32_t)room;
}

void MKSServer_ClearSelection(void) {
  Client *c = CallerClient();
  if (c == nullptr) return;
  ClearGuestSelection();
  FreeClientSelection(c);
}

// Starts a guest read and returns its length, taking the lowest slot that holds text. The answer
// is -2 when exchange is switched off, and -1 while another transfer is under way or no viewer has
// text yet.
int32_t MKSServer_GetSelLength(void) {
  if (!ExchangeSelections()) return -2;
  GuestSelection &g = State().guestSel;
  if (g.state == kGuestSelReceiving || g.state == kGuestSelReading) return -1;
  for (int i = 0; i < MKSSERVER_MAX_CLIENTS; i++) {
    Client &c = State().clients[i];
    if (!c.inUse || c.selectionLength <= 0) continue;
    c.selectionReadPos = 0;
    g.readIndex = i;
    g.readPeer = c.peer;
    g.state = kGuestSelReading;
    return c.selectionLength;
  }
  // Leaves the state at none, so a later call scans the slots again and finds whatever a viewer
  // has stored by then.
  ClearGuestSelection();
  SendToAll(kMsgGetSelection);
  return -1;
}

uint32_t MKSServer_GetNextSelPiece(void) {
  GuestSelection &g = State().guestSel;
  if (g.readIndex < 0) return 0;
  Client &c = State().clients[g.readIndex];
  // The guest reads the selection of the viewer it started with, never of one that took
  // the slot since.
  if (!c.inUse || c.peer != g.readPeer || !c.selection || c.selectionReadPos >= c.selectionLength) {
    if (c.inUse && c.peer == g.readPeer) FreeClientSelection(&c);
    g.readIndex = -1;
    g.readPeer = nullptr;
    g.state = kGuestSelNone;
    return 0;
  }
  uint32_t word = 0;
  // Reading 4 bytes stays in bounds because the buffer is whole words and the position is a
  // multiple of 4 below the length. For length 5 in 8 bytes, reads happen at 0 and 4; the next
  // call sees 8 >= 5, frees the selection and returns 0.
  memcpy(&word, c.selection.get() + c.selectionReadPos, 4);
  c.selectionReadPos += 4;
  return word;
}

void MKSServer_SetSelLength(int32_t length) {
  if (!ExchangeSelections()) return;
  // Runs before the range check, so a length that is refused still discards the previous
  // selection.
  ClearGuestSelection();
  if (length < 1 || length > MKSSERVER_MAX_GUEST_SELECTION) return;
  GuestSelection &g = State().guestSel;
  g.state = kGuestSelReceiving;
  g.length = length;
  g.writePos = 0;
  // The last word may run up to 3 bytes past the length, and the copy sent to viewers up to 4; the
  // extra 5 bytes cover both.
  g.buffer.assign((size_t)length + 5, 0);
}

void MKSServer_SetNextSelPiece(uint32_t word) {
  GuestSelection &g = State().guestSel;
  // Words that arrive without an announced length, or after the last expected one, are dropped.
  if (g.buffer.empty() || g.state != kGuestSelReceiving) return;
  memcpy(g.buffer.data() + g.writePos, &word, 4);
  g.writePos += 4;
  if (g.writePos < g.length) return;
  g.state = kGuestSelComplete;
  g.buffer[(size_t)g.length] = 0;
  // Rounds up with room for the closing 0: length 5 gives 2 words, and length 4 also gives 2, the
  // second holding the terminator.
  const size_t count = ((size_t)g.length + 4) / 4;
  std::vector<uint32_t> words(count);
  memcpy(words.data(), g.buffer.data(), count * 4);
  SendToAll(kMsgSetSelection, g.length, std::span<const uint32_t>(words));
}

// --- Bindings ---

void MKSServer_BindMessages(void) {
  // Handlers 322 to 328 receive no slot number in their arguments, so they depend on CallerClient
  // to tell which viewer sent the message.
  IPCCatalog_Bind(320, MKSServer_RequestInitial);
  IPCCatalog_Bind(321, MKSServer_RequestUpdate);
  IPCCatalog_Bind(322, MKSServer_RequestKeyboard);
  IPCCatalog_Bind(323, MKSServer_RequestMouse);
  IPCCatalog_Bind(324, MKSServer_UpdateSelection);
  IPCCatalog_Bind(325, MKSServer_ClearSelection);
  IPCCatalog_Bind(326, MKSServer_GrabXY);
  IPCCatalog_Bind(327, MKSServer_Focus);
  IPCCatalog_Bind(328, MKSServer_QELTestPost);
}
