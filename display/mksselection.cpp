// The selection store.
#include "display/mksselection.h"

#include <X11/Xatom.h>

#include <cstdlib>
#include <cstring>

#include "display/mksclient.h"
#include "display/mkscore.h"
#include "display/xinfo.h"
#include "foundation/preference.h"

namespace {

// Room after the text: a whole last piece and the NUL that ends the text.
constexpr int32_t kSpare = 5;
// The longest property we read: 1024 words, more than the bound.
constexpr long kFetchWords = 1024;

// A buffer is held in the guest, host and receiving states and is absent in the other two. Reader
// and writer share position; it moves in steps of 4 in the piece calls, so it may end past length.
struct SelectionStore {
  char *buffer;
  int32_t length;
  int32_t position;
  MKSXSelectionState state;
};
SelectionStore store;

bool Exchange(void) { return Preference_GetBool(true, "pref.exchangeSelections"); }

// Resetting the whole record along with the free puts the state back to none and leaves no stale
// pointer, so a second call is harmless.
void FreeBuffer(void) {
  free(store.buffer);
  store = SelectionStore{};
}

Display *Dpy(void) { return XInfo_Get()->display; }

}  // namespace

MKSXSelectionState MKSX_SelectionState(void) { return store.state; }

// In the remote set-up the clear also goes out as a message. Setting a length and fetching the
// host's text both pass through here, so they send it too.
void MKSX_SelectionClear(void) {
  FreeBuffer();
  if (MKS_IsRemote()) MKSClient_SendClearSelection();
}

// A reader polls this: the first call in state none asks the X server and gives -1, later calls
// give -1 until MKSX_SelectionFetch has stored the text.
int32_t MKSX_SelectionLength(void) {
  if (!Exchange()) return -2;
  switch (store.state) {
    case MKSX_SELECTION_GUEST:
    case MKSX_SELECTION_HOST:
      store.position = 0;
      return store.length;
    case MKSX_SELECTION_RECEIVING:
    case MKSX_SELECTION_REQUESTED:
      return -1;
    default:
      break;
  }
  MKSX_SelectionClear();
  // With no display or parent window nothing is asked and the state stays none, so the next call
  // tries again.
  if (Dpy() && XInfo_Get()->parent) {
    // The answer lands in the PRIMARY property of the parent window, which is where
    // MKSX_SelectionFetch reads it. The flush is needed because no reply is awaited here.
    XConvertSelection(Dpy(), XA_PRIMARY, XA_STRING, XA_PRIMARY, XInfo_Get()->parent, CurrentTime);
    XFlush(Dpy());
    store.state = MKSX_SELECTION_REQUESTED;
  }
  return -1;
}

// For 6 bytes of text the first call returns bytes 0-3 and the second starts at byte 4 and reaches
// past the text; position is then 8 and further calls return 0. The reader needs the length to
// know where the text ends.
uint32_t MKSX_SelectionNextPiece(void) {
  if (!Exchange()) return 0;
  if ((store.state != MKSX_SELECTION_GUEST && store.state != MKSX_SELECTION_HOST) || !store.buffer ||
      store.position >= store.length) {
    return 0;
  }
  uint32_t piece = 0;
  // The buffer has room for a whole piece past the end; the bytes after the text are 0.
  memcpy(&piece, store.buffer + store.position, 4);
  store.position += 4;
  return piece;
}

int32_t MKSX_SelectionRead(char *buffer, int32_t size) {
  if (!Exchange() || size <= 0 || !store.buffer) return 0;
  if (store.state != MKSX_SELECTION_GUEST && store.state != MKSX_SELECTION_HOST) return 0;
  // After piece reads position can exceed length, for example 8 against 6, which makes left -2;
  // the test on count turns that into 0 bytes.
  int32_t left = store.length - store.position;
  int32_t count = left < size ? left : size;
  if (count <= 0) return 0;
  memcpy(buffer, store.buffer + store.position, (size_t)count);
  store.position += count;
  return count;
}

void MKSX_SelectionSetLength(int32_t length) {
  if (!Exchange()) return;
  // The old text goes before the length is checked, so a refused length still leaves the store
  // empty.
  MKSX_SelectionClear();
  if (length == 0) {
    if (Dpy()) XSetSelectionOwner(Dpy(), XA_PRIMARY, None, CurrentTime);
    return;
  }
  if (length < 1 || length > MKSX_SELECTION_MAX) return;
  // The last piece starts at length - 1 at the latest and ends at length + 2. For length 5 it
  // covers bytes 4-7 of a 10-byte buffer.
  store.buffer = static_cast<char *>(calloc((size_t)length + kSpare, 1));
  if (!store.buffer) return;
  store.length = length;
  store.state = MKSX_SELECTION_RECEIVING;
}

void MKSX_SelectionSetPiece(uint32_t piece) {
  if (!Exchange()) return;
  if (store.state == MKSX_SELECTION_RECEIVING && store.buffer && store.position < store.length) {
    memcpy(store.buffer + store.position, &piece, 4);
    store.position += 4;
    // A length that is not a multiple of 4 ends inside the last piece: ">=", so the
    // text is complete there and no later piece is stored one byte past the buffer.
    if (store.position >= store.length) {
      store.buffer[store.length] = '\0';
      store.state = MKSX_SELECTION_GUEST;
      if (Dpy() && XInfo_Get()->parent) {
        // PRIMARY is claimed once the text is complete, so another client cannot be promised text
        // that is still arriving.
        XSetSelectionOwner(Dpy(), XA_PRIMARY, XInfo_Get()->parent, CurrentTime);
        XFlush(Dpy());
      }
    }
    return;
  }
  // The guest tools may send one piece more than the text needs.
  if (store.state == MKSX_SELECTION_GUEST && store.position < (int64_t)store.length + 4) {
    store.position += 4;
    return;
  }
  MKSX_SelectionClear();
}

void MKSX_SelectionFetch(void) {
  // Clearing first means a failed or refused conversion leaves state none, and the next
  // MKSX_SelectionLength asks again.
  MKSX_SelectionClear();
  Display *d = Dpy();
  if (!d || !XInfo_Get()->parent) return;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char *data = nullptr;
  int status = XGetWindowProperty(d, XInfo_Get()->parent, XA_PRIMARY, 0, kFetchWords, False, XA_STRING, &type,
                                  &format, &items, &left, &data);
  // The item count is a byte count only at format 8, so any other type or format is treated as no
  // text.
  if (status == Success && data && type == XA_STRING && format == 8) {
    int32_t length = items > (unsigned long)MKSX_SELECTION_MAX ? MKSX_SELECTION_MAX : (int32_t)items;
    store.buffer = static_cast<char *>(calloc((size_t)length + kSpare, 1));
    if (store.buffer) {
      memcpy(store.buffer, data, (size_t)length);
      store.length = length;
      store.state = MKSX_SELECTION_HOST;
    }
  }
  if (data) XFree(data);
}

// Every request gets an answer while there is a display; a property of None in it tells the
// requestor that the conversion was refused.
void MKSX_SelectionAnswer(const XSelectionRequestEvent *request) {
  Display *d = Dpy();
  if (!d) return;
  XSelectionEvent answer{};
  answer.type = SelectionNotify;
  answer.display = d;
  answer.requestor = request->requestor;
  answer.selection = request->selection;
  answer.target = request->target;
  answer.time = request->time;
  answer.property = None;
  if (store.state == MKSX_SELECTION_GUEST && request->target == XA_STRING && store.buffer) {
    // Older clients may leave the property as None; by X convention the target atom then names the
    // property.
    Atom property = request->property != None ? request->property : request->target;
    XChangeProperty(d, request->requestor, property, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<unsigned char *>(store.buffer), store.length);
    answer.property = property;
  }
  XSendEvent(d, request->requestor, False, 0, reinterpret_cast<XEvent *>(&answer));
  XFlush(d);
}
