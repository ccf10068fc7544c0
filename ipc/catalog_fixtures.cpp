// The console's test messages 240-249: fixed answers that exercise every item type of
// the marshalling, so a peer written apart from our code can check the wire both ways.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "ipc/catalog.h"

namespace {

// The message layer frees a handler's outputs, so constant fixture data must be handed out as a
// malloc'd copy. The copy is bytewise, which suits plain values only; an array of strings needs a
// strdup per element, as in IPCTest_ArrayMixed2. Returns NULL when malloc fails.
template <typename T>
T *FixtureCopy(const T *values, size_t count) {
  T *copy = static_cast<T *>(malloc(count * sizeof(T)));
  if (copy != nullptr) {
    memcpy(copy, values, count * sizeof(T));
  }
  return copy;
}

template <typename T, size_t N>
void FixtureArray(const T (&values)[N], QELferOwnedArray<T> *out) {
  out->elems = FixtureCopy(values, N);
  // The count follows the pointer: after a failed allocation the array is empty, not three
  // elements behind a NULL.
  out->count = out->elems != nullptr ? (uint32_t)N : 0;
}

// The blob is 20 bytes, starting 11 0 0 0 12 0 0 0, because the words are laid out low byte first
// whatever the host's byte order.
void FixtureBlobOut(QELferOwnedBlob *out) {
  uint8_t blob[IPCTEST_BLOB_WORDS * 4];
  IPCTest_FixtureBlob(blob);
  out->data = FixtureCopy(blob, sizeof blob);
  out->size = out->data != nullptr ? (uint32_t)sizeof blob : 0;
}

char *FixtureString(void) { return strdup(IPCTEST_STRING); }

bool FixtureBlobMatches(QELferBlob blob) {
  uint8_t expected[IPCTEST_BLOB_WORDS * 4];
  IPCTest_FixtureBlob(expected);
  // The size is tested first, so memcmp never reads past the end of a short blob.
  return blob.size == sizeof expected && blob.data != nullptr &&
         memcmp(blob.data, expected, sizeof expected) == 0;
}

}  // namespace

// Checks in item order and names only the first difference; later items may differ too. The byte
// arrives as a 32-bit integer because the row's format starts with ">d".
void IPCTest_AtomicIn(int32_t byteValue, int32_t intValue, double doubleValue,
                      int64_t int64Value, const char *string, QELferBlob blob) {
  // Nothing answers an asynchronous message, so the log is where the result shows.
  const char *differs = nullptr;
  if (byteValue != IPCTEST_BYTE) {
    differs = "byte";
  } else if (intValue != IPCTEST_INT) {
    differs = "integer";
  } else if (doubleValue != IPCTEST_DOUBLE) {
    // The comparison is exact, with no tolerance: 0.35 passes only if it arrives unrounded.
    differs = "double";
  } else if (int64Value != IPCTEST_INT64) {
    differs = "64-bit integer";
  } else if (string == nullptr || strcmp(string, IPCTEST_STRING) != 0) {
    differs = "string";
  } else if (!FixtureBlobMatches(blob)) {
    differs = "blob";
  }
  if (differs != nullptr) {
    Log_Warning("IPCTest_AtomicIn: the %s differs from the fixture\n", differs);
  } else {
    Log_Message("IPCTest_AtomicIn: fixture values received\n");
  }
}

void IPCTest_AtomicOut(uint8_t *byteOut, int32_t *intOut, double *doubleOut, int64_t *int64Out,
                       char **stringOut, QELferOwnedBlob *blobOut) {
  *byteOut = (uint8_t)IPCTEST_BYTE;
  *intOut = IPCTEST_INT;
  *doubleOut = IPCTEST_DOUBLE;
  *int64Out = IPCTEST_INT64;
  *stringOut = FixtureString();
  FixtureBlobOut(blobOut);
}

// The result echoes intValue while the outputs are fixed, so the reply shows that this call's own
// input arrived. The other inputs are decoded but not compared.
int32_t IPCTest_AtomicMixed1(int32_t intValue, const char *string, int64_t int64Value,
                             double *doubleOut, uint8_t *byteOut, QELferOwnedBlob *blobOut) {
  *doubleOut = IPCTEST_DOUBLE;
  *byteOut = (uint8_t)IPCTEST_BYTE;
  FixtureBlobOut(blobOut);
  return intValue;
}

double IPCTest_AtomicMixed2(double doubleValue, int32_t intValue, QELferBlob blob,
                            int32_t *intOut, int64_t *int64Out, char **stringOut) {
  *intOut = IPCTEST_INT;
  *int64Out = IPCTEST_INT64;
  *stringOut = FixtureString();
  return doubleValue;
}

double IPCTest_ArrayMixed1(std::span<const double> doubles, std::span<const uint8_t> bytes,
                           QELferBlob blob, int32_t *intOut, int64_t *int64Out,
                           char **stringOut) {
  *intOut = IPCTEST_INT;
  *int64Out = IPCTEST_INT64;
  *stringOut = FixtureString();
  // Indexing an empty span is undefined, so an empty array answers 0.0; otherwise the first
  // element is echoed.
  return doubles.empty() ? 0.0 : doubles[0];
}

double IPCTest_ArrayMixed2(double doubleValue, std::span<const char *const> strings,
                           int32_t intValue, QELferBlob blob, QELferOwnedArray<int32_t> *intsOut,
                           QELferOwnedArray<int64_t> *int64sOut,
                           QELferOwnedArray<char *> *stringsOut) {
  FixtureArray(IPCTEST_INTS, intsOut);
  FixtureArray(IPCTEST_INT64S, int64sOut);
  constexpr size_t kCount = std::size(IPCTEST_STRINGS);
  stringsOut->elems = static_cast<char **>(calloc(kCount, sizeof(char *)));
  stringsOut->count = stringsOut->elems != nullptr ? (uint32_t)kCount : 0;
  for (uint32_t i = 0; i < stringsOut->count; i++) {
    // The third fixture string is NULL and stays NULL, since strdup must not be given one. The
    // count remains 3, so the reply carries a NULL inside a string array.
    stringsOut->elems[i] = IPCTEST_STRINGS[i] != nullptr ? strdup(IPCTEST_STRINGS[i]) : nullptr;
  }
  return doubleValue;
}

int32_t IPCTest_ArrayMixed3(QELferBlob blob, int32_t intValue, std::span<const int64_t> int64s,
                            QELferOwnedArray<double> *doublesOut,
                            QELferOwnedArray<uint8_t> *bytesOut, char **stringOut) {
  FixtureArray(IPCTEST_DOUBLES, doublesOut);
  FixtureArray(IPCTEST_BYTES, bytesOut);
  *stringOut = FixtureString();
  return intValue;
}

int32_t IPCTest_ReturnInt(int32_t value) { return value; }

double IPCTest_ReturnDouble(double value) { return value; }

char *IPCTest_ReturnString(const char *value) {
  // A NULL string is echoed as NULL.
  return value != nullptr ? strdup(value) : nullptr;
}
