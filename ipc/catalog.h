// Message catalog: the vocabulary of every process of the system.
//
// The module owns the one constexpr table of all 334 messages (id, name, kind, sender
// role set, format, destination thread type, must-name-the-peer flag, and which of our
// two programs sends or handles each), the thread-name priority table, the console's
// fixture messages 240-249 with their values, and the registration of the whole table
// with this program's handler bindings at start-up.
#pragma once

#include <cstdint>
#include <span>

#include "ipc/qelfer.h"

// Roles (IPCRoleSet bits) and the sender sets the catalog is written in.
constexpr uint32_t IPCCATALOG_ROLE_QEL = 0x10000;
constexpr uint32_t IPCCATALOG_ROLE_LOCAL_UI = 0x20000;
constexpr uint32_t IPCCATALOG_ROLE_REMOTE_UI = 0x40000;
constexpr uint32_t IPCCATALOG_ROLE_LOCAL_MKS = 0x80000;
constexpr uint32_t IPCCATALOG_ROLE_REMOTE_MKS = 0x100000;
constexpr uint32_t IPCCATALOG_ROLE_LOCAL_OTHER = 0x200000;
constexpr uint32_t IPCCATALOG_ROLE_CONTROL = 0x400000;
constexpr uint32_t IPCCATALOG_ROLE_SERVER = 0x800000;

constexpr uint32_t IPCCATALOG_SENDERS_ANY = 0xffffffffu;
// L: QEL process, local console, local display program and the unused local role.
constexpr uint32_t IPCCATALOG_SENDERS_LOCAL = 0x2b0000;
// U: local and remote console, control client.
constexpr uint32_t IPCCATALOG_SENDERS_UI = 0x460000;
// M: local and remote display programs.
constexpr uint32_t IPCCATALOG_SENDERS_MKS = 0x180000;
// R: the remote display program.
constexpr uint32_t IPCCATALOG_SENDERS_REMOTE_MKS = 0x100000;
// Q: the QEL process.
constexpr uint32_t IPCCATALOG_SENDERS_QEL = 0x10000;
// L plus the remote console, for the local-set messages that the remote console really
// sends (full screen and Ctrl-Alt-Del to its display program, "prefqel." preferences).
constexpr uint32_t IPCCATALOG_SENDERS_LOCAL_AND_REMOTE_UI = 0x2b0000 | 0x40000;
// L plus the remote display program: power-on and power-off, which the server's display
// program sends to its clients (each client takes them only from its server peer).
constexpr uint32_t IPCCATALOG_SENDERS_LOCAL_AND_REMOTE_MKS = 0x2b0000 | 0x100000;
// Rows known by id and name only: no sender of ours may use them.
constexpr uint32_t IPCCATALOG_SENDERS_NONE = 0;

// Destination thread types (IPCThreadType values) of the catalog.
constexpr uint32_t IPCCATALOG_TO_NAMED = 0;  // the sender names the peer
constexpr uint32_t IPCCATALOG_TO_QEL = 1;
constexpr uint32_t IPCCATALOG_TO_UI_CLASS = 2;
constexpr uint32_t IPCCATALOG_TO_CONSOLE = 6;
constexpr uint32_t IPCCATALOG_TO_MKS = 8;

// Which of our programs sends (S) or handles (H) a message; rows that neither program
// uses carry 0, rows given by id and name only IPCCATALOG_NAME_ONLY.
enum IPCCatalogUse : uint8_t {
  IPCCATALOG_CONSOLE_SENDS = 1,
  IPCCATALOG_CONSOLE_HANDLES = 2,
  IPCCATALOG_DISPLAY_SENDS = 4,
  IPCCATALOG_DISPLAY_HANDLES = 8,
  IPCCATALOG_NAME_ONLY = 16,
};

// One catalog row: the message's registration plus which program uses it.
struct IPCCatalogRow {
  QELferCatalogRow message;
  uint8_t uses;  // IPCCatalogUse bits
};

constexpr int IPCCATALOG_MESSAGE_COUNT = 334;
constexpr int IPCCATALOG_MAX_ID = 1023;

// The whole catalog, in ascending id order.
std::span<const IPCCatalogRow> IPCCatalog_Rows(void);
// The row of an id, NULL for an id the catalog does not have.
const IPCCatalogRow *IPCCatalog_FindRow(int id);

// Priority of a declared thread by its exact (case-sensitive) name: AIO 6, CONTROL 1,
// MKS 5, QEL 4, UI 2, SERVER 3, -1 for any other name or NULL.
int IPCCatalog_ThreadPriority(const char *name);

// Which program's handlers a process binds.
enum IPCCatalogProgram {
  IPCCATALOG_PROGRAM_OTHER = 0,  // only the IPC layer's own handlers
  IPCCATALOG_PROGRAM_CONSOLE = 1,
  IPCCATALOG_PROGRAM_DISPLAY = 2,
};
// The program a process is, from its own thread type: 6 the console, 8 the display
// program, anything else other.
IPCCatalogProgram IPCCatalog_ProgramOfThreadType(uint32_t threadType);

// Registers all 334 messages and binds this program's handlers; installs the barrier and
// preference forwarders of the foundation. Called once per process after IPC_Init. The
// program is the one named by IPCCatalog_SetProgram, else the one the own thread's type
// says (so a process that declares itself first, like the display program, need not
// name it; the console registers before it declares "UI" and names it). Returns TRUE.
bool IPCCatalog_Init(void);
// Names the program whose handlers IPCCatalog_Init binds; a program's start-up calls it
// before IPCCatalog_Init when its own thread is not declared yet. A negative value goes
// back to the own thread's type.
void IPCCatalog_SetProgram(IPCCatalogProgram program);
// The pieces of IPCCatalog_Init, for tests and for start-ups that pick the program.
void IPCCatalog_RegisterAll(void);
void IPCCatalog_BindProgram(IPCCatalogProgram program);

// A module of a program that is not built into this library (the console window, the
// display core) adds its bindings here before IPCCatalog_Init runs; each binder is
// called after the catalog's own bindings of that program. FALSE when the table of
// binders (8 per program) is full.
typedef void (*IPCCatalogBinder)(void);
bool IPCCatalog_AddBinder(IPCCatalogProgram program, IPCCatalogBinder binder);

// Binding helpers for this module and for the binders above. A handler is bound with
// the thread type of its row (so both programs route every message alike); a binding
// whose signature does not match the row's format is fatal (it is our own bug).
uint32_t IPCCatalog_DestType(int id);
template <typename R, typename... P>
void IPCCatalog_Bind(int id, R (*fn)(P...)) {
  QELfer_SetHandler(id, IPCCatalog_DestType(id), fn);
}

// Logs the refusal of message id from the current caller.
void IPCCatalog_RefuseNonLocal(int id);

// TRUE when the sender of the message being handled is a local peer: one whose role set
// holds a local role and whose connection is a UNIX-domain socket (socket pair or
// rendezvous). Messages that change this process's files (log switching, changing
// directory) are refused from anything else, so a peer across the network (the QEL
// process of the remote set-up, the server display program, a remote viewer) cannot
// move our log or our working directory.
bool IPCCatalog_CallerIsLocal(void);

// Binds Fn to message Id behind IPCCatalog_CallerIsLocal: a message from any other peer
// is logged and dropped, its outputs (if any) left zero. Used for the messages that
// change this process's files or working directory (284, 660-662).
template <int Id, auto Fn>
struct IPCCatalogLocalOnly;
template <int Id, typename R, typename... P, R (*Fn)(P...)>
struct IPCCatalogLocalOnly<Id, Fn> {
  static R Call(P... args) {
    if (!IPCCatalog_CallerIsLocal()) {
      IPCCatalog_RefuseNonLocal(Id);
      return R();
    }
    return Fn(args...);
  }
};
template <int Id, auto Fn>
void IPCCatalog_BindLocalOnly(void) {
  IPCCatalog_Bind(Id, &IPCCatalogLocalOnly<Id, Fn>::Call);
}

// Fixture values of the console's test messages 240-249: each test message answers
// them, and IPCTest_AtomicIn checks that its inputs are these values in item order
// (its first integer is the byte value).
constexpr int8_t IPCTEST_BYTE = 1;
constexpr int32_t IPCTEST_INT = 6;
constexpr double IPCTEST_DOUBLE = 0.35;
constexpr int64_t IPCTEST_INT64 = (int64_t)0xdeadbeefd00df00dull;
constexpr const char *IPCTEST_STRING = "single string";
constexpr int IPCTEST_BLOB_WORDS = 5;  // the 32-bit words 11 to 15, 20 bytes
constexpr int32_t IPCTEST_BLOB_FIRST_WORD = 11;
constexpr int32_t IPCTEST_INTS[3] = {18, 19, 20};
constexpr int64_t IPCTEST_INT64S[3] = {(int64_t)0xdeadbeefd00df00dull, (int64_t)0x100000002ll,
                                       -3};
constexpr const char *IPCTEST_STRINGS[3] = {"s1", "s2", nullptr};
constexpr double IPCTEST_DOUBLES[4] = {0.45, 1.45, 12.0, 75.5};
constexpr uint8_t IPCTEST_BYTES[5] = {1, 0, 1, 1, 1};
// The fixture blob: IPCTEST_BLOB_WORDS little-endian words from IPCTEST_BLOB_FIRST_WORD.
void IPCTest_FixtureBlob(uint8_t out[IPCTEST_BLOB_WORDS * 4]);

// Handlers of the test messages (the console binds them). Outputs are malloc'd here and
// freed by the message layer once the reply is built.
void IPCTest_AtomicIn(int32_t byteValue, int32_t intValue, double doubleValue,
                      int64_t int64Value, const char *string, QELferBlob blob);  // 240
void IPCTest_AtomicOut(uint8_t *byteOut, int32_t *intOut, double *doubleOut, int64_t *int64Out,
                       char **stringOut, QELferOwnedBlob *blobOut);  // 241
int32_t IPCTest_AtomicMixed1(int32_t intValue, const char *string, int64_t int64Value,
                             double *doubleOut, uint8_t *byteOut,
                             QELferOwnedBlob *blobOut);  // 242
double IPCTest_AtomicMixed2(double doubleValue, int32_t intValue, QELferBlob blob,
                            int32_t *intOut, int64_t *int64Out, char **stringOut);  // 243
double IPCTest_ArrayMixed1(std::span<const double> doubles, std::span<const uint8_t> bytes,
                           QELferBlob blob, int32_t *intOut, int64_t *int64Out,
                           char **stringOut);  // 244
double IPCTest_ArrayMixed2(double doubleValue, std::span<const char *const> strings,
                           int32_t intValue, QELferBlob blob, QELferOwnedArray<int32_t> *intsOut,
                           QELferOwnedArray<int64_t> *int64sOut,
                           QELferOwnedArray<char *> *stringsOut);  // 245
int32_t IPCTest_ArrayMixed3(QELferBlob blob, int32_t intValue, std::span<const int64_t> int64s,
                            QELferOwnedArray<double> *doublesOut,
                            QELferOwnedArray<uint8_t> *bytesOut, char **stringOut);  // 246
int32_t IPCTest_ReturnInt(int32_t value);               // 247
double IPCTest_ReturnDouble(double value);              // 248
char *IPCTest_ReturnString(const char *value);          // 249
