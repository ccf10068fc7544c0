// The registry of fixed dialog texts and button sets, and the format comparison that
// decides whether a replaced text may be used as a format.

#include "foundation/dlg.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <list>
#include <string>
#include <vector>

#include "foundation/log.h"

namespace {

// One named list of buttons, held as two parallel vectors: ids[i] and labels[i] describe the same
// button, and the index i is the number Dlg_IsButton later tests. The strings are copies, so a
// caller's array need not outlive registration.
struct DlgButtonSet {
  std::string name;
  std::vector<std::string> ids, labels;
};

struct DlgMessage {
  // buttonSet is a name, not a pointer: the set is looked up again at each use, so registering a
  // newer set under the same name changes the buttons of messages already registered.
  std::string id, text, buttonSet;
};

// Front of each list is the newest entry.
struct DlgState {
  std::list<DlgButtonSet> sets;
  std::list<DlgMessage> messages;
};
// Lookups hand out pointers into these lists. A std::list keeps its elements in place when others
// are pushed in front, so such a pointer stays valid until Dlg_Exit clears the lists.
DlgState dlgState;

struct DlgFixedSet {
  const char *name;
  // The extra slot keeps a NULL after the last button even when a row uses all DLG_MAX_BUTTONS
  // entries.
  const char *buttons[DLG_MAX_BUTTONS + 1];
};
// Each string here serves as both id and label, see Dlg_Init. Set names are compared without case,
// so "button.OkCancel" also matches the "button.OKCancel" spelling in DlgHintButtons.
constexpr DlgFixedSet kFixedSets[] = {
    {"button.YesNo", {"Yes", "No"}},
    {"button.YesNoCancel", {"Yes", "No", "Cancel"}},
    {"button.RetryCancel", {"Retry", "Cancel"}},
    {"button.OK", {"OK"}},
    {"button.OkCancel", {"OK", "Cancel"}},
    {"button.RetryAbort", {"Retry", "Abort"}},
};

struct DlgFixedMessage {
  const char *id, *buttonSet, *text;
};
// An id with conversions repeats those of its text in order, and callers must pass the whole id,
// "%s%s" included, to find the entry. Every buttonSet must name a row of kFixedSets or
// registration refuses the message, and the hints keep to OK and OkCancel, the two sets
// DlgHintButtons can map.
constexpr DlgFixedMessage kFixedMessages[] = {
    {"hint.gui.cdromAutoRun", "button.OK",
     "The CD-ROM has Autorun enabled. This can have bad interactions with your Virtual "
     "Machine.\n"},
    {"hint.gui.poweroff", "button.OkCancel",
     "Please make sure that your guest OS is in a safe state for powering off.\n\nClick OK to "
     "power off, Cancel to abort.\n"},
    {"msg.guiWin32.failedToCloseApp", "button.OK",
     "You cannot close the application because you have a suspended virtual machine.\nYou need "
     "to resume the virtual machine and power it off to close the application.\n"},
    {"msg.guiWin32.failedToLoadDevice", "button.OK",
     "Failed to load the device. It might already be in use by another user or Virtual "
     "Machine.\n"},
    {"msg.guiWin32.failedToUnloadDevice", "button.OK", "Failed to unload the device.\n"},
    {"hint.gui.powerOffButton", "button.OkCancel", "Are you sure you want to power off the VM?"},
    {"hint.gui.powerResetButton", "button.OkCancel", "Are you sure you want to reset the VM?"},
    {"hint.gui.fullscreenNT", "button.OK",
     "You are about to enter full screen mode.  Press Ctrl-Alt-Esc to return to window mode "
     "from full screen mode.\n"},
    {"msg.gui.startInstallTools%s%s", "button.YesNoCancel",
     "This will prepare %s for installing the %s.\nWould you like to view the installation "
     "instructions?\n"},
    {"hint.gui.installTools%s%s", "button.OK",
     "Your virtual machine configuration has been temporarily changed to allow you to install "
     "the %s. You can revert to your original configuration at any time by choosing the "
     "'Cancel %s Install' option in the Settings menu."},
    {"hint.gui.removeTools", "button.OK",
     "Your virtual machine configuration has been restored to its original state."},
    {"msg.gui.noTools%s", "button.OK",
     "Sorry, %s are not available for this guest operating system.\n"},
    {"msg.gui.toolsNoFloppy", "button.OK",
     "This virtual machine does not have floppy0 configured. A virtual machine MUST have the "
     "first floppy drive configured for this option to work."},
};

// Searches from the front, so the newest of several sets with the same name wins. NULL when the
// name is NULL or unknown.
const DlgButtonSet *DlgFindSet(const char *name) {
  if (!name) return nullptr;
  for (const DlgButtonSet &s : dlgState.sets) {
    if (strcasecmp(s.name.c_str(), name) == 0) return &s;
  }
  return nullptr;
}

const DlgMessage *DlgFindMessage(const char *id) {
  if (id) {
    for (const DlgMessage &m : dlgState.messages) {
      if (strcasecmp(m.id.c_str(), id) == 0) return &m;
    }
  }
  // Reached for a NULL id as well as an unknown one; the public calls then return early without
  // showing anything.
  Log_Warning("DLG: message id %s is not registered\n", id ? id : "(null)");
  return nullptr;
}

// The buttons of a set as the message layer takes them, ended by {NULL, NULL}.
std::vector<MsgButton> DlgButtons(const DlgButtonSet *set) {
  // The entries borrow the set's strings, so the vector must not be used after the set is gone. A
  // NULL set yields just the terminator.
  std::vector<MsgButton> buttons;
  for (size_t i = 0; set && i < set->ids.size(); i++) {
    buttons.push_back({set->ids[i].c_str(), set->labels[i].c_str()});
  }
  buttons.push_back({nullptr, nullptr});
  return buttons;
}

// The registered text (or its checked replacement under key) formatted with args.
std::string DlgFormat(const char *key, const DlgMessage &m, va_list args) {
  // The returned format is a heap copy owned here and freed once the text is built. The args must
  // match the conversions of the registered text.
  char *fmt = Msg_LookupFormat(key, m.text.c_str());
  char text[MSG_BUFFER_SIZE];
  // Text longer than the buffer is cut at MSG_BUFFER_SIZE - 1 characters, still NUL-terminated.
  int n = vsnprintf(text, sizeof text, fmt, args);
  free(fmt);
  // After a formatting error the buffer's content can't be relied on, so the result becomes an
  // empty string.
  if (n < 0) text[0] = '\0';
  return text;
}

// One conversion of a format as far as the arguments are concerned.
struct DlgConversion {
  std::string shape;  // position, '*' widths, length modifier and the conversion letter
};

// Splits a format into its argument-taking conversions. Flags, digits and precision do
// not change what is read, so they are left out of the shape; '*', "n$" positions and
// length modifiers do, so they stay in it.
std::vector<DlgConversion> DlgConversions(const char *format) {
  std::vector<DlgConversion> out;
  for (const char *p = format; p && *p; p++) {
    if (*p != '%') continue;
    p++;
    // "%%" prints a percent sign and takes no argument, so it adds no conversion.
    if (*p == '%') continue;
    std::string shape;
    for (; *p; p++) {
      char c = *p;
      if (strchr("-+ #0'I.123456789", c)) {
        if (c >= '1' && c <= '9') {
          // Digits are a width or precision unless a '$' follows them.
          const char *q = p;
          while (*q >= '0' && *q <= '9') q++;
          if (*q == '$') {
            // Keeps the position with its '$': "%2$s" gives the shape "2$s", which differs from a
            // plain "s".
            shape.append(p, q - p + 1);
            p = q;
          } else {
            // Steps back to the last digit because the loop's p++ moves on: in "%10ld" p ends on
            // '0', then reads 'l' and 'd', giving "ld".
            p = q - 1;
          }
        }
        continue;
      }
      if (c == '*') {
        shape += c;
        continue;
      }
      if (strchr("hlLqjzZt", c)) {
        shape += c;
        continue;
      }
      shape += c;  // the conversion letter (any other character ends it)
      break;
    }
    out.push_back({shape});
    // The format ended inside a conversion, as with a lone trailing '%'. Leaving here keeps the
    // outer p++ from stepping past the NUL.
    if (!*p) break;
  }
  return out;
}

}  // namespace

// Compares the conversions pairwise in text order. "%5d" and "%-8d" agree, both being "d", while
// "%d" and "%ld" do not. A NULL format counts as one without conversions.
bool Dlg_CheckFormats(const char *a, const char *b) {
  std::vector<DlgConversion> ca = DlgConversions(a), cb = DlgConversions(b);
  size_t n = std::max(ca.size(), cb.size());
  for (size_t i = 0; i < n; i++) {
    // The length tests come first, so a missing conversion counts as a disagreement and neither
    // vector is indexed past its end.
    if (i >= ca.size() || i >= cb.size() || ca[i].shape != cb[i].shape) {
      Log_Message("DLG: Inconsistent id/format strings found: %s and %s disagree at argument %d\n",
                  a ? a : "", b ? b : "", (int)i + 1);
      return false;
    }
  }
  return true;
}

// Builds the set locally and adds it only after all checks, so a refusal leaves the registry
// unchanged. The list ends at the first button lacking an id or a label.
bool Dlg_RegisterButtonSet(const char *name, const MsgButton *buttons) {
  DlgButtonSet set;
  set.name = name ? name : "";
  for (int i = 0; buttons && buttons[i].id && buttons[i].label; i++) {
    if (i >= DLG_MAX_BUTTONS) {
      Log_Warning("DLG: button set %s has more than %d buttons; refused\n", set.name.c_str(),
                  DLG_MAX_BUTTONS);
      return false;
    }
    set.ids.push_back(buttons[i].id);
    set.labels.push_back(buttons[i].label);
  }
  if (set.name.empty() || set.ids.empty()) {
    Log_Warning("DLG: empty button set %s refused\n", set.name.c_str());
    return false;
  }
  dlgState.sets.push_front(std::move(set));
  return true;
}

// The button set must already be registered. A repeated id is not an error: the new entry goes in
// front and hides the older one from lookups.
bool Dlg_RegisterMessage(const char *id, const char *text, const char *buttonSetName) {
  if (!id || !*id || !text || !DlgFindSet(buttonSetName)) {
    Log_Warning("DLG: message %s refused (no text or unknown button set %s)\n", id ? id : "(null)",
                buttonSetName ? buttonSetName : "(null)");
    return false;
  }
  dlgState.messages.push_front({id, text, buttonSetName});
  return true;
}

bool Dlg_Init(void) {
  // Starts from empty lists, so a second call does not duplicate the fixed entries; it also drops
  // whatever else was registered.
  Dlg_Exit();
  // Sets go in before messages because Dlg_RegisterMessage refuses a message whose set is unknown.
  for (const DlgFixedSet &f : kFixedSets) {
    MsgButton buttons[DLG_MAX_BUTTONS + 1] = {};
    for (int i = 0; i < DLG_MAX_BUTTONS && f.buttons[i]; i++) buttons[i] = {f.buttons[i], f.buttons[i]};
    Dlg_RegisterButtonSet(f.name, buttons);
  }
  for (const DlgFixedMessage &m : kFixedMessages) Dlg_RegisterMessage(m.id, m.text, m.buttonSet);
  return true;
}

void Dlg_Exit(void) {
  dlgState.sets.clear();
  dlgState.messages.clear();
}

void Dlg_Append(const char *id, ...) {
  const DlgMessage *m = DlgFindMessage(id);
  if (!m) return;
  va_list a;
  va_start(a, id);
  std::string text = DlgFormat(id, *m, a);
  va_end(a);
  Msg_AppendText(id, text.c_str());
}

int Dlg_Post(MsgType type, const char *id, ...) {
  const DlgMessage *m = DlgFindMessage(id);
  if (!m) return -1;
  va_list a;
  va_start(a, id);
  std::string text = DlgFormat(id, *m, a);
  va_end(a);
  // The text is already formatted, so it goes to a call that takes finished text. The -1 above
  // means the id was not registered.
  return Msg_PostText(false, type, id, text.c_str());
}

int Dlg_Question(const char *id, ...) {
  const DlgMessage *m = DlgFindMessage(id);
  if (!m) return -1;
  va_list a;
  va_start(a, id);
  std::string text = DlgFormat(id, *m, a);
  va_end(a);
  std::vector<MsgButton> buttons = DlgButtons(DlgFindSet(m->buttonSet.c_str()));
  return Msg_QuestionText(false, buttons.data(), id, text.c_str());
}

int Dlg_Progress(int percent, const char *id, ...) {
  const DlgMessage *m = DlgFindMessage(id);
  if (!m) return -1;
  va_list a;
  va_start(a, id);
  std::string text = DlgFormat(id, *m, a);
  va_end(a);
  // Msg_Progress takes a format, so the finished text is passed through "%s"; otherwise a '%' in
  // it would be read as a conversion.
  return Msg_Progress(percent, false, id, "%s", text.c_str());
}

namespace {

// The key of a hint: its id up to the first '%'.
std::string DlgHintKey(const char *id) {
  // "hint.gui.installTools%s%s" gives "hint.gui.installTools"; an id without '%' is returned
  // whole.
  const char *cut = strchr(id, '%');
  return cut ? std::string(id, cut - id) : std::string(id);
}

// Hints offer only OK or OK/Cancel. A message tied to another set is logged and shown with OK
// alone.
int DlgHintButtons(const DlgMessage &m) {
  if (strcasecmp(m.buttonSet.c_str(), "button.OK") == 0) return MSG_HINT_OK;
  if (strcasecmp(m.buttonSet.c_str(), "button.OKCancel") == 0) return MSG_HINT_OKCANCEL;
  Log_Message("DLG: Bad association of hint message and buttons\n");
  return MSG_HINT_OK;
}

}  // namespace

int Dlg_Hint(bool defaultShow, const char *id, ...) {
  const DlgMessage *m = DlgFindMessage(id);
  if (!m) return -1;
  std::string key = DlgHintKey(id);
  // The message layer looks a hint's text up under "msg." and its key; so do we.
  std::string textKey = "msg." + key;
  va_list a;
  va_start(a, id);
  std::string text = DlgFormat(textKey.c_str(), *m, a);
  va_end(a);
  return Msg_HintText(false, defaultShow, key.c_str(), DlgHintButtons(*m), text.c_str());
}

char *Dlg_ChooseFile(const char *id) {
  const DlgMessage *m = DlgFindMessage(id);
  if (!m) return nullptr;
  // The text serves as a title without passing through DlgFormat, since this call has no arguments
  // to fill conversions. The title is freed only after the dialog returns.
  char *title = Msg_GetString(id, m->text.c_str());
  char *file = Msg_ChooseFile(title, nullptr);
  free(title);
  return file;
}

// Tells whether a button index, such as an answer from Dlg_Question, stands for buttonId in that
// message's set. For "hint.gui.poweroff" index 1 is "Cancel", so "cancel" matches too. A negative
// index, like the -1 for an unknown id, matches nothing.
bool Dlg_IsButton(int index, const char *messageId, const char *buttonId) {
  const DlgMessage *m = DlgFindMessage(messageId);
  if (!m || !buttonId || index < 0) return false;
  const DlgButtonSet *set = DlgFindSet(m->buttonSet.c_str());
  if (!set || (size_t)index >= set->ids.size()) return false;
  return strcasecmp(set->ids[index].c_str(), buttonId) == 0;
}

void Dlg_ShowAll(void) {
  // The texts are shown as registered: there are no arguments to fill their conversions.
  for (const DlgMessage &m : dlgState.messages) {
    // This prefix test is case-sensitive, unlike the id lookups. The walk runs from the newest
    // entry to the oldest and includes entries hidden by a later one with the same id.
    if (strncmp(m.id.c_str(), "hint.", 5) == 0) {
      Msg_HintText(false, true, DlgHintKey(m.id.c_str()).c_str(), DlgHintButtons(m), m.text.c_str());
    } else {
      std::vector<MsgButton> buttons = DlgButtons(DlgFindSet(m.buttonSet.c_str()));
      Msg_QuestionText(false, buttons.data(), m.id.c_str(), m.text.c_str());
    }
  }
}
