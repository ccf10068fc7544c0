// QELfer: the message layer of IPC.
//
// Owns the run-time message table (QELferMsgTable, 1024 entries filled from the catalog),
// the 24-byte wire header, marshalling of payloads by format strings in both directions,
// the one send call of the system with its bounded reply wait, the pending queue of
// received requests, the dispatch rules (kinds, priorities, the ground state) and the
// typed handler bindings. Peers, sockets, message buffers and the read/write loops belong
// to ipc/ipc.h.
//
// Typed handlers: a handler is an ordinary function whose parameters follow the format's
// items. QELfer_SetHandler derives the items from the function's signature at compile
// time and checks them against the registered format at binding time, so no argument
// ever travels through untyped words. Items map to C++ types as follows:
//
//   item   input parameter / send argument          output parameter / send argument
//   a      bool, uint8_t, int8_t, char              bool *, uint8_t *, int8_t *
//   d      int32_t, uint32_t                        int32_t *, uint32_t *
//   f      double                                   double *
//   l      int64_t, uint64_t (long long too)        int64_t *, uint64_t *
//   s      const char * (NULL allowed)              char ** (malloc'd copy or NULL)
//   b      QELferBlob                               QELferOwnedBlob *
//   *x     std::span<const T> with T from the rows above (strings: const char *const)
//   &x     QELferOwnedArray<T> *  (T: uint8_t, int32_t, uint32_t, double, int64_t, char *)
//
// A handler may also return a value (bool, uint8_t, int32_t, uint32_t, double, int64_t,
// or a malloc'd char *): it is the format's last output. "v" items carry nothing and
// take no parameter. Input strings, blobs and arrays point into the received message and
// live only during the call. Handler outputs are malloc'd by the handler and freed by
// this layer once the reply is built; outputs that QELfer_Send unpacks for its caller are
// new malloc'd copies that the caller frees (QELfer_FreeArray for arrays).
//
// Hostile input: a malformed message (bad header, unknown or unbound id, payload that
// does not match its format) closes its peer with one log line; a request whose sender's
// roles are not in the message's sender set is logged "Illegal message ..." and dropped;
// a reply is matched by its peer and sequence number, and one that matches no waiting
// call is logged and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

struct IPCThread;
struct IPCMsgBuffer;

// ---------------------------------------------------------------------------------------
// Wire constants and the header.

enum QELferKind : uint16_t {
  QELFER_ASYNC = 0x1291,        // queued; dispatched in the ground state
  QELFER_UNSAFE_CALL = 0x1292,  // queued; priority and ground-state rules at dispatch
  QELFER_SAFE_CALL = 0x1293,    // handled on arrival, also during a reply wait
};

constexpr uint32_t QELFER_MAGIC = 0x12911776u;
constexpr uint32_t QELFER_HEADER_SIZE = 24;
constexpr int QELFER_NUM_MSGS = 1024;
constexpr uint16_t QELFER_REPLY_BIT = 0x8000;
constexpr uint16_t QELFER_ID_MASK = 0x7fff;
// The largest payload a message may carry: the largest buffer class of the transport.
constexpr uint32_t QELFER_MAX_PAYLOAD = 1u << 20;
// A message's items after merging each array with its count and dropping "v": the
// handler convention of the protocol allows 16 words, so 32 is ample.
constexpr int QELFER_MAX_SLOTS = 32;
constexpr uint32_t QELFER_ANY_SENDER = 0xffffffffu;
// Requests one peer may have queued while we wait for a reply. Each holds a buffer of at
// least 16 KB however short it is, so without a bound a peer could make us hold memory
// a thousand times what it sent; a peer past the bound is closed (its queued requests
// are still handled).
constexpr int32_t QELFER_MAX_PENDING_PER_PEER = 1024;
// Below that bound, a peer with this many requests queued is left unread while we wait
// for another peer (IPC_PauseReading), and read again once they are down to a quarter.
// A peer we wait for is never paused: its reply may be behind what it queued.
constexpr int32_t QELFER_PAUSE_READ_PENDING = 256;

// The header as decoded field by field from its 24 little-endian bytes.
struct QELferHeader {
  uint32_t magic;
  uint32_t length;     // payload bytes, header not included
  uint32_t seq;        // the sender's counter; a reply carries its request's value
  uint16_t id;         // 0..1023, QELFER_REPLY_BIT in a reply
  uint16_t priority;   // the sending process's priority, -1 travels as 0xFFFF
  uint64_t timestamp;  // 0 in a request, copied into the reply, only logged
};

void QELfer_EncodeHeader(const QELferHeader *header, uint8_t out[QELFER_HEADER_SIZE]);
void QELfer_DecodeHeader(const uint8_t in[QELFER_HEADER_SIZE], QELferHeader *header);
// TRUE when a received header may be taken further: magic, id range and a payload length
// within QELFER_MAX_PAYLOAD. Otherwise *why names the fault (a static text).
bool QELfer_CheckHeader(const QELferHeader *header, const char **why);

// ---------------------------------------------------------------------------------------
// Registration: one row of the catalog.

struct QELferCatalogRow {
  uint16_t id;
  const char *name;
  QELferKind kind;
  const char *format;    // "" or NULL for no arguments
  uint32_t destType;     // IPCThreadType of the default destination, 0: sender names it
  uint32_t senderRoles;  // IPCRoleSet allowed to send it, QELFER_ANY_SENDER for any
  bool mustSpecifyDest;  // the "!" of the catalog: a send must name the peer
};

// Fills entry id. A format that does not parse (bad direction or type, an array without
// its count item, an input after an output, more than QELFER_MAX_SLOTS slots) is our own
// catalog's bug and fatal.
void QELfer_RegisterMessage(int id, const char *name, QELferKind kind, uint32_t senderRoleSet,
                            const char *format, uint32_t destType, bool mustSpecifyDest);
void QELfer_RegisterRow(const QELferCatalogRow *row);
bool QELfer_IsRegistered(int id);
const char *QELfer_MessageName(int id);  // "" for an empty entry
QELferKind QELfer_MessageKind(int id);   // 0 for an empty entry

// ---------------------------------------------------------------------------------------
// Values of items, as the generic marshaller sees them. One value per slot: an array and
// its count item are one slot, "v" items have none.

struct QELferBlob {  // input blob: points into the message (or the caller's data)
  const void *data;
  uint32_t size;
};
struct QELferOwnedBlob {  // output blob: malloc'd (NULL when size is 0)
  void *data;
  uint32_t size;
};
template <typename T>
struct QELferOwnedArray {  // output array: malloc'd elements (NULL when count is 0)
  T *elems;
  uint32_t count;
};
// Frees an output array; string arrays free every element too.
template <typename T>
void QELfer_FreeArray(QELferOwnedArray<T> *array) {
  if constexpr (std::is_same_v<T, char *>) {
    for (uint32_t i = 0; i < array->count && array->elems; i++) free(array->elems[i]);
  }
  free(array->elems);
  array->elems = nullptr;
  array->count = 0;
}

struct QELferValue {
  char type = 0;       // 'a', 'd', 'f', 'l', 's', 'b'
  bool array = false;  // an array of `type` elements in data/count
  uint8_t a = 0;
  int32_t d = 0;
  double f = 0;
  int64_t l = 0;
  const char *s = nullptr;
  const void *data = nullptr;  // blob bytes, or the elements of an array (host layout,
                               // aligned; strings as const char *)
  uint32_t count = 0;          // blob size or element count
};

// A decoded payload: the slots in order; arena holds aligned copies and string tables.
struct QELferDecoded {
  QELferValue values[QELFER_MAX_SLOTS];
  int count = 0;
  struct Block {
    Block *next;
    alignas(8) unsigned char bytes[8];
  };
  Block *arena = nullptr;
  IPCMsgBuffer *owned = nullptr;  // the message the values point into, freed with them
  QELferDecoded() = default;
  QELferDecoded(const QELferDecoded &) = delete;
  QELferDecoded &operator=(const QELferDecoded &) = delete;
  ~QELferDecoded();
  void *Allocate(uint64_t bytes);
  void Clear();
};

// The format's input part and output part as owned by the table (output NULL when none).
const char *QELfer_InputPart(int id);
const char *QELfer_OutputPart(int id);
// TRUE when a format parses; *slotCount gets its number of slots.
bool QELfer_ParseFormat(const char *format, int *slotCount);
// Splits a format at its first output item into the two parts (buffers of at least
// strlen(format) + 1 bytes). FALSE when the format does not parse.
bool QELfer_SplitFormat(const char *format, char *inputPart, char *outputPart);

// Payload size of the values laid out by part; UINT64_MAX when the values do not match
// the part's slots.
uint64_t QELfer_MarshalSize(const char *part, std::span<const QELferValue> values);
// Writes exactly QELfer_MarshalSize bytes to out. FALSE when the values do not match.
bool QELfer_MarshalInto(const char *part, std::span<const QELferValue> values, uint8_t *out);
// Decodes a payload by part. Every length and count is checked against what is left
// (in 64 bits) before anything is read or allocated, strings must end with their NUL at
// the counted place, and the payload must be consumed exactly. FALSE (with *why a
// static text) on any mismatch; out is then partial and only fit for Clear.
bool QELfer_Unmarshal(const char *part, std::span<const uint8_t> payload, QELferDecoded *out,
                      const char **why);

// ---------------------------------------------------------------------------------------
// Module life and the dispatch machinery.

// Module init "QELfer": registers the dispatch step as a main-loop callback of classes 0
// and 1, reads the call time-out setting. Returns TRUE.
bool QELfer_Init(void);
// Module exit: frees the pending queue, empties the table and every wait.
void QELfer_Exit(void);

// One step of waiting: dispatches what the rules allow, else one poll pass over the IPC
// class. dispatchAll FALSE counts as a reply wait (only safe calls run meanwhile).
void QELfer_WaitStep(bool dispatchAll);
// Raises (TRUE) or lowers (FALSE) the wait depth, so queued requests stay queued.
void QELfer_SetWaiting(bool enter);
int QELfer_WaitDepth(void);
// Dispatches queued requests as the rules allow; TRUE when at least one ran. Also frees
// closed peers that no message holds any more.
bool QELfer_DispatchPending(void);
// TRUE while a reply of the peer is awaited by one of the open waits.
bool QELfer_AwaitsReplyFrom(const IPCThread *peer);
// Entry from the read loop: one complete message whose peer field is set.
void QELferReceive(IPCMsgBuffer *message);
// Called by the transport when a peer record is destroyed: forgets it wherever the
// message layer keeps it (cached destinations).
void QELferForgetThread(IPCThread *thread);

// A filter that a module installs for peers whose protocol it knows: it is asked about
// every message (request or reply) from every peer before the message is taken further,
// and a FALSE closes that peer (the filter writes the log line). The display program's
// server uses it to hold its viewers to their own messages. One filter per process;
// NULL removes it. Returns the filter that was installed before.
typedef bool (*QELferAdmitFn)(IPCThread *peer, int id, bool isReply);
QELferAdmitFn QELfer_SetAdmitFilter(QELferAdmitFn filter);

// Bound on a reply wait. The setting "ipc.callTimeout" (seconds, default 3600) is read
// at QELfer_Init; this sets it directly (microseconds, 0 restores the default).
void QELfer_SetCallTimeout(uint64_t timeoutUS);
uint64_t QELfer_GetCallTimeout(void);

// The sequence number the next request will carry.
uint32_t QELfer_NextSequence(void);

// ---------------------------------------------------------------------------------------
// Sending.

enum QELferStatus : int32_t {
  QELFER_OK = 0,         // queued; for a call, the reply is unpacked into the outputs
  QELFER_PEER_GONE = 1,  // the peer closed or vanished before it answered
  QELFER_TIMED_OUT = 2,  // no reply within the call time-out (logged)
  QELFER_NOT_SENT = 3,   // nothing to send it to (logged): peer already closed
};

// The generic send: sig is the slot string of the caller's arguments (as produced by
// the typed wrapper; checked against the registered format, a mismatch is fatal), inputs
// the input slot values. For a format with an output part the call waits for the reply
// and decodes it into *reply (which must then be given).
QELferStatus QELfer_SendValues(int id, IPCThread *thread, const char *sig,
                               std::span<const QELferValue> inputs, QELferDecoded *reply);

// ---------------------------------------------------------------------------------------
// Typed layer. Everything below turns C++ argument types into slots and back.

namespace qelfer_detail {

struct NoArg {};

// In: an input slot type. Put writes the value, Get reads it back for a handler.
template <typename T, typename = void>
struct In {
  static constexpr bool ok = false;
};
template <typename T>
struct InScalar {
  static constexpr bool ok = true;
  static constexpr char dir = '>';
};
template <typename T>
struct In<T, std::enable_if_t<std::is_same_v<T, bool>>> : InScalar<T> {
  static constexpr char letter = 'a';
  static void Put(T v, QELferValue &o) { o.type = 'a', o.a = v ? 1 : 0; }
  static T Get(const QELferValue &v) { return v.a != 0; }
};
template <typename T>
struct In<T, std::enable_if_t<std::is_same_v<T, uint8_t> || std::is_same_v<T, int8_t> ||
                              std::is_same_v<T, char>>> : InScalar<T> {
  static constexpr char letter = 'a';
  static void Put(T v, QELferValue &o) { o.type = 'a', o.a = (uint8_t)v; }
  static T Get(const QELferValue &v) { return (T)v.a; }
};
template <typename T>
struct In<T, std::enable_if_t<std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>>>
    : InScalar<T> {
  static constexpr char letter = 'd';
  static void Put(T v, QELferValue &o) { o.type = 'd', o.d = (int32_t)v; }
  static T Get(const QELferValue &v) { return (T)v.d; }
};
template <typename T>
struct In<T, std::enable_if_t<std::is_same_v<T, double>>> : InScalar<T> {
  static constexpr char letter = 'f';
  static void Put(T v, QELferValue &o) { o.type = 'f', o.f = v; }
  static T Get(const QELferValue &v) { return v.f; }
};
template <typename T>
struct In<T, std::enable_if_t<std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> ||
                              std::is_same_v<T, long long> ||
                              std::is_same_v<T, unsigned long long>>> : InScalar<T> {
  static constexpr char letter = 'l';
  static void Put(T v, QELferValue &o) { o.type = 'l', o.l = (int64_t)v; }
  static T Get(const QELferValue &v) { return (T)v.l; }
};
template <typename T>
struct In<T, std::enable_if_t<std::is_same_v<T, const char *> || std::is_same_v<T, char *> ||
                              std::is_same_v<T, std::nullptr_t>>> : InScalar<T> {
  static constexpr char letter = 's';
  static void Put(T v, QELferValue &o) { o.type = 's', o.s = v; }
  static const char *Get(const QELferValue &v) { return v.s; }
};
template <typename T>
struct In<T, std::enable_if_t<std::is_same_v<T, QELferBlob>>> : InScalar<T> {
  static constexpr char letter = 'b';
  static void Put(T v, QELferValue &o) { o.type = 'b', o.data = v.data, o.count = v.size; }
  static T Get(const QELferValue &v) { return QELferBlob{v.data, v.count}; }
};

// Element types of arrays.
template <typename E>
constexpr char ElemLetter() {
  using U = std::remove_const_t<E>;
  if constexpr (std::is_same_v<U, uint8_t> || std::is_same_v<U, int8_t> ||
                std::is_same_v<U, char>)
    return 'a';
  else if constexpr (std::is_same_v<U, int32_t> || std::is_same_v<U, uint32_t>)
    return 'd';
  else if constexpr (std::is_same_v<U, double>)
    return 'f';
  else if constexpr (std::is_same_v<U, int64_t> || std::is_same_v<U, uint64_t> ||
                     std::is_same_v<U, long long> || std::is_same_v<U, unsigned long long>)
    return 'l';
  else if constexpr (std::is_same_v<U, const char *> || std::is_same_v<U, char *>)
    return 's';
  else
    return 0;
}

template <typename E>
struct In<std::span<E>, std::enable_if_t<ElemLetter<E>() != 0>> {
  static constexpr bool ok = true;
  static constexpr char dir = '*';
  static constexpr char letter = ElemLetter<E>();
  static void Put(std::span<E> v, QELferValue &o) {
    o.type = letter, o.array = true, o.data = v.data(), o.count = (uint32_t)v.size();
  }
  static std::span<E> Get(const QELferValue &v) {
    return std::span<E>(static_cast<E *>(const_cast<void *>(v.data)), v.count);
  }
};

// Out: an output slot, given as a pointer. Store unpacks a reply value for a caller
// (copies it owns), Emit turns a handler's stored output into a value, Release frees
// what a handler handed over once the reply is built.
template <typename P, typename = void>
struct Out {
  static constexpr bool ok = false;
};
template <typename T, char L>
struct OutScalar {
  static constexpr bool ok = true;
  static constexpr char dir = '<';
  static constexpr char letter = L;
  using Storage = T;
  static void Release(T &) {}
};
template <typename T>
struct Out<T *, std::enable_if_t<std::is_same_v<T, bool>>> : OutScalar<T, 'a'> {
  static void Store(T *p, const QELferValue &v) { *p = v.a != 0; }
  static void Emit(const T &s, QELferValue &o) { o.type = 'a', o.a = s ? 1 : 0; }
};
template <typename T>
struct Out<T *, std::enable_if_t<std::is_same_v<T, uint8_t> || std::is_same_v<T, int8_t>>>
    : OutScalar<T, 'a'> {
  static void Store(T *p, const QELferValue &v) { *p = (T)v.a; }
  static void Emit(const T &s, QELferValue &o) { o.type = 'a', o.a = (uint8_t)s; }
};
template <typename T>
struct Out<T *, std::enable_if_t<std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>>>
    : OutScalar<T, 'd'> {
  static void Store(T *p, const QELferValue &v) { *p = (T)v.d; }
  static void Emit(const T &s, QELferValue &o) { o.type = 'd', o.d = (int32_t)s; }
};
template <typename T>
struct Out<T *, std::enable_if_t<std::is_same_v<T, double>>> : OutScalar<T, 'f'> {
  static void Store(T *p, const QELferValue &v) { *p = v.f; }
  static void Emit(const T &s, QELferValue &o) { o.type = 'f', o.f = s; }
};
template <typename T>
struct Out<T *, std::enable_if_t<std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> ||
                                 std::is_same_v<T, long long> ||
                                 std::is_same_v<T, unsigned long long>>> : OutScalar<T, 'l'> {
  static void Store(T *p, const QELferValue &v) { *p = (T)v.l; }
  static void Emit(const T &s, QELferValue &o) { o.type = 'l', o.l = (int64_t)s; }
};
template <typename T>
struct Out<T *, std::enable_if_t<std::is_same_v<T, char *>>> : OutScalar<T, 's'> {
  static void Store(T *p, const QELferValue &v) { *p = v.s ? strdup(v.s) : nullptr; }
  static void Emit(const T &s, QELferValue &o) { o.type = 's', o.s = s; }
  // A string output may be a secret (a password): it is zeroed before it is freed.
  static void Release(T &s) {
    if (s) explicit_bzero(s, strlen(s));
    free(s), s = nullptr;
  }
};
void *QELferCopyBytes(const void *data, uint64_t size);  // malloc'd copy, NULL for 0
template <typename T>
struct Out<T *, std::enable_if_t<std::is_same_v<T, QELferOwnedBlob>>> : OutScalar<T, 'b'> {
  static void Store(T *p, const QELferValue &v) {
    p->data = QELferCopyBytes(v.data, v.count), p->size = v.count;
  }
  static void Emit(const T &s, QELferValue &o) {
    o.type = 'b', o.data = s.data, o.count = s.data ? s.size : 0;
  }
  static void Release(T &s) { free(s.data), s.data = nullptr, s.size = 0; }
};
template <typename E>
struct Out<QELferOwnedArray<E> *,
           std::enable_if_t<ElemLetter<E>() != 0 && !std::is_const_v<E> &&
                            !std::is_same_v<E, const char *> && !std::is_same_v<E, char>>> {
  static constexpr bool ok = true;
  static constexpr char dir = '&';
  static constexpr char letter = ElemLetter<E>();
  using Storage = QELferOwnedArray<E>;
  static void Store(Storage *p, const QELferValue &v) {
    p->count = v.count;
    p->elems = nullptr;
    if (v.count == 0) return;
    if constexpr (letter == 's') {
      p->elems = static_cast<E *>(calloc(v.count, sizeof(E)));
      if (!p->elems) return;
      const char *const *src = static_cast<const char *const *>(v.data);
      for (uint32_t i = 0; i < v.count; i++) p->elems[i] = src[i] ? strdup(src[i]) : nullptr;
    } else {
      p->elems = static_cast<E *>(QELferCopyBytes(v.data, (uint64_t)v.count * sizeof(E)));
    }
  }
  static void Emit(const Storage &s, QELferValue &o) {
    o.type = letter, o.array = true, o.data = s.elems, o.count = s.elems ? s.count : 0;
  }
  static void Release(Storage &s) { QELfer_FreeArray(&s); }
};

// Return values of handlers: the last output.
template <typename R>
using RetOut = Out<std::add_pointer_t<R>>;

// Slot kind of a parameter or send argument.
template <typename A>
constexpr bool IsIn = In<std::decay_t<A>>::ok;
template <typename A>
constexpr bool IsOut = Out<std::decay_t<A>>::ok;

template <typename A>
constexpr char DirOf() {
  using U = std::decay_t<A>;
  if constexpr (In<U>::ok) return In<U>::dir;
  else if constexpr (Out<U>::ok) return Out<U>::dir;
  else return 0;
}
template <typename A>
constexpr char LetterOf() {
  using U = std::decay_t<A>;
  if constexpr (In<U>::ok) return In<U>::letter;
  else if constexpr (Out<U>::ok) return Out<U>::letter;
  else return 0;
}

// The slot string of an argument list ("" for none), with an optional return value as
// one more output.
template <size_t N>
struct SigText {
  char text[N];
};
template <typename R, typename... A>
constexpr auto MakeSig() {
  constexpr size_t n = sizeof...(A) + (std::is_void_v<R> ? 0 : 1);
  SigText<2 * n + 1> s{};
  size_t i = 0;
  ((s.text[i++] = DirOf<A>(), s.text[i++] = LetterOf<A>()), ...);
  if constexpr (!std::is_void_v<R>) {
    s.text[i++] = RetOut<R>::dir;
    s.text[i++] = RetOut<R>::letter;
  }
  s.text[i] = 0;
  return s;
}
template <typename R, typename... A>
inline constexpr auto kSig = MakeSig<R, A...>();

template <typename A>
constexpr void StaticCheckArg() {
  static_assert(IsIn<A> || IsOut<A>,
                "QELfer: this argument type has no item; see the table in ipc/qelfer.h");
}

// True when a format's slots equal a slot string.
constexpr bool SlotsMatch(const char *format, const char *sig) {
  if (!format) format = "";
  size_t i = 0, j = 0;
  while (format[i] && format[i + 1]) {
    char dir = format[i], type = format[i + 1];
    i += 2;
    if (type == 'v') continue;
    if (dir == '|') dir = '<';
    if (dir == '$') dir = '&';
    if (dir == '*' || dir == '&') {
      if (format[i] && format[i + 1]) i += 2;  // its count item
    }
    if (!sig[j] || sig[j] != dir || sig[j + 1] != type) return false;
    j += 2;
  }
  return format[i] == 0 && sig[j] == 0;
}

// Handler thunk: decodes nothing itself; receives the decoded inputs and emits outputs.
struct ReplySink;
void EmitReply(ReplySink *sink, const QELferValue *outputs, int count);

template <typename U, bool isInput = In<U>::ok>
struct StoreOf {
  using type = U;
};
template <typename U>
struct StoreOf<U, false> {
  using type = typename Out<U>::Storage;
};
template <typename P>
struct Store {
  using type = typename StoreOf<std::decay_t<P>>::type;
};

template <typename R, typename... P, size_t... I>
void Invoke(R (*fn)(P...), const QELferDecoded &in, ReplySink *sink, std::index_sequence<I...>) {
  std::tuple<typename Store<P>::type...> st{};
  [[maybe_unused]] int k = 0;
  (
      [&] {
        using U = std::decay_t<P>;
        if constexpr (In<U>::ok) std::get<I>(st) = In<U>::Get(in.values[k++]);
      }(),
      ...);
  QELferValue outs[sizeof...(P) + 1];
  [[maybe_unused]] int m = 0;
  auto emitAll = [&] {
    (
        [&] {
          using U = std::decay_t<P>;
          if constexpr (!In<U>::ok) Out<U>::Emit(std::get<I>(st), outs[m++]);
        }(),
        ...);
  };
  auto releaseAll = [&] {
    (
        [&] {
          using U = std::decay_t<P>;
          if constexpr (!In<U>::ok) Out<U>::Release(std::get<I>(st));
        }(),
        ...);
  };
  auto arg = [&](auto index) -> decltype(auto) {
    constexpr size_t J = decltype(index)::value;
    using U = std::decay_t<std::tuple_element_t<J, std::tuple<P...>>>;
    if constexpr (In<U>::ok) return std::get<J>(st);
    else return &std::get<J>(st);
  };
  if constexpr (std::is_void_v<R>) {
    fn(arg(std::integral_constant<size_t, I>{})...);
    emitAll();
    EmitReply(sink, outs, m);
  } else {
    typename RetOut<R>::Storage ret = fn(arg(std::integral_constant<size_t, I>{})...);
    emitAll();
    RetOut<R>::Emit(ret, outs[m++]);
    EmitReply(sink, outs, m);
    RetOut<R>::Release(ret);
  }
  releaseAll();
}

template <typename R, typename... P>
void Thunk(void (*raw)(void), const QELferDecoded &in, ReplySink *sink) {
  auto fn = reinterpret_cast<R (*)(P...)>(raw);
  Invoke(fn, in, sink, std::index_sequence_for<P...>{});
}

}  // namespace qelfer_detail

// The slot string of a handler's signature (for static_assert against a constexpr
// catalog format: QELfer_HandlerMatches(&Fn, "<d")).
template <typename R, typename... P>
constexpr bool QELfer_HandlerMatches(R (*)(P...), const char *format) {
  (qelfer_detail::StaticCheckArg<P>(), ...);
  return qelfer_detail::SlotsMatch(format, qelfer_detail::kSig<R, P...>.text);
}

typedef void (*QELferThunk)(void (*fn)(void), const QELferDecoded &in,
                            qelfer_detail::ReplySink *sink);
// The non-template half of QELfer_SetHandler: sig is checked against the registered
// format (a mismatch is fatal: it is our own binding's bug). Sets the entry's destination
// type to threadType.
void QELfer_SetHandlerThunk(int id, uint32_t threadType, const char *sig, QELferThunk thunk,
                            void (*fn)(void));
bool QELfer_HasHandler(int id);
// Called by a handler whose reply carries a secret: the reply's buffer is zeroed once it
// has been sent (the string outputs themselves are always zeroed before they are freed).
void QELfer_ReplyIsSecret(void);

// Binds a typed handler to message id; the message must be registered first.
template <typename R, typename... P>
void QELfer_SetHandler(int id, uint32_t threadType, R (*fn)(P...)) {
  (qelfer_detail::StaticCheckArg<P>(), ...);
  static_assert(std::is_void_v<R> || qelfer_detail::RetOut<R>::ok,
                "QELfer: a handler returns void or one output type");
  QELfer_SetHandlerThunk(id, threadType, qelfer_detail::kSig<R, P...>.text,
                         &qelfer_detail::Thunk<R, P...>, reinterpret_cast<void (*)(void)>(fn));
}

// The one send call of the system: thread names the destination or is NULL to send by
// the message's destination type. Inputs, then output pointers, follow the format (see
// the table at the top; an output pointer may be NULL to ignore that output). Returns
// when the message is queued, or, when the format has an output part, once the reply is
// unpacked into the outputs or the wait failed (outputs then untouched).
template <typename... A>
QELferStatus QELfer_Send(int id, IPCThread *thread, A &&...args) {
  using namespace qelfer_detail;
  (StaticCheckArg<A>(), ...);
  constexpr int nIn = (0 + ... + (IsIn<A> ? 1 : 0));
  constexpr int nOut = (0 + ... + (IsOut<A> ? 1 : 0));
  QELferValue inputs[nIn > 0 ? nIn : 1];
  [[maybe_unused]] int k = 0;
  (
      [&] {
        using U = std::decay_t<A>;
        if constexpr (In<U>::ok) In<U>::Put(args, inputs[k++]);
      }(),
      ...);
  if constexpr (nOut == 0) {
    return QELfer_SendValues(id, thread, kSig<void, A...>.text,
                             std::span<const QELferValue>(inputs, nIn), nullptr);
  } else {
    QELferDecoded reply;
    QELferStatus status = QELfer_SendValues(id, thread, kSig<void, A...>.text,
                                            std::span<const QELferValue>(inputs, nIn), &reply);
    if (status != QELFER_OK) return status;
    int m = 0;
    (
        [&] {
          using U = std::decay_t<A>;
          if constexpr (!In<U>::ok) {
            const QELferValue &v = reply.values[m++];
            if (args != nullptr) Out<U>::Store(args, v);
          }
        }(),
        ...);
    return status;
  }
}
