// Fuzzes the decoding of what a peer sends: the 24-byte header and a payload under each
// format of the message catalog (input part of a request, output part of a reply).
// Input: two bytes pick the catalog row, one byte the part, 24 header bytes, the payload.
// A payload that decodes must have exactly the size its values marshal to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ipc/catalog.h"
#include "ipc/qelfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3 + QELFER_HEADER_SIZE) return 0;
  std::span<const IPCCatalogRow> rows = IPCCatalog_Rows();
  if (rows.empty()) return 0;
  const IPCCatalogRow &row = rows[(data[0] | (data[1] << 8)) % rows.size()];
  bool reply = data[2] & 1;
  const char *format = row.message.format ? row.message.format : "";
  size_t len = strlen(format);
  char *in = static_cast<char *>(malloc(len + 1)), *out = static_cast<char *>(malloc(len + 1));
  if (!QELfer_SplitFormat(format, in, out)) abort();  // the catalog's own formats parse

  QELferHeader h;
  QELfer_DecodeHeader(data + 3, &h);
  const char *why = nullptr;
  bool headerOk = QELfer_CheckHeader(&h, &why);
  if (!headerOk && !why) abort();

  std::span<const uint8_t> payload(data + 3 + QELFER_HEADER_SIZE, size - 3 - QELFER_HEADER_SIZE);
  const char *part = reply ? out : in;
  QELferDecoded decoded;
  if (QELfer_Unmarshal(part, payload, &decoded, &why)) {
    std::span<const QELferValue> values(decoded.values, (size_t)decoded.count);
    if (QELfer_MarshalSize(part, values) != payload.size()) abort();
    uint8_t *again = static_cast<uint8_t *>(malloc(payload.size() + 1));
    if (!QELfer_MarshalInto(part, values, again)) abort();
    free(again);
  } else if (!why) {
    abort();
  }
  free(in);
  free(out);
  return 0;
}
