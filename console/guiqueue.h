// GuiQueue: the queue of dialogs shown one at a time, the status line's message stack,
// the configuration paths the QEL process pushes, and its small answer handlers.
//
// Owns the dialog queue (at most GUIQUEUE_MAX_DIALOGS requests; the head is the one
// shown), the status entries (at most GUIQUEUE_MAX_STATUS), the four configuration
// paths and the chooser's directory, and the table of continuations the console hands
// to the QEL process: a peer names a continuation only by a small handle into that
// table, never by an address.
#pragma once

#include <cstdint>
#include <span>

enum GuiDialogKind : int32_t {
  GUI_DIALOG_POST = 0,
  GUI_DIALOG_HINT = 1,
  GUI_DIALOG_QUESTION = 2,
};

constexpr int GUIQUEUE_MAX_DIALOGS = 10;
constexpr int GUIQUEUE_MAX_STATUS = 20;
// A question dialog holds at most this many answer buttons; more are dropped.
constexpr int GUIQUEUE_MAX_BUTTONS = 127;
// Texts of dialogs and status entries a peer sends are cut to this many bytes, so a
// hostile length cannot make the toolkit lay out megabytes.
constexpr size_t GUIQUEUE_MAX_TEXT = 4095;
constexpr size_t GUIQUEUE_MAX_LABEL = 255;
// The owner the console uses for its own status entries.
constexpr int32_t GUIQUEUE_LOCAL_OWNER = 6;

struct GuiDialogResult {
  int32_t answer;  // button index; -1 none
  int32_t second;  // hint: 1 when "never again" was ticked; else -1
};

// What the queue does to the outside: the dialog widgets, the status line, the reply to
// the QEL process and the display program's grab release. Tests put fakes here; NULL
// restores the Motif widgets and the real peers.
struct GuiQueueHooks {
  // Shows the head; the widget calls Gui_DialogAnswered once the user closed it.
  void (*show)(int32_t kind, int32_t type, const char *text, std::span<const char *const> buttons,
               int32_t *answer, int32_t *second);
  void (*dismiss)(int32_t kind);
  void (*setStatus)(const char *text);
  // FALSE when there is no QEL peer to reply to.
  bool (*reply)(int32_t sequence, int32_t answer, int32_t second);
  void (*release)(int32_t release);  // only called while a display program is connected
  bool (*mksConnected)(void);
  void (*pump)(void);                // one pass of the poll loop
};
void GuiQueue_SetHooks(const GuiQueueHooks *hooks);

// Local operations.
char *Gui_GetConfigPath(void);
char *Gui_GetSaveAsPath(void);
char *Gui_GetConfigTitle(void);
char *Gui_GetFourthPath(void);
char *Gui_GetDirectory(void);
bool Gui_HasConfigFile(void);
int32_t Gui_AddStatusMessage(const char *text);
void Gui_ReplaceStatusMessage(int32_t id, const char *text);
void Gui_RemoveStatusMessage(int32_t id);
// Queues a dialog for a local caller and waits until the queue is empty again; the
// answers land in *result (-1 when the dialog could not be queued).
void Gui_DialogLocal(int32_t kind, int32_t type, const char *text,
                     std::span<const char *const> buttons, int32_t sequence,
                     GuiDialogResult *result);
void Gui_DialogAnswered(void);
// The QEL process is gone: every dialog it asked for is withdrawn as if revoked.
void GuiQueue_RevokeAllRemote(void);
int GuiQueue_Count(void);
// The status entries' texts in order (for the tests of this module).
int GuiQueue_StatusCount(void);
const char *GuiQueue_StatusText(int index);

// Continuations of HUI_GetFileExistence and HUI_GetFreeSpace: the console registers its
// own functions and sends the handle; the QEL process sends the handle back.
typedef void (*GuiFileExistenceFn)(const char *path, bool exists);
typedef void (*GuiFreeSpaceFn)(const char *path, uint64_t space);
int32_t GuiQueue_FileExistenceHandle(GuiFileExistenceFn fn);
int32_t GuiQueue_FreeSpaceHandle(GuiFreeSpaceFn fn);

// Handlers.
void Gui_UpdatePaths(const char *config, const char *saveAs, const char *title,
                     const char *fourth);                                       // 370
void Gui_ChangeDirectory(const char *directory);                                // 389
void Gui_AddStatusMessageWithId(const char *text, int32_t id, int32_t owner);   // 357
void Gui_RemoveStatusMessage2(int32_t id, int32_t owner);                       // 358
void Gui_ReplaceStatusMessage2(int32_t id, const char *text, int32_t owner);    // 359
void Gui_DialogRemote(int32_t kind, int32_t type, const char *text,
                      std::span<const char *const> buttons, int32_t sequence);                                        // 351
void Gui_DialogRevoke(int32_t sequence, int32_t, int32_t);                      // 352
void Gui_SetFileExistence(const char *path, int32_t exists, int32_t handle);    // 396
void Gui_SetFreeSpace(const char *path, int32_t high, int32_t low, int32_t handle);  // 397
void Gui_WarnCollision(void);                                                   // 404
