// The selection store.
#include "display/mksselection.h"

#include <cstdlib>
#include <cstring>

namespace {

struct SelectionStore {
  char *text;  // length + 4 bytes, so a whole last piece always fits, NUL-terminated
  int32_t length;
  int32_t writePos;
  int32_t readPos;
};
SelectionStore store;

}  // namespace

int32_t MKSX_SelectionLength(void) { return store.text != nullptr ? store.length : 0; }

const char *MKSX_SelectionRead(void) { return store.text; }

uint32_t MKSX_SelectionNextPiece(void) {
  if (store.text == nullptr || store.readPos >= store.length) return 0;
  uint32_t piece = 0;
  memcpy(&piece, store.text + store.readPos, 4);
  store.readPos += 4;
  return piece;
}

void MKSX_SelectionClear(void) {
  free(store.text);
  store = SelectionStore{};
}

void MKSX_SelectionSetLength(int32_t length) {
  MKSX_SelectionClear();
  if (length < 0 || length > MKSX_SELECTION_MAX) return;
  store.text = static_cast<char *>(calloc((size_t)length + 5, 1));
  if (store.text != nullptr) store.length = length;
}

void MKSX_SelectionSetPiece(uint32_t piece) {
  if (store.text == nullptr || store.writePos >= store.length) return;
  memcpy(store.text + store.writePos, &piece, 4);
  store.writePos += 4;
  store.text[store.length] = '\0';  // the bytes after the text are not ours to keep
}
