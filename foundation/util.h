// Util: small operations every module uses.
//
// Formatting into fixed buffers that ends the process instead of truncating (an
// overflow there is our own bug), the expansion of "~" and "$VAR" in configured paths,
// CRC-32, URL escaping, directory checks, home-directory lookup, backtraces for the log,
// and the single exit points of the process. Everything that is not a bounded-buffer
// overflow reports through pending messages (Msg_Append) and a NULL or FALSE result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/time.h>
#include <sys/types.h>

// Fatal ("%s:%d buf ovflow 0x%x") when the text does not fit; returns its length.
int Util_SafeSnprintf(char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void Util_SafeStrcpy(char *destination, const char *source, size_t size);
void Util_SafeStrcat(char *destination, const char *source, size_t size);
// A malloc'ed formatted text (caller frees), or NULL; *length (optional) gets its length.
char *Util_Asprintf(size_t *length, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The source, or "..." and its last size - 4 characters when it does not fit.
void Util_EllipsisTail(char *destination, const char *source, size_t size);

// "~", "~user" and "$NAME" expanded; owned by the caller, or NULL with a message pending.
char *Util_ExpandString(const char *path);
// "" for $HOME, else the password database's home of that user; owned by the caller.
char *Util_GetHomeDirectory(const char *user);
bool Util_MakeSureDirExists(const char *path, mode_t mode);
// Copies text, turning "$Name: xyz $" into "xyz"; destination as large as text.
void Util_ParseNameKeyword(const char *text, char *destination);
// Percent-encodes every byte but ASCII letters and digits; always terminated.
void Util_EscapeURL(const char *source, char *destination, size_t size);
// /proc/self/exe opened for reading (root rights around the open when we have them).
int Util_OpenSelf(void);

uint32_t Util_CRC32(const void *buffer, size_t length);
uint32_t Util_UpdateCRC32(uint32_t crc, const void *buffer, size_t length);
int32_t Util_TimevalDiffUS(const struct timeval *a, const struct timeval *b);
uint32_t Util_XorWords(const void *buffer, size_t length);
struct UtilHashPiece {
  const void *data;
  size_t length;
};
uint32_t Util_XorHashPieces(const UtilHashPiece *pieces, int count);

// Logs "Backtrace for bugNr=%d" (or "Backtrace:" for 0) and the caller's frames.
void Util_Backtrace(int bugNr);
void Util_BacktraceFromFrame(const void *framePointer);
[[noreturn]] void Util_ExitProcess(int status);
[[noreturn]] void Util_Exit(int status);

// Circular doubly linked lists.
struct UtilRingNode {
  UtilRingNode *next;
  UtilRingNode *prev;
};
void Util_RingInit(UtilRingNode *node);
// Exchange the successors (resp. predecessors) of two nodes and fix the back links:
// on two rings this joins them, on one ring it splits it.
void Util_RingSwapNext(UtilRingNode *a, UtilRingNode *b);
void Util_RingSwapPrev(UtilRingNode *a, UtilRingNode *b);
