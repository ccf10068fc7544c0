// Writes seeds for qelfer_fuzz: for a few catalog rows, a header and a payload that
// decodes under the row's format, so the fuzzer starts from valid messages.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/catalog.h"
#include "ipc/qelfer.h"

// Each seed is laid out as the fuzzer splits it: two bytes of row index, one byte for the part, an
// encoded header, then the payload. The index is looked up by message id at run time, so seeds
// still match when catalog rows move.
int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s corpus-dir\n", argv[0]);
    return 2;
  }
  // Payload integers are stored low byte first, and a string's length counts its closing zero:
  // 'm', 'e', 0 has length 3.
  struct Seed {
    int id;
    bool reply;
    std::vector<uint8_t> payload;
  } seeds[] = {
      {3, true, {28, 0, 0, 0}},                                    // "<d"
      {273, false, {5, 0, 0, 0}},                                  // ">d"
      {273, true, {3, 0, 0, 0, 'm', 'e', 0}},                      // "<s"
      {360, false, {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'a', 0}},  // ">d*s>d"
      {330, false, {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0}},
  };
  std::span<const IPCCatalogRow> rows = IPCCatalog_Rows();
  int n = 0;
  for (const Seed &s : seeds) {
    size_t index = 0;
    while (index < rows.size() && rows[index].message.id != s.id) index++;
    // An id the catalog lacks is skipped before n advances, so file numbers stay consecutive.
    if (index == rows.size()) continue;
    // The index goes low byte first, as the fuzzer joins it: row 300 becomes 44, 1.
    std::vector<uint8_t> bytes = {(uint8_t)index, (uint8_t)(index >> 8), (uint8_t)s.reply};
    QELferHeader h{QELFER_MAGIC, (uint32_t)s.payload.size(), 1,
                   (uint16_t)(s.id | (s.reply ? QELFER_REPLY_BIT : 0)), 2, 0};
    uint8_t hb[QELFER_HEADER_SIZE];
    QELfer_EncodeHeader(&h, hb);
    bytes.insert(bytes.end(), hb, hb + QELFER_HEADER_SIZE);
    bytes.insert(bytes.end(), s.payload.begin(), s.payload.end());
    std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 1;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  return 0;
}
