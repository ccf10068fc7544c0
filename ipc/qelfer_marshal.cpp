// The wire forms of the message layer: the 24-byte header and payloads laid out by
// format strings. Everything here works on byte spans field by field, so the layout never
// depends on how the compiler packs a struct, and every length read from a peer is
// checked against what is really left before it is used.
#include <climits>
#include <cstring>

#include "foundation/panic.h"
#include "ipc/qelfer.h"
#include "ipc/ipc.h"

namespace {

constexpr const char *kTag = "F(750)";

// Low byte first, built by shifts, so the result depends neither on the host's byte order nor on p
// being aligned. PutU32, PutU64 and the Get functions follow the same rule and have to change
// together with this one.
void PutU16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
void PutU32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
void PutU64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}
uint16_t GetU16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t GetU32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
// The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
uint64_t GetU64(const uint8_t *p) { return (uint64_t)GetU32(p) | ((uint64_t)GetU32(p + 4) << 32); }

// One slot of a part: an item, or an array item merged with its count item.
struct Slot {
  char dir;   // '>', '<', '*', '&' ("|" and "$" folded into "<" and "&")
  char type;  // 'a', 'd', 'f', 'l', 's', 'b'
  bool array;
};

bool IsOutDir(char dir) { return dir == '<' || dir == '&' || dir == '|' || dir == '$'; }
bool IsArrayDir(char dir) { return dir == '*' || dir == '&' || dir == '$'; }
bool IsTypeLetter(char t) { return t && strchr("adflsbv", t) != nullptr; }
bool IsElemLetter(char t) { return t && strchr("adfls", t) != nullptr; }

// Parses a format (or one of its parts) into slots. FALSE when it does not parse.
// *outputAt (optional) gets the offset of the first output item (strlen when none).
bool ParseSlots(const char *format, Slot *slots, int *count, size_t *outputAt) {
  if (!format) format = "";
  size_t len = strlen(format);
  *count = 0;
  if (outputAt) *outputAt = len;
  if (len % 2) return false;
  bool inOutput = false;
  for (size_t i = 0; i < len; i += 2) {
    char dir = format[i], type = format[i + 1];
    if (!strchr("><*&|$", dir) || !IsTypeLetter(type)) return false;
    bool out = IsOutDir(dir);
    if (out && !inOutput) {
      inOutput = true;
      if (outputAt) *outputAt = i;
    }
    if (!out && inOutput) return false;  // inputs come first
    // A 'v' item makes no slot and so takes no value, but it has already gone through the ordering
    // check: "<v" still marks where the outputs start.
    if (type == 'v') {
      if (IsArrayDir(dir)) return false;
      continue;
    }
    // Folding '|' into '<' and '$' into '&' here lets the size, write and read code test for '*'
    // alone when it matters.
    Slot s{dir == '|' ? '<' : dir == '$' ? '&' : dir, type, IsArrayDir(dir)};
    if (s.array) {
      // An array needs the two characters of its count item behind it, and 'b' can't be an element
      // type.
      if (!IsElemLetter(type) || i + 4 > len) return false;
      char cdir = format[i + 2], ctype = format[i + 3];
      // The count must be a 'd' going the same way as its array: '>' after '*', '<' or '|' after
      // '&' and '$'.
      bool countOk = ctype == 'd' && (out ? (cdir == '<' || cdir == '|') : cdir == '>');
      if (!countOk) return false;
      i += 2;
    }
    // Checked before the store, because callers pass a fixed array of QELFER_MAX_SLOTS entries.
    if (*count >= QELFER_MAX_SLOTS) return false;
    slots[(*count)++] = s;
  }
  return true;
}

bool ValueFits(const Slot &s, const QELferValue &v) {
  return v.type == s.type && v.array == s.array;
}

uint64_t ElemSize(char type) {
  switch (type) {
    case 'd': return 4;
    case 'f':
    case 'l': return 8;
    default: return 1;
  }
}

// A null string is a bare zero length (4 bytes), while "" has length 1 for its NUL (5 bytes), so
// the two stay distinct across the wire.
uint64_t StringWireSize(const char *s) { return 4 + (s ? (uint64_t)strlen(s) + 1 : 0); }

// Must agree byte for byte with what PutSlot writes, since this is how the room for it is
// measured. The sums are 64-bit, so a 32-bit count times 8 can't wrap.
uint64_t SlotWireSize(const Slot &s, const QELferValue &v) {
  if (!s.array) {
    switch (s.type) {
      case 'a':
      case 'd': return 4;
      case 'f':
      case 'l': return 8;
      case 's': return StringWireSize(v.s);
      case 'b': return 4 + (uint64_t)v.count;
    }
    return 0;
  }
  uint64_t n = v.count;
  switch (s.type) {
    // Byte arrays are padded to a multiple of 4: five elements take 4 + 8 = 12 bytes.
    case 'a': return 4 + (n + 3) / 4 * 4;
    case 's': {
      // An input array of "ab" and null takes 4 for the count, 8 reserved, 7 for "ab" and 4 for
      // the null, 23 in all; as an output array it takes 15.
      uint64_t total = 4 + (s.dir == '*' ? 4 * n : 0);
      const char *const *elems = static_cast<const char *const *>(v.data);
      for (uint64_t i = 0; i < n; i++) total += StringWireSize(elems[i]);
      return total;
    }
    default: return 4 + n * ElemSize(s.type);
  }
}

uint8_t *PutString(uint8_t *p, const char *s) {
  if (!s) {
    PutU32(p, 0);
    return p + 4;
  }
  size_t n = strlen(s) + 1;
  PutU32(p, (uint32_t)n);
  memcpy(p + 4, s, n);
  return p + 4 + n;
}

// Writes one slot and returns the position just after it, which is where the next one starts.
// There are no bounds checks here: the caller provides the room that SlotWireSize measured.
uint8_t *PutSlot(uint8_t *p, const Slot &s, const QELferValue &v) {
  if (!s.array) {
    switch (s.type) {
      // A single 'a' is widened to a full 4-byte word, unlike the elements of an 'a' array, which
      // are packed.
      case 'a': PutU32(p, v.a); return p + 4;
      case 'd': PutU32(p, (uint32_t)v.d); return p + 4;
      case 'f': {
        uint64_t bits;
        memcpy(&bits, &v.f, 8);
        PutU64(p, bits);
        return p + 8;
      }
      case 'l': PutU64(p, (uint64_t)v.l); return p + 8;
      case 's': return PutString(p, v.s);
      case 'b':
        PutU32(p, v.count);
        if (v.count) memcpy(p + 4, v.data, v.count);
        return p + 4 + v.count;
    }
    return p;
  }
  uint32_t n = v.count;
  PutU32(p, n);
  p += 4;
  switch (s.type) {
    case 'a': {
      size_t padded = ((size_t)n + 3) / 4 * 4;
      if (n) memcpy(p, v.data, n);
      // The padding is cleared so that leftover buffer contents don't go out with the message.
      memset(p + n, 0, padded - n);
      return p + padded;
    }
    case 'd': {
      const uint32_t *e = static_cast<const uint32_t *>(v.data);
      for (uint32_t i = 0; i < n; i++, p += 4) PutU32(p, e[i]);
      return p;
    }
    case 'f':
    case 'l': {
      const uint64_t *e = static_cast<const uint64_t *>(v.data);
      for (uint32_t i = 0; i < n; i++, p += 8) PutU64(p, e[i]);
      return p;
    }
    case 's': {
      const char *const *elems = static_cast<const char *const *>(v.data);
      if (s.dir == '*') {
        // Room the receiver once used for its string pointers; we send it zeroed.
        memset(p, 0, 4 * (size_t)n);
        p += 4 * (size_t)n;
      }
      for (uint32_t i = 0; i < n; i++) p = PutString(p, elems[i]);
      return p;
    }
  }
  return p;
}

// A bounded reader over a payload.
struct Reader {
  const uint8_t *base;
  uint64_t size;
  uint64_t pos = 0;
  uint64_t Left() const { return size - pos; }
  // Compares with what is left instead of adding n to pos, so a huge n can't wrap around. It
  // relies on pos never passing size, hence each advance follows a check.
  bool Has(uint64_t n) const { return n <= Left(); }
};

// Sets *out to a pointer into the payload, not a copy, so the payload must outlive the string.
bool ReadString(Reader &r, const char **out, const char **why) {
  if (!r.Has(4)) return *why = "string length past the end", false;
  uint64_t n = GetU32(r.base + r.pos);
  r.pos += 4;
  if (n == 0) {
    *out = nullptr;
    return true;
  }
  if (!r.Has(n)) return *why = "string longer than the payload", false;
  const char *s = reinterpret_cast<const char *>(r.base + r.pos);
  // The first NUL must be the last of the n bytes, which rejects both a missing terminator and one
  // in the middle.
  if (memchr(s, 0, n) != s + n - 1) return *why = "string without its NUL", false;
  *out = s;
  r.pos += n;
  return true;
}

bool ReadSlot(Reader &r, const Slot &s, QELferValue &v, QELferDecoded *out, const char **why) {
  v = QELferValue{};
  v.type = s.type;
  v.array = s.array;
  if (!s.array) {
    switch (s.type) {
      case 'a':
      case 'd':
        if (!r.Has(4)) return *why = "payload shorter than its items", false;
        // Both fields are filled from the same word; 'a' is its low byte, which comes first on the
        // wire.
        v.a = r.base[r.pos];
        v.d = (int32_t)GetU32(r.base + r.pos);
        r.pos += 4;
        return true;
      case 'f':
      case 'l': {
        if (!r.Has(8)) return *why = "payload shorter than its items", false;
        uint64_t bits = GetU64(r.base + r.pos);
        r.pos += 8;
        v.l = (int64_t)bits;
        memcpy(&v.f, &bits, 8);
        return true;
      }
      case 's': return ReadString(r, &v.s, why);
      case 'b': {
        if (!r.Has(4)) return *why = "blob size past the end", false;
        uint64_t n = GetU32(r.base + r.pos);
        r.pos += 4;
        if (!r.Has(n)) return *why = "blob longer than the payload", false;
        v.data = r.base + r.pos;
        v.count = (uint32_t)n;
        r.pos += n;
        return true;
      }
    }
    return *why = "bad item type", false;
  }
  if (!r.Has(4)) return *why = "array count past the end", false;
  uint64_t n = GetU32(r.base + r.pos);
  r.pos += 4;
  v.count = (uint32_t)n;
  switch (s.type) {
    case 'a': {
      // The count is held in 64 bits, so 0xFFFFFFFF rounds up to 0x100000000 and fails the check
      // below instead of wrapping to 0.
      uint64_t bytes = (n + 3) / 4 * 4;
      if (!r.Has(bytes)) return *why = "array longer than the payload", false;
      v.data = r.base + r.pos;
      r.pos += bytes;
      return true;
    }
    case 'd':
    case 'f':
    case 'l': {
      uint64_t esize = ElemSize(s.type);
      uint64_t bytes = n * esize;
      if (!r.Has(bytes)) return *why = "array longer than the payload", false;
      const uint8_t *src = r.base + r.pos;
      // Elements are used in place when they happen to be aligned (the wire is
      // little-endian like the host); otherwise they are copied once.
      if (reinterpret_cast<uintptr_t>(src) % esize == 0) {
        v.data = src;
      } else {
        // The copy belongs to the arena of out and lives until Clear, even when a later slot fails
        // to decode.
        void *copy = out->Allocate(bytes);
        if (bytes) memcpy(copy, src, bytes);
        v.data = copy;
      }
      r.pos += bytes;
      return true;
    }
    case 's': {
      // Every element takes at least its 4-byte length, and an input array 4 reserved
      // bytes more, so the count is bounded by what is left before the table is made.
      uint64_t per = s.dir == '*' ? 8 : 4;
      // With 20 bytes left an input array may claim 2 elements, not 3. The same test keeps the
      // skip over the reserved words inside the payload.
      if (n > r.Left() / per) return *why = "array count larger than the payload", false;
      if (s.dir == '*') r.pos += 4 * n;
      const char **table = static_cast<const char **>(out->Allocate(n * sizeof(char *)));
      for (uint64_t i = 0; i < n; i++) {
        if (!ReadString(r, &table[i], why)) return false;
      }
      v.data = table;
      return true;
    }
  }
  return *why = "bad array type", false;
}

}  // namespace

// --- Header ---

void QELfer_EncodeHeader(const QELferHeader *h, uint8_t out[QELFER_HEADER_SIZE]) {
  // The offsets are the wire layout: 4 + 4 + 4 + 2 + 2 + 8 = 24 bytes. QELfer_DecodeHeader repeats
  // them and must change along with them.
  PutU32(out + 0, h->magic);
  PutU32(out + 4, h->length);
  PutU32(out + 8, h->seq);
  PutU16(out + 12, h->id);
  PutU16(out + 14, h->priority);
  PutU64(out + 16, h->timestamp);
}

void QELfer_DecodeHeader(const uint8_t in[QELFER_HEADER_SIZE], QELferHeader *h) {
  h->magic = GetU32(in + 0);
  h->length = GetU32(in + 4);
  h->seq = GetU32(in + 8);
  h->id = GetU16(in + 12);
  h->priority = GetU16(in + 14);
  h->timestamp = GetU64(in + 16);
}

bool QELfer_CheckHeader(const QELferHeader *h, const char **why) {
  if (h->magic != QELFER_MAGIC) return *why = "bad magic", false;
  // Only the bits under QELFER_ID_MASK are range-checked, so code indexing by id must apply the
  // mask too.
  if ((h->id & QELFER_ID_MASK) >= QELFER_NUM_MSGS) return *why = "message id out of range", false;
  if (h->length > QELFER_MAX_PAYLOAD) return *why = "payload over 1 MB", false;
  return true;
}

// --- Formats ---

bool QELfer_SplitFormat(const char *format, char *inputPart, char *outputPart) {
  Slot slots[QELFER_MAX_SLOTS];
  int count;
  size_t at;
  if (!format) format = "";
  if (!ParseSlots(format, slots, &count, &at)) return false;
  memcpy(inputPart, format, at);
  inputPart[at] = 0;
  strcpy(outputPart, format + at);
  return true;
}

uint64_t QELfer_MarshalSize(const char *part, std::span<const QELferValue> values) {
  Slot slots[QELFER_MAX_SLOTS];
  int count;
  // UINT64_MAX marks failure because 0 is a real size, that of a part with no slots.
  if (!ParseSlots(part, slots, &count, nullptr) || (size_t)count != values.size()) return UINT64_MAX;
  uint64_t total = 0;
  for (int i = 0; i < count; i++) {
    if (!ValueFits(slots[i], values[i])) return UINT64_MAX;
    total += SlotWireSize(slots[i], values[i]);
  }
  return total;
}

bool QELfer_MarshalInto(const char *part, std::span<const QELferValue> values, uint8_t *out) {
  Slot slots[QELFER_MAX_SLOTS];
  int count;
  if (!ParseSlots(part, slots, &count, nullptr) || (size_t)count != values.size()) return false;
  // All values are checked before the first byte is written, so a mismatch leaves out untouched.
  for (int i = 0; i < count; i++) {
    if (!ValueFits(slots[i], values[i])) return false;
  }
  for (int i = 0; i < count; i++) out = PutSlot(out, slots[i], values[i]);
  return true;
}

bool QELfer_Unmarshal(const char *part, std::span<const uint8_t> payload, QELferDecoded *out,
                      const char **why) {
  // A sink for callers that don't want the reason, so the readers can store through why without
  // testing it.
  static const char *ignored;
  if (!why) why = &ignored;
  Slot slots[QELFER_MAX_SLOTS];
  int count;
  out->count = 0;
  if (!ParseSlots(part, slots, &count, nullptr)) return *why = "bad format", false;
  Reader r{payload.data(), payload.size()};
  for (int i = 0; i < count; i++) {
    if (!ReadSlot(r, slots[i], out->values[i], out, why)) return false;
    // Counts only fully read slots, so after a failure count tells how many values are usable.
    out->count = i + 1;
  }
  // Leftover bytes are an error too: both sides must agree on the format exactly. By now count is
  // already complete, so only the return value shows this failure.
  if (r.pos != r.size) return *why = "payload longer than its items", false;
  return true;
}

// --- Decoded payloads ---

QELferDecoded::~QELferDecoded() { Clear(); }

// Header and data share one malloc, and the block is pushed on the front of the list that Clear
// walks. Zero bytes still get a block, so an empty array has a non-null pointer.
void *QELferDecoded::Allocate(uint64_t bytes) {
  Block *b = static_cast<Block *>(malloc(offsetof(Block, bytes) + (bytes ? bytes : 1)));
  if (!b) PANIC_NOT_IMPLEMENTED(kTag);
  b->next = arena;
  arena = b;
  return b->bytes;
}

// Ends the life of the arena copies, the string tables and the owned message, so no decoded
// pointer into them may be used afterwards. Both pointers end up null, which makes a second call,
// such as the destructor's, harmless.
void QELferDecoded::Clear() {
  while (arena) {
    Block *next = arena->next;
    free(arena);
    arena = next;
  }
  if (owned) {
    IPC_FreeMsg(owned);
    owned = nullptr;
  }
  count = 0;
}

// Returns null for empty or null input; otherwise the copy comes from malloc and is released with
// free.
void *qelfer_detail::QELferCopyBytes(const void *data, uint64_t size) {
  if (size == 0 || !data) return nullptr;
  void *p = malloc(size);
  if (!p) PANIC_NOT_IMPLEMENTED(kTag);
  memcpy(p, data, size);
  return p;
}

bool QELfer_ParseFormat(const char *format, int *slotCount) {
  Slot slots[QELFER_MAX_SLOTS];
  return ParseSlots(format, slots, slotCount, nullptr);
}
