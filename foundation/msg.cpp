// The pending buffer, the hook table with its console defaults, and the handlers of
// the relayed requests.

#include "foundation/msg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/dlg.h"
#include "foundation/log.h"
#include "foundation/panic.h"
#include "foundation/preference.h"

namespace {

// Text is collected by appends in one pending buffer held in msgState. A post or a question takes
// the whole buffer as a malloc'd copy, empties it and passes the copy to a function from a
// replaceable hook table, which starts out as the console functions. Hints and progress texts do
// not go through the buffer; they are formatted in local arrays and handed to their hooks
// directly. Formats given with an id can be replaced from the preferences, except for progress
// texts. Relayed requests skip both the buffer and the lookup and call the non-local hooks once
// their values are bounded.
constexpr const char *kTag = "F(580)";
constexpr const char *kProductName = "Halvex Remote Console";
// What ends a text cut to fit the buffer, so the reader sees that something is missing.
constexpr const char kCutMark[] = " [...]\n";
// A hint text; longer ones are cut like the pending buffer.
constexpr int kHintTextSize = 2048;
constexpr int kHintKeySize = 256;
constexpr int kProgressTextSize = 1024;
// The console progress line: its stored text and what of it fits beside the percent.
constexpr int kProgressStoredMax = 79;
// 64 characters plus the longest suffix, " (-2147483648%)" with 15, make 79, so the line never
// outgrows its 79 columns whatever the percent is.
constexpr int kProgressShownMax = 64;
// The width in the scanf format of MsgConsoleChooseFile repeats this number as a literal, so the
// two must change together.
constexpr int kChooseFileWordMax = 1023;

struct MsgTitle {
  MsgType type;
  const char *id;
  const char *title;
};
constexpr MsgTitle kTitles[] = {
    {MSG_PLAIN, "msg.msg.info", "Information"},
    {MSG_INFO, "msg.msg.info", "Information"},
    {MSG_WARNING, "msg.msg.warning", "Warning"},
    {MSG_ERROR, "msg.msg.error", "Error"},
    {MSG_CONFIG_EDITOR, "msg.msg.configEditor", "Config editor"},
    {MSG_HOMEPAGE_INFO, "msg.msg.homePageInfo", "Home page info"},
};

int MsgConsolePost(MsgType type, const char *id, const char *text);
char *MsgConsoleChooseFile(const char *title, const char *suggestion);
int MsgConsoleQuestion(const char *const *labels, const char *text);
int MsgConsoleProgress(const char *text, int percent, bool cancellable);
int MsgConsoleHint(const char *text, int buttons, bool *showAgain);

// Filled by position, so the order must follow the members of MsgHookTable. The last three entries
// serve the local variants and reuse the same console functions.
constexpr MsgHookTable kConsoleHooks = {
    MsgConsolePost,     MsgConsoleChooseFile, MsgConsoleQuestion, MsgConsoleProgress,
    MsgConsoleHint,     MsgConsolePost,       MsgConsoleQuestion, MsgConsoleHint,
};

struct MsgState {
  char *buffer = nullptr;  // MSG_BUFFER_SIZE bytes once something was appended
  size_t pos = 0;          // write position; empty when 0
  char *lastCopy = nullptr;  // what Msg_GetMessagesAndReset handed out last
  MsgHookTable hooks = kConsoleHooks;
  // Kept between calls because the console hook replaces it only on a negative percent and redraws
  // it on the others.
  char progressText[kProgressStoredMax + 1] = "";
};
MsgState msgState;

const MsgTitle &MsgTitleOf(MsgType type) {
  for (const MsgTitle &t : kTitles) {
    if (t.type == type) return t;
  }
  // This uses the enum value as a row index, unlike the search above, so the row at position
  // MSG_INFO has to stay a suitable default.
  return kTitles[MSG_INFO];
}

// A peer may send any number as a type: one outside the table shows as information.
MsgType MsgBoundType(int32_t type) {
  for (const MsgTitle &t : kTitles) {
    if (t.type == type) return t.type;
  }
  return MSG_INFO;
}

const char *MsgOr(const char *s, const char *fallback) { return s ? s : fallback; }

// Formats into buffer[0..size). A text that does not fit is cut and ends with the cut
// mark, so the caller never has to fail. Returns the length written.
size_t MsgFormatCut(char *buffer, size_t size, const char *format, va_list args) {
  // The size must be at least 1, since the terminator is written in every case. vsnprintf returns
  // the length the full text needs without its terminator, so a result equal to size already means
  // a cut.
  int n = vsnprintf(buffer, size, format, args);
  if (n < 0) {
    buffer[0] = '\0';
    return 0;
  }
  if ((size_t)n < size) return (size_t)n;
  // The mark has 7 characters. With a size of 10 it fills bytes 2 to 8, byte 9 is the terminator
  // and 9 is returned. A buffer of 7 bytes or fewer gets a plain cut without the mark.
  size_t mark = sizeof kCutMark - 1;
  if (size > mark) memcpy(buffer + size - 1 - mark, kCutMark, mark);
  buffer[size - 1] = '\0';
  return size - 1;
}

size_t MsgFormatCutF(char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
size_t MsgFormatCutF(char *buffer, size_t size, const char *format, ...) {
  va_list a;
  va_start(a, format);
  size_t n = MsgFormatCut(buffer, size, format, a);
  va_end(a);
  return n;
}

// Appends with a format that is final (already looked up).
void MsgAppendFinalV(const char *id, const char *format, va_list args) {
  Log_Message("Msg_Append id %s\n", MsgOr(id, "(null)"));
  if (!msgState.buffer) {
    msgState.buffer = static_cast<char *>(malloc(MSG_BUFFER_SIZE));
    if (!msgState.buffer) Panic("Out of memory -- fatal\n");
    msgState.pos = 0;
    msgState.buffer[0] = '\0';
  }
  // The position stays below MSG_BUFFER_SIZE, so there is room for at least the terminator.
  size_t room = MSG_BUFFER_SIZE - msgState.pos;
  // The first try uses up its argument list, so it works on a copy and args stays fresh for the
  // second formatting below.
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(msgState.buffer + msgState.pos, room, format, copy);
  va_end(copy);
  if (n < 0) return;  // nothing printable came of it
  if ((size_t)n < room) {
    msgState.pos += (size_t)n;
    return;
  }
  // The failed try has already written the start of the new text behind pos, so the terminator is
  // put back before the older text is logged. With 100 bytes of room and a new text of 150, the
  // old text moves to the log and the new one starts at 0. If the buffer was empty already, the
  // text is simply too long and gets cut.
  if (msgState.pos > 0) {
    // Older text goes to the log so the new one is shown whole.
    msgState.buffer[msgState.pos] = '\0';
    Msg_Reset(true);
    room = MSG_BUFFER_SIZE;
  }
  msgState.pos += MsgFormatCut(msgState.buffer + msgState.pos, room, format, args);
}

void MsgAppendFinal(const char *id, const char *format, ...) __attribute__((format(printf, 2, 3)));
void MsgAppendFinal(const char *id, const char *format, ...) {
  va_list a;
  va_start(a, format);
  MsgAppendFinalV(id, format, a);
  va_end(a);
}

// Removes one newline at most, so "a\n\n" becomes "a\n". The log lines and the console layouts add
// their own line end after the text.
void MsgDropFinalNewline(void) {
  if (msgState.pos > 0 && msgState.buffer[msgState.pos - 1] == '\n') {
    msgState.buffer[--msgState.pos] = '\0';
  }
}

// The pending text as a malloc'd copy, and the buffer emptied without logging.
char *MsgTakeText(void) {
  char *copy = strdup(Msg_GetMessages());
  if (!copy) Panic("Out of memory -- fatal\n");
  // The buffer is emptied before the caller runs a hook, so a hook that itself appends or posts
  // starts from an empty buffer and cannot disturb the text being shown.
  msgState.pos = 0;
  if (msgState.buffer) msgState.buffer[0] = '\0';
  return copy;
}

template <typename Fn>
Fn MsgSlot(Fn fn) {
  // The table is installed by our own program; a hole in it is our bug.
  if (!fn) PANIC_NOT_IMPLEMENTED(kTag);
  return fn;
}

// Shows everything pending, including what earlier appends left, so details gathered on the way up
// appear before the final message. The text is freed once the hook returns, so a hook must copy
// what it wants to keep.
int MsgPostFinal(bool local, MsgType type, const char *id) {
  MsgDropFinalNewline();
  Log_Message("Msg_Post %s: %s\n%s\n", MsgTitleOf(type).title, MsgOr(id, "(null)"),
              Msg_GetMessages());
  char *text = MsgTakeText();
  int result = local ? MsgSlot(msgState.hooks.postLocal)(type, id, text)
                     : MsgSlot(msgState.hooks.post)(type, id, text);
  free(text);
  return result;
}

int MsgPostV(bool local, MsgType type, const char *id, const char *format, va_list args) {
  // Without an id or a format nothing is added, and the post shows just what was pending.
  if (id && format) Msg_AppendV(id, format, args);
  return MsgPostFinal(local, type, id);
}

// The labels of a button set, NULL-ended; empty when the set has none.
std::vector<const char *> MsgLabels(const MsgButton *buttons) {
  std::vector<const char *> labels;
  for (int i = 0; buttons && buttons[i].label && i < MSG_MAX_QUESTION_BUTTONS; i++) {
    labels.push_back(buttons[i].label);
  }
  // The end marker is pushed even for a null or empty set, so data() is a valid list in every case
  // and a size of 1 means no buttons. The label pointers are borrowed from the caller's set.
  labels.push_back(nullptr);
  return labels;
}

int MsgQuestionFinal(bool local, const std::vector<const char *> &labels, const char *id) {
  MsgDropFinalNewline();
  // As a post does, the log keeps what the user was asked and offered.
  std::string offered;
  for (const char *label : labels) {
    if (label) offered += std::string(" [") + label + "]";
  }
  Log_Message("Msg_Question: %s%s\n%s\n", MsgOr(id, "(null)"), offered.c_str(), Msg_GetMessages());
  char *text = MsgTakeText();
  int reply = local ? MsgSlot(msgState.hooks.questionLocal)(labels.data(), text)
                    : MsgSlot(msgState.hooks.question)(labels.data(), text);
  free(text);
  Log_Message("Msg_Question: %s reply=%d\n", MsgOr(id, "(null)"), reply);
  return reply;
}

bool MsgQuestionRefused(const std::vector<const char *> &labels, const char *id) {
  if (labels.size() > 1) return false;
  Log_Warning("Msg_Question: %s has no buttons; not asked\n", MsgOr(id, "(null)"));
  return true;
}

int MsgQuestionV(bool local, const MsgButton *buttons, const char *id, const char *format,
                 va_list args) {
  std::vector<const char *> labels = MsgLabels(buttons);
  // Refusing comes before the append, so a question that is not asked leaves the pending text as
  // it was.
  if (MsgQuestionRefused(labels, id)) return -1;
  if (format) Msg_AppendV(id, format, args);
  return MsgQuestionFinal(local, labels, id);
}

// The console hint has no answer for other button numbers: refuse them.
bool MsgHintRefused(const char *id, int buttons) {
  if (buttons == MSG_HINT_OK || buttons == MSG_HINT_OKCANCEL) return false;
  Log_Warning("Msg_Hint %s: bad buttons %d; not shown\n", MsgOr(id, "(null)"), buttons);
  return true;
}

// Whether the hint under id is shown at all; logs the decision.
bool MsgHintShown(bool defaultShow, const char *id) {
  // The global switch wins over the hint's own preference. A hint with defaultShow true and no
  // stored value is shown, but not while hints.hideAll is true.
  bool hideAll = Preference_GetBool(false, "hints.hideAll");
  bool show = id ? Preference_GetBool(defaultShow, id) : defaultShow;
  bool shown = show && !hideAll;
  Log_Message("Msg_Hint %s (%sshown)\n", MsgOr(id, "(null)"), shown ? "" : "not ");
  return shown;
}

// The text must be writable, because a final newline is cut off in place.
int MsgHintShow(bool local, const char *id, int buttons, char *text) {
  size_t len = strlen(text);
  if (len > 0 && text[len - 1] == '\n') text[len - 1] = '\0';
  // Starting with true means that a hook which leaves the flag alone does not switch the hint off.
  bool showAgain = true;
  int result = local ? MsgSlot(msgState.hooks.hintLocal)(text, buttons, &showAgain)
                     : MsgSlot(msgState.hooks.hint)(text, buttons, &showAgain);
  // This is the value MsgHintShown reads under the same id next time. A hint without an id has
  // nowhere to store the refusal and will be shown again.
  if (!showAgain && id) Preference_SetBool(false, id);
  return result;
}

int MsgHintV(bool local, bool defaultShow, const char *id, int buttons, const char *format,
             va_list args) {
  if (MsgHintRefused(id, buttons)) return -1;
  if (!MsgHintShown(defaultShow, id)) return MSG_HINT_NOT_SHOWN;
  char key[kHintKeySize];
  // The text is looked up with the "msg." prefix while the show-again preference uses the bare id:
  // for "hint.x" these are "msg.hint.x" and "hint.x".
  MsgFormatCutF(key, sizeof key, "msg.%s", MsgOr(id, ""));
  char *fmt = Msg_LookupFormat(key, MsgOr(format, ""));
  char text[kHintTextSize];
  MsgFormatCut(text, sizeof text, fmt, args);
  free(fmt);
  return MsgHintShow(local, id, buttons, text);
}

// Reads and drops the rest of the current input line. FALSE at end of input.
bool MsgConsoleFlushLine(void) {
  int c;
  while ((c = getchar()) != EOF) {
    if (c == '\n') return true;
  }
  return false;
}

// Asks for a number in [0, highest] until one is given. End of input gives 0, the first
// choice, rather than asking forever.
int MsgConsoleReadChoice(int highest) {
  for (;;) {
    fprintf(stderr, "Please choose a number [0-%d]: ", highest);
    fflush(stderr);
    int n = -1;
    int got = scanf("%d", &n);
    if (got == EOF) return 0;
    // The rest of the line has to go even after a bad entry. For "abc" scanf matches nothing and
    // leaves the letters in the input, so without this the next round would fail on them again.
    bool more = MsgConsoleFlushLine();
    // Tested before the end of input, so a valid number on a last line without a newline still
    // counts.
    if (got == 1 && n >= 0 && n <= highest) return n;
    if (!more) return 0;
  }
}

int MsgConsolePost(MsgType type, const char *id, const char *text) {
  const MsgTitle &t = MsgTitleOf(type);
  char *title = Preference_GetString(t.title, t.id);
  fprintf(stderr, "\n-----------\n%s:\n%s\n-----------\n\n", MsgOr(title, t.title), MsgOr(text, ""));
  fflush(stderr);
  free(title);
  return 0;
}

int MsgConsoleQuestion(const char *const *labels, const char *text) {
  fprintf(stderr, "%s question:\n\n%s\n\n", kProductName, MsgOr(text, ""));
  int count = 0;
  for (; labels && labels[count]; count++) fprintf(stderr, "%d) %s\n", count, labels[count]);
  fprintf(stderr, "\n");
  if (count == 0) return -1;
  // The numbers printed are label indexes, so the reply is an index into labels.
  return MsgConsoleReadChoice(count - 1);
}

int MsgConsoleHint(const char *text, int buttons, bool *showAgain) {
  fprintf(stderr, "%s hint:\n\n%s\n\n", kProductName, MsgOr(text, ""));
  fprintf(stderr, "%d) %s\n", 0, "OK");
  if (buttons == MSG_HINT_OKCANCEL) fprintf(stderr, "%d) %s\n", 1, "Cancel");
  fprintf(stderr, "\n");
  int choice = MsgConsoleReadChoice(buttons == MSG_HINT_OKCANCEL ? 1 : 0);
  fprintf(stderr, "\n");
  for (;;) {
    fprintf(stderr, "Do you refuse to ever see that hint again? [y/n]: ");
    fflush(stderr);
    char c = 0;
    if (scanf("%c", &c) != 1) break;
    // "%c" does not skip white space, so an empty line arrives as the newline itself. Flushing
    // then would swallow the user's next line. An empty line just repeats the question.
    bool more = c == '\n' || MsgConsoleFlushLine();
    if (c == 'Y' || c == 'y') {
      *showAgain = false;
      break;
    }
    if (c == 'N' || c == 'n' || !more) break;
  }
  fprintf(stderr, "\n");
  fflush(stderr);
  return choice;
}

int MsgConsoleProgress(const char *text, int percent, bool cancellable) {
  // A negative percent sets the text, 0 to 100 redraw it, and anything above 100 ends the line.
  // Calls with -1 and "Copying", then 50, then 101 show "Copying (50%)" in between and leave the
  // cursor on a new line.
  if (percent < 0) {
    snprintf(msgState.progressText, sizeof msgState.progressText, "%s", MsgOr(text, ""));
  }
  char line[kProgressStoredMax + 16];
  snprintf(line, sizeof line, "%.*s (%d%%)", kProgressShownMax, msgState.progressText, percent);
  // The carriage return goes back over the previous line, and padding to 79 columns wipes what a
  // longer one left behind.
  fprintf(stderr, "\r%-79s", line);
  fflush(stderr);
  if (percent > 100) fprintf(stderr, "\n");
  return 0;
}

char *MsgConsoleChooseFile(const char *title, const char *suggestion) {
  if (title && *title) fprintf(stderr, "-- %s --\n", title);
  char word[kChooseFileWordMax + 1];
  for (;;) {
    if (suggestion) {
      fprintf(stderr, "Enter a file name (suggestion: %s) > ", suggestion);
    } else {
      fprintf(stderr, "Enter a file name > ");
    }
    fflush(stderr);
    int got = scanf("%1023s", word);
    // End of input returns NULL instead of asking forever; otherwise the caller receives a
    // malloc'd name.
    if (got == EOF) return nullptr;
    if (got == 1) return strdup(word);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The pending buffer.

void Msg_AppendV(const char *id, const char *format, va_list args) {
  char *fmt = Msg_LookupFormat(id, MsgOr(format, ""));
  MsgAppendFinalV(id, fmt, args);
  free(fmt);
}

void Msg_Append(const char *id, const char *format, ...) {
  va_list a;
  va_start(a, format);
  Msg_AppendV(id, format, a);
  va_end(a);
}

// The text goes in as an argument of "%s", so percent signs in it are printed as they are, and no
// replacement is looked up for the id.
void Msg_AppendText(const char *id, const char *text) { MsgAppendFinal(id, "%s", MsgOr(text, "")); }

bool Msg_Present(void) { return msgState.pos > 0; }

// Points into the live buffer, so the next append or reset changes what it shows. Before the first
// append it is an empty string, never NULL.
const char *Msg_GetMessages(void) { return msgState.buffer ? msgState.buffer : ""; }

void Msg_Reset(bool log) {
  if (log) Log_Message("Msg_Reset: %s", Msg_GetMessages());
  msgState.pos = 0;
  if (msgState.buffer) msgState.buffer[0] = '\0';
}

// The returned copy stays owned here and is valid until the next call of this function, which
// frees it.
const char *Msg_GetMessagesAndReset(void) {
  free(msgState.lastCopy);
  msgState.lastCopy = MsgTakeText();
  return msgState.lastCopy;
}

// Leaves the pending buffer alone. The result is malloc'd, and a text longer than MSG_BUFFER_SIZE
// allows ends with the cut mark.
char *Msg_Format(const char *id, const char *format, ...) {
  char *fmt = Msg_LookupFormat(id, MsgOr(format, ""));
  char text[MSG_BUFFER_SIZE];
  va_list a;
  va_start(a, format);
  MsgFormatCut(text, sizeof text, fmt, a);
  va_end(a);
  free(fmt);
  return strdup(text);
}

// A replacement is not compared with the default here, unlike in Msg_LookupFormat, so the result
// is text to show and not a format to use with arguments.
char *Msg_GetString(const char *id, const char *defaultText) {
  if (!id) return defaultText ? strdup(defaultText) : nullptr;
  return Preference_GetString(defaultText, id);
}

char *Msg_LookupFormat(const char *id, const char *builtin) {
  if (!builtin) return nullptr;
  char *replacement = id ? Preference_GetString(nullptr, id) : nullptr;
  // The replacement will be formatted with the arguments the built-in text was written for. If it
  // had "%s" where the built-in has "%d", printf would take an integer for a pointer, so a
  // mismatch falls back to the built-in text. Either way the caller frees the result.
  if (replacement && Dlg_CheckFormats(replacement, builtin)) return replacement;
  if (replacement) {
    Log_Warning("Msg: the text of %s does not take the arguments of its built-in text; "
                "using the built-in text\n", id);
  }
  free(replacement);
  return strdup(builtin);
}

// Reads errno at the moment of the call, so nothing that may change errno should run between the
// failure and this.
const char *Msg_ErrnoText(void) { return strerror(errno); }
const char *Msg_ErrnoToText(int err) { return strerror(err); }

// ---------------------------------------------------------------------------------------
// Showing.

int Msg_Post(MsgType type, const char *id, const char *format, ...) {
  va_list a;
  va_start(a, format);
  int r = MsgPostV(false, type, id, format, a);
  va_end(a);
  return r;
}

int Msg_PostLocal(MsgType type, const char *id, const char *format, ...) {
  va_list a;
  va_start(a, format);
  int r = MsgPostV(true, type, id, format, a);
  va_end(a);
  return r;
}

int Msg_Question(const MsgButton *buttons, const char *id, const char *format, ...) {
  va_list a;
  va_start(a, format);
  int r = MsgQuestionV(false, buttons, id, format, a);
  va_end(a);
  return r;
}

int Msg_QuestionLocal(const MsgButton *buttons, const char *id, const char *format, ...) {
  va_list a;
  va_start(a, format);
  int r = MsgQuestionV(true, buttons, id, format, a);
  va_end(a);
  return r;
}

int Msg_Hint(bool defaultShow, const char *id, int buttons, const char *format, ...) {
  va_list a;
  va_start(a, format);
  int r = MsgHintV(false, defaultShow, id, buttons, format, a);
  va_end(a);
  return r;
}

int Msg_HintLocal(bool defaultShow, const char *id, int buttons, const char *format, ...) {
  va_list a;
  va_start(a, format);
  int r = MsgHintV(true, defaultShow, id, buttons, format, a);
  va_end(a);
  return r;
}

int Msg_Progress(int percent, bool cancellable, const char *id, const char *format, ...) {
  char text[kProgressTextSize] = "";
  // The format is used as given, with no preference lookup. The id only decides whether there is a
  // text at all; without it the hook gets an empty one.
  if (id && format) {
    va_list a;
    va_start(a, format);
    MsgFormatCut(text, sizeof text, format, a);
    va_end(a);
  }
  return MsgSlot(msgState.hooks.progress)(text, percent, cancellable);
}

char *Msg_ChooseFile(const char *title, const char *suggestion) {
  return MsgSlot(msgState.hooks.chooseFile)(title, suggestion);
}

int Msg_PostText(bool local, MsgType type, const char *id, const char *text) {
  if (id) Msg_AppendText(id, text);
  return MsgPostFinal(local, type, id);
}

int Msg_QuestionText(bool local, const MsgButton *buttons, const char *id, const char *text) {
  std::vector<const char *> labels = MsgLabels(buttons);
  if (MsgQuestionRefused(labels, id)) return -1;
  Msg_AppendText(id, text);
  return MsgQuestionFinal(local, labels, id);
}

int Msg_HintText(bool local, bool defaultShow, const char *id, int buttons, const char *text) {
  if (MsgHintRefused(id, buttons)) return -1;
  if (!MsgHintShown(defaultShow, id)) return MSG_HINT_NOT_SHOWN;
  char copy[kHintTextSize];
  // Copied because MsgHintShow edits its text in place, and cut to the hint size on the way.
  MsgFormatCutF(copy, sizeof copy, "%s", MsgOr(text, ""));
  return MsgHintShow(local, id, buttons, copy);
}

// The table is copied, so the caller's need not outlive the call; NULL brings the console back. An
// empty entry is accepted here and becomes fatal in MsgSlot when it is used.
void Msg_SetHooks(const MsgHookTable *table) { msgState.hooks = table ? *table : kConsoleHooks; }

void Msg_GetHooks(MsgHookTable *table) { *table = msgState.hooks; }

const MsgHookTable *Msg_ConsoleHooks(void) { return &kConsoleHooks; }

// ---------------------------------------------------------------------------------------
// Relayed requests. Everything here came from another process: bound it first.

void Msg_PostBlocking(int32_t type, const char *id, const char *text) {
  // Goes directly to the hook, so text pending in this process is neither shown with the peer's
  // message nor lost.
  MsgSlot(msgState.hooks.post)(MsgBoundType(type), id, MsgOr(text, ""));
}

void Msg_PostRemote(int32_t type, const char *id, const char *text) {
  Msg_PostBlocking(type, id, text);
}

int32_t Msg_QuestionRemote(std::span<const char *const> labels, const char *text) {
  std::vector<const char *> shown;
  for (size_t i = 0; i < labels.size() && i < (size_t)MSG_MAX_QUESTION_BUTTONS; i++) {
    // A null label would end the list early and hide the buttons after it, so it becomes an empty
    // one and the later indexes keep their meaning for the peer.
    shown.push_back(MsgOr(labels[i], ""));
  }
  if (shown.empty()) {
    Log_Warning("Msg_QuestionRemote: a question without buttons; not asked\n");
    return -1;
  }
  shown.push_back(nullptr);
  return MsgSlot(msgState.hooks.question)(shown.data(), MsgOr(text, ""));
}

int32_t Msg_ProgressRemote(const char *text, int32_t percent, int32_t cancellable) {
  return MsgSlot(msgState.hooks.progress)(MsgOr(text, ""), percent, cancellable != 0);
}

int32_t Msg_HintRemote(const char *text, int32_t buttons, bool *showAgain) {
  *showAgain = true;
  // A local hint with bad buttons is refused, but a relayed one is still shown, with OK alone. No
  // preference is read or stored here; the choice goes back to the caller through showAgain.
  int shown = buttons == MSG_HINT_OKCANCEL ? MSG_HINT_OKCANCEL : MSG_HINT_OK;
  if (shown != buttons) Log_Warning("Msg_HintRemote: bad buttons %d; showing OK\n", buttons);
  return MsgSlot(msgState.hooks.hint)(MsgOr(text, ""), shown, showAgain);
}
