// The wire format against the hand-made golden vectors that the Python peer checks too,
// format parsing, and the typed layer: typed handlers and typed sends of every item type
// through a socket pair whose two ends are both peers of this process.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/ipc_fixture.h"

namespace {

using ipctest::Hex;

// --- The vector file ---

struct Vector {
  // The kind picks the meaning of the other columns. For "ok" and "bad" rows, part is a format
  // string; for "header" rows it holds five decimal numbers. For "bad" and "badheader" rows,
  // values is the expected reason text, not a value list.
  std::string kind, name, part, values, hex;
};

// Strips spaces but not tabs. A string of nothing but spaces makes both searches return npos,
// which is caught before substr would throw on it.
std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// A row needs exactly five fields joined by " | "; other rows are dropped without a message, so
// the tests check how many rows they saw. The spaces belong to the separator, which lets a bare
// bar stand inside a field.
std::vector<Vector> LoadVectors() {
  std::vector<Vector> rows;
  std::istringstream in(ipctest::ReadFile(std::string(HALVEX_PEERS_DIR) + "/qelfer_vectors.txt"));
  std::string line;
  while (std::getline(in, line)) {
    // Trimming also eats the space after a last bar, so a row with an empty last column has no
    // final separator and is dropped. The file writes "-" for an empty column instead.
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    size_t pos = 0, at;
    while ((at = line.find(" | ", pos)) != std::string::npos) {
      f.push_back(Trim(line.substr(pos, at - pos)));
      pos = at + 3;
    }
    f.push_back(Trim(line.substr(pos)));
    // The "-" placeholder is resolved here for the format column alone. Parse handles it for the
    // values, and the tests handle it for the bytes.
    if (f.size() == 5) rows.push_back({f[0], f[1], f[2] == "-" ? "" : f[2], f[3], f[4]});
  }
  return rows;
}

// Splits on sep outside quotes and brackets.
std::vector<std::string> SplitTop(const std::string &text, char sep) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  bool quoted = false;
  for (char c : text) {
    // The quote stays in the piece, so an empty string literal is still two characters long and
    // survives the empty-piece check below. There is no escape for a quote inside a string.
    if (c == '"') quoted = !quoted;
    else if (!quoted && c == '[') depth++;
    else if (!quoted && c == ']') depth--;
    if (c == sep && !quoted && depth == 0) {
      // Empty pieces are skipped: several spaces in a row act as one, and an empty bracket body
      // gives no elements, which becomes an array with count 0.
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Values parsed from the vector notation, with storage that outlives the QELferValues.
struct ParsedValues {
  std::vector<QELferValue> values;
  std::vector<std::string> strings;  // reserved up front: pointers into it stay put
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<std::vector<int32_t>> ints;
  std::vector<std::vector<int64_t>> longs;
  std::vector<std::vector<double>> doubles;
  std::vector<std::vector<const char *>> strs;
  // The reservation matters most for strings: a short std::string may keep its characters inside
  // the object, so a reallocation would leave earlier c_str pointers dangling. One row must
  // therefore stay within 64 strings.
  ParsedValues() {
    strings.reserve(64);
    bytes.reserve(16);
    ints.reserve(16);
    longs.reserve(16);
    doubles.reserve(16);
    strs.reserve(16);
  }
  // The bare word null gives a null pointer, while any other token loses its first and last
  // character, taken to be the quotes. So "null" in quotes is an ordinary four-letter string.
  const char *Str(const std::string &token) {
    if (token == "null") return nullptr;
    strings.push_back(token.substr(1, token.size() - 2));
    return strings.back().c_str();
  }
};

// A token is a type letter, one separator character and a body. For example d:[1,-2] gives type
// 'd' and body [1,-2], so array is set, count is 2 and data points into the last entry of ints.
// The values point into p, which must outlive them.
void Parse(const std::string &text, ParsedValues *p) {
  if (text == "-") return;
  for (const std::string &token : SplitTop(text, ' ')) {
    QELferValue v;
    v.type = token[0];
    std::string body = token.substr(2);
    if (!body.empty() && body[0] == '[') {
      v.array = true;
      // Cuts off the two brackets before splitting on commas; a comma inside a quoted string does
      // not split it.
      std::vector<std::string> elems = SplitTop(body.substr(1, body.size() - 2), ',');
      v.count = (uint32_t)elems.size();
      switch (v.type) {
        case 'a': {
          p->bytes.emplace_back();
          // Base 0 lets the file write numbers in decimal or with a 0x prefix; a plain leading
          // zero would mean octal.
          for (auto &e : elems) p->bytes.back().push_back((uint8_t)strtol(e.c_str(), nullptr, 0));
          // The address is taken after the last push_back, because growing the inner vector can
          // move its elements.
          v.data = p->bytes.back().data();
          break;
        }
        case 'd': {
          p->ints.emplace_back();
          // Parsing in 64 bits and then narrowing allows a bit pattern as well as a signed number:
          // 0xffffffff is read as 4294967295 and becomes -1.
          for (auto &e : elems) p->ints.back().push_back((int32_t)strtoll(e.c_str(), nullptr, 0));
          v.data = p->ints.back().data();
          break;
        }
        case 'l': {
          p->longs.emplace_back();
          // strtoll clamps at the largest int64_t, so a 64-bit pattern with its top bit set has to
          // be written as a negative number.
          for (auto &e : elems) p->longs.back().push_back(strtoll(e.c_str(), nullptr, 0));
          v.data = p->longs.back().data();
          break;
        }
        case 'f': {
          p->doubles.emplace_back();
          for (auto &e : elems) p->doubles.back().push_back(strtod(e.c_str(), nullptr));
          v.data = p->doubles.back().data();
          break;
        }
        case 's': {
          p->strs.emplace_back();
          for (auto &e : elems) p->strs.back().push_back(p->Str(e));
          v.data = p->strs.back().data();
          break;
        }
      }
    } else {
      switch (v.type) {
        case 'a': v.a = (uint8_t)strtol(body.c_str(), nullptr, 0); break;
        case 'd': v.d = (int32_t)strtoll(body.c_str(), nullptr, 0); break;
        case 'l': v.l = strtoll(body.c_str(), nullptr, 0); break;
        case 'f': v.f = strtod(body.c_str(), nullptr); break;
        case 's': v.s = p->Str(body); break;
        case 'b': {
          // A blob has no brackets, so array stays false although it uses data and count like an
          // array.
          p->bytes.push_back(Hex(body));
          v.data = p->bytes.back().data();
          v.count = (uint32_t)p->bytes.back().size();
          break;
        }
      }
    }
    p->values.push_back(v);
  }
}

// Turns a value back into text close to the vector notation, so that decoded and parsed values
// compare by content and type even though their pointers differ. Strings are quoted, which keeps a
// null apart from the text null.
std::string Describe(const QELferValue &v) {
  std::string s(1, v.type);
  auto str = [](const char *c) { return c ? "\"" + std::string(c) + "\"" : std::string("null"); };
  if (!v.array) {
    switch (v.type) {
      case 'a': return s + ":" + std::to_string(v.a);
      case 'd': return s + ":" + std::to_string(v.d);
      case 'l': return s + ":" + std::to_string(v.l);
      // std::to_string prints six decimals, so 0.35 becomes 0.350000 and smaller differences do
      // not show. The byte comparison in the golden test is the exact check on the encoding side.
      case 'f': return s + ":" + std::to_string(v.f);
      case 's': return s + ":" + str(v.s);
      case 'b': {
        std::string h;
        char buf[3];
        for (uint32_t i = 0; i < v.count; i++) {
          snprintf(buf, sizeof buf, "%02x", static_cast<const uint8_t *>(v.data)[i]);
          h += buf;
        }
        return s + ":" + h;
      }
    }
  }
  s += ":[";
  for (uint32_t i = 0; i < v.count; i++) {
    if (i) s += ",";
    switch (v.type) {
      case 'a': s += std::to_string(static_cast<const uint8_t *>(v.data)[i]); break;
      case 'd': s += std::to_string(static_cast<const int32_t *>(v.data)[i]); break;
      case 'l': s += std::to_string(static_cast<const int64_t *>(v.data)[i]); break;
      case 'f': s += std::to_string(static_cast<const double *>(v.data)[i]); break;
      case 's': s += str(static_cast<const char *const *>(v.data)[i]); break;
    }
  }
  return s + "]";
}

// Each row is tested in both directions: its values must encode to the exact bytes, and those
// bytes must decode to values with the same description.
TEST(QELferGoldenVectors, ValuesMarshalToTheGoldenBytesAndBack) {
  std::vector<Vector> rows = LoadVectors();
  int checked = 0;
  for (const Vector &v : rows) {
    if (v.kind != "ok") continue;
    SCOPED_TRACE(v.name);
    ParsedValues p;
    Parse(v.values, &p);
    std::vector<uint8_t> want = v.hex == "-" ? std::vector<uint8_t>{} : Hex(v.hex);
    // The size has to be right before encoding, since QELfer_MarshalInto gets a bare pointer with
    // no length and writes into a buffer of just this size.
    ASSERT_EQ(QELfer_MarshalSize(v.part.c_str(), p.values), want.size());
    std::vector<uint8_t> got(want.size());
    ASSERT_TRUE(QELfer_MarshalInto(v.part.c_str(), p.values, got.data()));
    EXPECT_EQ(got, want);

    QELferDecoded d;
    const char *why = nullptr;
    ASSERT_TRUE(QELfer_Unmarshal(v.part.c_str(), want, &d, &why)) << why;
    ASSERT_EQ((size_t)d.count, p.values.size());
    for (int i = 0; i < d.count; i++) EXPECT_EQ(Describe(d.values[i]), Describe(p.values[i]));
    checked++;
  }
  // Without a lower bound the test would pass on a missing or unreadable vector file, since the
  // loop would have nothing to check.
  EXPECT_GE(checked, 20);
}

TEST(QELferGoldenVectors, MalformedPayloadsAreRefusedWithTheirReason) {
  int checked = 0;
  for (const Vector &v : LoadVectors()) {
    if (v.kind != "bad") continue;
    SCOPED_TRACE(v.name);
    std::vector<uint8_t> bytes = v.hex == "-" ? std::vector<uint8_t>{} : Hex(v.hex);
    QELferDecoded d;
    const char *why = nullptr;
    EXPECT_FALSE(QELfer_Unmarshal(v.part.c_str(), bytes, &d, &why));
    // The reason is compared word for word with the values column, so changing an error text means
    // changing the vector file too.
    EXPECT_STREQ(why ? why : "", v.values.c_str());
    checked++;
  }
  EXPECT_GE(checked, 10);
}

TEST(QELferGoldenVectors, Headers) {
  int checked = 0;
  for (const Vector &v : LoadVectors()) {
    std::vector<uint8_t> bytes = Hex(v.hex);
    if (v.kind == "header") {
      SCOPED_TRACE(v.name);
      unsigned long long length, seq, id, pri, ts;
      // The numbers are scanned into wide variables and narrowed when the header is built, in the
      // order length, sequence, id, priority, timestamp. The magic is not in this column; it comes
      // from the constant.
      ASSERT_EQ(sscanf(v.part.c_str(), "%llu %llu %llu %llu %llu", &length, &seq, &id, &pri, &ts), 5);
      QELferHeader h{QELFER_MAGIC, (uint32_t)length, (uint32_t)seq, (uint16_t)id, (uint16_t)pri, ts};
      uint8_t out[QELFER_HEADER_SIZE];
      QELfer_EncodeHeader(&h, out);
      EXPECT_EQ(std::vector<uint8_t>(out, out + QELFER_HEADER_SIZE), bytes);
      QELferHeader back;
      // Decoding starts from the golden bytes rather than from out, so an encoder and a decoder
      // that share the same mistake cannot hide it. No length is passed, so the row must hold a
      // whole header.
      QELfer_DecodeHeader(bytes.data(), &back);
      EXPECT_EQ(back.length, h.length);
      EXPECT_EQ(back.seq, h.seq);
      EXPECT_EQ(back.id, h.id);
      EXPECT_EQ(back.priority, h.priority);
      EXPECT_EQ(back.timestamp, h.timestamp);
      const char *why = nullptr;
      EXPECT_TRUE(QELfer_CheckHeader(&back, &why)) << why;
      checked++;
    } else if (v.kind == "badheader") {
      SCOPED_TRACE(v.name);
      QELferHeader back;
      QELfer_DecodeHeader(bytes.data(), &back);
      const char *why = nullptr;
      EXPECT_FALSE(QELfer_CheckHeader(&back, &why));
      EXPECT_STREQ(why ? why : "", v.values.c_str());
      checked++;
    }
  }
  // This is an exact count over good and bad header rows together, so adding or removing one in
  // the vector file means changing it here.
  EXPECT_EQ(checked, 7);
}

// --- Formats ---

TEST(QELferFormats, SplitAtTheFirstOutputItem) {
  // The input half is the longest prefix of input items; the output half keeps its own markers.
  // For >d$s<d the split falls before the $, giving >d and $s<d. Both halves must fit in the
  // 64-byte buffers with their terminator.
  struct Case {
    const char *format, *in, *out;
  } cases[] = {
      {">d>s>s<s<v", ">d>s>s", "<s<v"}, {">d*s>d", ">d*s>d", ""}, {"&s<d<v", "", "&s<d<v"},
      {"", "", ""},                     {">d|d", ">d", "|d"},     {">d$s<d", ">d", "$s<d"},
  };
  for (const Case &c : cases) {
    char in[64], out[64];
    ASSERT_TRUE(QELfer_SplitFormat(c.format, in, out)) << c.format;
    EXPECT_STREQ(in, c.in) << c.format;
    EXPECT_STREQ(out, c.out) << c.format;
  }
  // These cover a direction without a type, an unknown direction, an array without a count or with
  // a count of the wrong direction or type, an input after an output, and arrays of b or v.
  // Compare >d*s>d above, where the array is followed by its >d count.
  for (const char *bad : {">", ">x", "?d", "*d", "*d<d", "&d>d", "<d>d", "*b>d", "*v>d", "*s>s"}) {
    int slots;
    EXPECT_FALSE(QELfer_ParseFormat(bad, &slots)) << bad;
  }
}

// --- Typed signatures ---

void SigVoid(void) {}
// A non-void return value stands for the last output item, and earlier outputs are pointer
// parameters. SigHint shows both: in >s>d<a<d the <a is its bool pointer and the final <d is its
// int32_t result.
int32_t SigVersion(void) { return 0; }
char *SigUser(int32_t) { return nullptr; }
// An array and its count item share one parameter: *s>d is the span, and &d<d is the owned array
// of int32_t. The function returns void because its last output is an array, filled through a
// pointer.
void SigArrays(double, std::span<const char *const>, int32_t, QELferBlob, QELferOwnedArray<int32_t> *,
               QELferOwnedArray<int64_t> *, QELferOwnedArray<char *> *) {}
int32_t SigHint(const char *, int32_t, bool *) { return 0; }

// Checked while compiling: the signature of each handler against its catalog format.
static_assert(QELfer_HandlerMatches(&SigVoid, ""));
static_assert(QELfer_HandlerMatches(&SigVoid, "<v"));
static_assert(QELfer_HandlerMatches(&SigVersion, "<d"));
static_assert(QELfer_HandlerMatches(&SigUser, ">d<s"));
static_assert(QELfer_HandlerMatches(&SigHint, ">s>d<a<d"));
static_assert(QELfer_HandlerMatches(&SigArrays, ">f*s>d>d>b&d<d&l<d&s<d"));

TEST(QELferTypedSignatures, MismatchesAreSeen) {
  EXPECT_FALSE(QELfer_HandlerMatches(&SigVersion, "<s"));
  EXPECT_FALSE(QELfer_HandlerMatches(&SigUser, ">d<s<d"));
  EXPECT_FALSE(QELfer_HandlerMatches(&SigUser, "<s"));
  // Swapping the two outputs matters because position decides their place: with <d<a the pointer
  // would have to be int32_t and the return value bool.
  EXPECT_FALSE(QELfer_HandlerMatches(&SigHint, ">s>d<d<a"));
  EXPECT_FALSE(QELfer_HandlerMatches(&SigArrays, ">f*s>d>d>b&d<d&l<d&d<d"));
}

TEST(QELferTypedSignaturesDeath, BindingAHandlerToAnotherFormatIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QELfer_RegisterMessage(930, "Sig_Mismatch", QELFER_ASYNC, QELFER_ANY_SENDER, ">s<d", 0, true);
  // In the threadsafe style the child process runs the test again from its start, so message 930
  // is registered there too before the mismatch ends it. The format wants a string in and a number
  // out; SigUser has them the other way round.
  EXPECT_DEATH(QELfer_SetHandler(930, 0, &SigUser), "BUG F\\(750\\)");
  QELfer_Exit();
}

// --- Typed round trips through two peers of this process ---

// Handlers. The receiving peer answers fixed values and records its inputs.
struct Seen {
  // The handlers run in the test's own process, so a test can read here what arrived. Inputs are
  // copied in, since the test looks at them after the handler has returned.
  double f;
  std::vector<std::string> strings;
  // Null elements are counted apart because a std::string cannot hold null; an empty string goes
  // into strings.
  int nullStrings;
  int32_t d;
  std::vector<uint8_t> blob;
  int calls;
} seen;

void AtomicOut(bool *a, int32_t *d, double *f, int64_t *l, char **s, QELferOwnedBlob *b) {
  *a = true;
  *d = 6;
  *f = 0.35;
  *l = (int64_t)0xdeadbeefd00df00dull;
  *s = strdup("single string");
  // Twenty bytes are five int32_t values, 11 to 15. They live on the heap because the output is
  // read after this function has returned.
  b->size = 20;
  b->data = malloc(20);
  for (int i = 0; i < 5; i++) {
    int32_t w = 11 + i;
    memcpy(static_cast<uint8_t *>(b->data) + 4 * i, &w, 4);
  }
}

double ArrayMixed(double f, std::span<const char *const> strings, int32_t d, QELferBlob blob,
                  QELferOwnedArray<int32_t> *ints, QELferOwnedArray<int64_t> *longs,
                  QELferOwnedArray<char *> *strs) {
  seen.calls++;
  seen.f = f;
  seen.strings.clear();
  seen.nullStrings = 0;
  for (const char *s : strings) {
    if (s) seen.strings.push_back(s);
    else seen.nullStrings++;
  }
  seen.d = d;
  seen.blob.assign(static_cast<const uint8_t *>(blob.data),
                   static_cast<const uint8_t *>(blob.data) + blob.size);
  ints->count = 3;
  ints->elems = static_cast<int32_t *>(malloc(3 * sizeof(int32_t)));
  for (int i = 0; i < 3; i++) ints->elems[i] = 18 + i;
  longs->count = 0;  // an empty output array arrives as NULL
  strs->count = 3;
  // calloc leaves the third element null, so the reply carries a null string inside an array as
  // well as two real ones.
  strs->elems = static_cast<char **>(calloc(3, sizeof(char *)));
  strs->elems[0] = strdup("s1");
  strs->elems[1] = strdup("s2");
  return f;  // the mixed messages answer their first scalar input last
}

// Sets the size and leaves data alone.
void EmptyBlobOut(QELferOwnedBlob *b) { b->size = 0; }
char *ReturnString(const char *s) { return s ? strdup(s) : nullptr; }
int32_t Version(void) { return IPC_Version(); }

std::vector<int32_t> dispatchOrder;
void Record(int32_t n) { dispatchOrder.push_back(n); }
int nops = 0;
void CountNop(void) { nops++; }

// A safe call whose handler makes a nested safe call back to its caller.
int32_t Inner(int32_t n) { return n * 10; }
// With n = 4 the nested call returns 40 and this returns 41. The target is the caller, so the
// inner request travels back over the same socket pair while the outer send is still waiting for
// its reply.
int32_t Outer(int32_t n) {
  int32_t inner = 0;
  EXPECT_EQ(QELfer_Send(942, IPC_CurrentCaller(), n, &inner), QELFER_OK);
  return inner + 1;
}

// A message sent on x arrives at y, and this same process dispatches it with Y as the caller. One
// process thus plays both sides, and a safe call can finish because its handler runs here while
// the send waits.
class IPCLoopback : public ::testing::Test {
 protected:
  ipctest::Env env;
  IPCThread *x = nullptr, *y = nullptr;  // the two ends of one socket pair
  ipctest::CloseRecord xClose, yClose;

  void SetUp() override {
    env.Start();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    IPCConnection cx = IPC_MakeConnection(sv[0]), cy = IPC_MakeConnection(sv[1]);
    IPCThreadDesc dx, dy;
    IPC_InitThreadDesc(&dx, "X", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, &cx);
    IPC_InitThreadDesc(&dy, "Y", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, &cy);
    x = IPC_DeclareThread(&dx, false);
    y = IPC_DeclareThread(&dy, false);
    ASSERT_TRUE(x && y);
    // The callbacks are needed because IPC would otherwise end the process, and the test with it,
    // when a peer closes.
    IPC_SetCloseCallback(x, ipctest::RecordClose, &xClose);
    IPC_SetCloseCallback(y, ipctest::RecordClose, &yClose);
    static const ipctest::TestRow rows[] = {
        {3, "IPC_Version", "<d", QELFER_SAFE_CALL},
        {4, "IPC_Farewell", "", QELFER_SAFE_CALL},
        {271, "IPC_CallerID", "<d", QELFER_SAFE_CALL},
        {940, "Test_AtomicOut", "<a<d<f<l<s<b<v", QELFER_SAFE_CALL},
        {941, "Test_ArrayMixed", ">f*s>d>d>b&d<d&l<d&s<d<f", QELFER_SAFE_CALL},
        {942, "Test_Inner", ">d<d", QELFER_SAFE_CALL},
        {943, "Test_Outer", ">d<d", QELFER_SAFE_CALL},
        {944, "Test_EmptyBlob", "<b", QELFER_SAFE_CALL},
        {945, "Test_ReturnString", ">s<s", QELFER_SAFE_CALL},
        {946, "Test_Record", ">d", QELFER_ASYNC},
        {270, "QELfer_NOP", "", QELFER_ASYNC},
    };
    // Registration comes before the handlers are set, because QELfer_SetHandler checks each
    // function's signature against the registered format.
    ipctest::RegisterRows(rows);
    QELfer_SetHandler(3, 0, &Version);
    QELfer_SetHandler(4, 0, &IPC_Farewell);
    QELfer_SetHandler(271, 0, &IPC_CallerID);
    QELfer_SetHandler(940, 0, &AtomicOut);
    QELfer_SetHandler(941, 0, &ArrayMixed);
    QELfer_SetHandler(942, 0, &Inner);
    QELfer_SetHandler(943, 0, &Outer);
    QELfer_SetHandler(944, 0, &EmptyBlobOut);
    QELfer_SetHandler(945, 0, &ReturnString);
    QELfer_SetHandler(946, 0, &Record);
    QELfer_SetHandler(270, 0, &CountNop);
    // These globals outlive a single test, so results of an earlier one would otherwise leak into
    // the next.
    nops = 0;
    seen = Seen{};
    dispatchOrder.clear();
  }
  void TearDown() override { env.Stop(); }
};

TEST_F(IPCLoopback, EveryScalarOutputTravels) {
  bool a = false;
  int32_t d = 0;
  double f = 0;
  int64_t l = 0;
  char *s = nullptr;
  QELferOwnedBlob b{};
  ASSERT_EQ(QELfer_Send(940, x, &a, &d, &f, &l, &s, &b), QELFER_OK);
  EXPECT_TRUE(a);
  EXPECT_EQ(d, 6);
  EXPECT_EQ(f, 0.35);
  // The pattern has its top bit set and is negative as an int64_t, so both sides are compared as
  // unsigned.
  EXPECT_EQ((uint64_t)l, 0xdeadbeefd00df00dull);
  EXPECT_STREQ(s, "single string");
  ASSERT_EQ(b.size, 20u);
  int32_t w[5];
  memcpy(w, b.data, 20);
  EXPECT_EQ(w[0], 11);
  EXPECT_EQ(w[4], 15);
  free(s);
  free(b.data);

  // b still holds the pointer freed just above, so the checks below also show that an empty reply
  // overwrites the old pointer and size.
  ASSERT_EQ(QELfer_Send(944, x, &b), QELFER_OK);
  EXPECT_EQ(b.data, nullptr);  // an empty blob arrives as NULL with size 0
  EXPECT_EQ(b.size, 0u);
}

TEST_F(IPCLoopback, ArraysInBothDirections) {
  const char *strings[] = {"one", nullptr, ""};
  uint8_t blob[] = {9, 8, 7};
  QELferOwnedArray<int32_t> ints{};
  QELferOwnedArray<int64_t> longs{};
  QELferOwnedArray<char *> strs{};
  double last = 0;
  // The array's count is not a separate argument, as the span carries it. The return value of
  // ArrayMixed arrives in the last pointer, after the three output arrays.
  ASSERT_EQ(QELfer_Send(941, x, 2.5, std::span<const char *const>(strings), -7,
                        QELferBlob{blob, sizeof blob}, &ints, &longs, &strs, &last),
            QELFER_OK);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.f, 2.5);
  EXPECT_EQ(seen.strings, (std::vector<std::string>{"one", ""}));
  EXPECT_EQ(seen.nullStrings, 1);
  EXPECT_EQ(seen.d, -7);
  EXPECT_EQ(seen.blob, (std::vector<uint8_t>{9, 8, 7}));
  ASSERT_EQ(ints.count, 3u);
  EXPECT_EQ(ints.elems[2], 20);
  EXPECT_EQ(longs.count, 0u);
  EXPECT_EQ(longs.elems, nullptr);
  ASSERT_EQ(strs.count, 3u);
  EXPECT_STREQ(strs.elems[0], "s1");
  EXPECT_STREQ(strs.elems[1], "s2");
  EXPECT_EQ(strs.elems[2], nullptr);
  EXPECT_EQ(last, 2.5);
  QELfer_FreeArray(&ints);
  QELfer_FreeArray(&longs);
  QELfer_FreeArray(&strs);
}

TEST_F(IPCLoopback, NullAndEmptyStringsStayApart) {
  char untouched[] = "untouched";
  char *out = untouched;  // an output is overwritten with the reply's value, NULL included
  ASSERT_EQ(QELfer_Send(945, x, nullptr, &out), QELFER_OK);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(QELfer_Send(945, x, "", &out), QELFER_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "");
  free(out);
}

TEST_F(IPCLoopback, NestedSafeCallsUnwind) {
  int32_t r = 0;
  // The request goes out on x, Outer runs for the message received on y and calls Inner back
  // through Y: 4 * 10 + 1 = 41. A wait depth of 0 afterwards shows that both waits were left.
  ASSERT_EQ(QELfer_Send(943, x, 4, &r), QELFER_OK);
  EXPECT_EQ(r, 41);
  EXPECT_EQ(QELfer_WaitDepth(), 0);
}

TEST_F(IPCLoopback, PostsNeverWaitAndRunInArrivalOrder) {
  uint32_t before = QELfer_NextSequence();
  ASSERT_EQ(QELfer_Send(946, x, 1), QELFER_OK);
  ASSERT_EQ(QELfer_Send(946, x, 2), QELFER_OK);
  // Each post takes one sequence number, even though neither has been dispatched yet.
  EXPECT_EQ(QELfer_NextSequence(), before + 2);
  EXPECT_TRUE(dispatchOrder.empty());  // nothing ran inside the sends
  ASSERT_TRUE(ipctest::PollUntil([] { return dispatchOrder.size() == 2; }));
  EXPECT_EQ(dispatchOrder, (std::vector<int32_t>{1, 2}));
}

TEST_F(IPCLoopback, VersionCallerIdAndAdoption) {
  int32_t v = 0;
  ASSERT_EQ(QELfer_Send(3, x, &v), QELFER_OK);
  EXPECT_EQ(v, 28);
  int32_t callerId = 0;
  ASSERT_EQ(QELfer_Send(271, x, &callerId), QELFER_OK);
  EXPECT_EQ(callerId, y->id);  // the receiving side numbers its sender, Y
  // The id learned through x is the one this process gave to the record Y. Adopting it makes our
  // own id equal to Y's, hence the duplicate in the log.
  ASSERT_TRUE(IPC_AdoptThreadID(x));
  EXPECT_EQ(IPC_GetCurrentThreadID(), y->id);
  EXPECT_NE(env.Log().find("Duplicate ID"), std::string::npos);
}

TEST_F(IPCLoopback, GoodbyeMakesTheCloseExpected) {
  ASSERT_EQ(QELfer_Send(4, x), QELFER_OK);
  // The goodbye is sent on x but marks y, the record that received it. It has to be dispatched
  // before x is closed, or Y's close would count as unexpected.
  ASSERT_TRUE(ipctest::PollUntil([&] { return y->saidGoodbye; }));
  IPC_CloseThread(x);
  EXPECT_EQ(xClose.calls, 1);
  EXPECT_TRUE(xClose.unexpected);  // X never said goodbye
  // X's callback has already run when IPC_CloseThread returns, but Y learns of the close from its
  // socket, which takes a turn of the poll loop.
  ASSERT_TRUE(ipctest::PollUntil([&] { return yClose.calls == 1; }));
  EXPECT_FALSE(yClose.unexpected);
}

TEST_F(IPCLoopback, ReleasingTheSharedLockWakesTheLowestWaiter) {
  // X waits for the lock: its bit is set, so the release sends it QELfer_NOP.
  PollSharedLock lock = {1, 1u << x->id};
  // The lock word is clear as soon as this returns, while the wake-up is a posted message and is
  // counted once the loop dispatches it from Y.
  Poll_SharedLockRelease(&lock);
  EXPECT_EQ(lock.lock, 0u);
  ASSERT_TRUE(ipctest::PollUntil([] { return nops == 1; }));
}

TEST_F(IPCLoopback, AThreadReferenceIsClearedWhenItsRecordIsFreed) {
  IPCThread *held = x;
  // The address of the variable is registered, not its value, which is how freeing the record can
  // clear it. It must be popped before held goes out of scope.
  IPC_PushThreadRef(&held);
  IPC_FreeThread(x);
  EXPECT_EQ(held, nullptr);
  IPC_PopThreadRef(&held);
  x = nullptr;
}

TEST(IPCLookups, TypeMasksNeedAllBits) {
  ipctest::Env env;
  env.Start("MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS);
  int fa = -1, fb = -1;
  IPCThread *control = env.SocketPeer("CONTROL", IPC_THREAD_CONTROL, IPC_ROLE_CONTROL, &fa, nullptr);
  IPCThread *console = env.SocketPeer("UI", IPC_THREAD_CONSOLE, IPC_ROLE_LOCAL_UI, &fb, nullptr);
  env.KeepFd(fa);
  env.KeepFd(fb);
  // Type 6 needs bits 4 and 2 together. CONTROL was declared first but lacks bit 4, so the console
  // is found; for type 2 both match and CONTROL wins.
  EXPECT_EQ(IPC_LookupThreadByType(6), console);
  EXPECT_EQ(IPC_LookupThreadByType(2), control);  // the first in declaration order
  EXPECT_EQ(IPC_LookupThreadByType(8), IPC_MyThread());
  EXPECT_EQ(IPC_LookupThreadByType(1), nullptr);
  EXPECT_FALSE(IPC_QELConnected());
  EXPECT_EQ(IPC_LookupThreadByName("UI"), console);
  EXPECT_EQ(IPC_LookupThreadByID(console->id), console);
  EXPECT_EQ(console->priority, 2);
  EXPECT_EQ(control->priority, 1);
  env.Stop();
}

TEST(IPCBuffers, SizeClasses) {
  EXPECT_EQ(IPC_MsgSizeClass(0), 0);
  EXPECT_EQ(IPC_MsgSizeClass(16384), 0);
  EXPECT_EQ(IPC_MsgSizeClass(16385), 1);
  // The limits fit classes that double from 16384 bytes: 16384 * 64 is 1 MiB, class 6, and one
  // byte more has no class. By the same steps 40000 lies between 32768 and 65536, which is class 2
  // below.
  EXPECT_EQ(IPC_MsgSizeClass(1u << 20), 6);
  EXPECT_EQ(IPC_MsgSizeClass((1u << 20) + 1), -1);
  IPCMsgBuffer *m = IPC_AllocMsg(100);
  memcpy(m->Payload(), "abc", 3);
  m->header.length = 3;
  // The last argument is the number of payload bytes to keep. Growing from class 0 to class 2 can
  // replace the buffer, so m must not be used after this call.
  IPCMsgBuffer *g = IPC_GrowMsg(m, 40000, 3);
  EXPECT_EQ(g->sizeClass, 2);
  EXPECT_EQ(memcmp(g->Payload(), "abc", 3), 0);
  EXPECT_EQ(g->header.length, 3u);
  IPC_FreeMsg(g);
  IPCMsgBuffer *again = IPC_AllocMsg(40000);
  EXPECT_EQ(again, g);  // reused from its class's free list
  IPC_FreeMsg(again);
}

}  // namespace
