// Msg: messages meant for the user.
//
// Errors are not shown where they arise: a function appends a text to the one pending
// buffer under an id ("msg.<module>.<key>" or "hint.<module>.<key>") and returns failure;
// a caller higher up shows everything pending at once (post), asks a question, shows a
// hint the user may silence for good, reports progress or asks for a file name.
//
// The module owns the 4096-byte pending buffer, the eight-slot hook table that shows
// messages (the defaults write to standard error and read standard input; the console
// and the display program install their own) and the handlers of the relayed requests
// 420-425.
//
// Every id is first looked up as a preference key, so a preference or configuration
// file can replace a text. A replacement is used as the format only when its
// conversions match the built-in text's (Dlg_CheckFormats); otherwise the built-in text
// is used, so a foreign file can never make us read arguments that were not passed.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <span>

// The kind of a posted message; selects the title. Values come from peers too, so any
// int32_t may arrive: values outside the table get the "Information" title.
enum MsgType : int32_t {
  MSG_PLAIN = 0,
  MSG_INFO = 1,
  MSG_WARNING = 2,
  MSG_ERROR = 3,
  MSG_CONFIG_EDITOR = 4,
  MSG_HOMEPAGE_INFO = 8,
};

// One button of a question; a set is an array ended by {NULL, NULL}.
struct MsgButton {
  const char *id;
  const char *label;
};

// The buttons of a hint.
enum MsgHintButtons : int32_t {
  MSG_HINT_OK = 0,
  MSG_HINT_OKCANCEL = 1,
};

// The most buttons a question shows; further ones of a set are left out.
constexpr int MSG_MAX_QUESTION_BUTTONS = 9;
// Size of the pending buffer (and of every formatted message).
constexpr int MSG_BUFFER_SIZE = 4096;
// What Msg_Hint returns when the hint is not shown at all.
constexpr int MSG_HINT_NOT_SHOWN = 2;

// The eight replaceable operations, in slot order. The plain slots may relay a message
// to another process (the display program forwards to the console); the Local ones show
// it in this process. labels is NULL-ended. chooseFile returns a malloc'd string or NULL.
struct MsgHookTable {
  int (*post)(MsgType type, const char *id, const char *text);
  char *(*chooseFile)(const char *title, const char *suggestion);
  int (*question)(const char *const *labels, const char *text);
  int (*progress)(const char *text, int percent, bool cancellable);
  int (*hint)(const char *text, int buttons, bool *showAgain);
  int (*postLocal)(MsgType type, const char *id, const char *text);
  int (*questionLocal)(const char *const *labels, const char *text);
  int (*hintLocal)(const char *text, int buttons, bool *showAgain);
};

// ---------------------------------------------------------------------------------------
// The pending buffer.

void Msg_Append(const char *id, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Msg_AppendV(const char *id, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
bool Msg_Present(void);
// The pending text ("" before anything was appended); valid until the next change.
const char *Msg_GetMessages(void);
// Empties the buffer; with log TRUE the text goes to the log first.
void Msg_Reset(bool log);
// A copy of the pending text kept by the module until the next call; empties the buffer
// without logging.
const char *Msg_GetMessagesAndReset(void);
// A new malloc'd string: the format (looked up by id) formatted into 4096 bytes.
char *Msg_Format(const char *id, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The preference value of id, else defaultText; a malloc'd copy (NULL when both are NULL).
char *Msg_GetString(const char *id, const char *defaultText);
// The format to use for id: the preference value of id when its conversions match
// builtin's, else builtin. A malloc'd copy (NULL when builtin is NULL).
char *Msg_LookupFormat(const char *id, const char *builtin);
// The system's text for errno / for err (static storage).
const char *Msg_ErrnoText(void);
const char *Msg_ErrnoToText(int err);

// ---------------------------------------------------------------------------------------
// Showing. id may be NULL (then nothing is appended and only pending text is shown).

int Msg_Post(MsgType type, const char *id, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int Msg_PostLocal(MsgType type, const char *id, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Returns the index of the chosen button; a set without buttons is refused (-1).
int Msg_Question(const MsgButton *buttons, const char *id, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int Msg_QuestionLocal(const MsgButton *buttons, const char *id, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// buttons: MSG_HINT_OK or MSG_HINT_OKCANCEL (others are refused: -1). Returns the hook's
// result, or MSG_HINT_NOT_SHOWN.
int Msg_Hint(bool defaultShow, const char *id, int buttons, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int Msg_HintLocal(bool defaultShow, const char *id, int buttons, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int Msg_Progress(int percent, bool cancellable, const char *id, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// Also the handler of message 422. malloc'd or NULL.
char *Msg_ChooseFile(const char *title, const char *suggestion);

// Forms for callers that already looked up and formatted the text themselves (the Dlg
// registry): text is final, it is neither looked up nor used as a format.
void Msg_AppendText(const char *id, const char *text);
int Msg_PostText(bool local, MsgType type, const char *id, const char *text);
int Msg_QuestionText(bool local, const MsgButton *buttons, const char *id, const char *text);
int Msg_HintText(bool local, bool defaultShow, const char *id, int buttons, const char *text);

void Msg_SetHooks(const MsgHookTable *table);
void Msg_GetHooks(MsgHookTable *table);
// The console defaults, for a program that replaces only some slots.
const MsgHookTable *Msg_ConsoleHooks(void);

// ---------------------------------------------------------------------------------------
// Handlers of the relayed requests (bound to the catalog by the IPC layer). Inputs live
// only during the call; every value is bounded before use.

void Msg_PostBlocking(int32_t type, const char *id, const char *text);           // 420
void Msg_PostRemote(int32_t type, const char *id, const char *text);             // 421
int32_t Msg_QuestionRemote(std::span<const char *const> labels, const char *text);  // 423
int32_t Msg_ProgressRemote(const char *text, int32_t percent, int32_t cancellable);  // 424
int32_t Msg_HintRemote(const char *text, int32_t buttons, bool *showAgain);     // 425
