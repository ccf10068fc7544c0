// The console's device-panel table in this process, on an Xvfb of its own, with the
// editor's part played by recording hooks: what the QEL process's device messages and the
// machine's power state write into each panel's state word, the Devices entries a panel
// adds, the pop-up, the tool-install hook, the QEL type handed on, and the table's bound.
#include <gtest/gtest.h>

#include <Xm/Xm.h>

#include <iterator>
#include <string>
#include <vector>

#include "console/guidevices.h"
#include "console/guieditor.h"
#include "console/guihost.h"
#include "console/guimenu.h"
#include "console/guipower.h"
#include "guihost_fixture.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "foundation/preference.h"

namespace {

struct EditorSeen {
  int shows = 0, stateChanges = 0, qelType = 0;
  Widget container = nullptr, entry = nullptr, parentEntry = nullptr;
  std::vector<void *> popups;  // client data of each pop-up, in order
  std::vector<std::string> posts;
} seen;

void Show(void) { seen.shows++; }
void SelectEntry(Widget container, Widget entry, Widget parentEntry) {
  seen.container = container;
  seen.entry = entry;
  seen.parentEntry = parentEntry;
}
void StatesChanged(void) { seen.stateChanges++; }
void SetQELType(int32_t type) { seen.qelType = type; }
void Popup(void *client) { seen.popups.push_back(client); }
int RecordPost(MsgType, const char *id, const char *text) {
  seen.posts.push_back(std::string(id ? id : "") + "|" + (text ? text : ""));
  return 0;
}
constexpr GuiHostConfigEditorHooks kHooks = {Show, nullptr, nullptr, SelectEntry, StatesChanged, SetQELType, nullptr};

class DevicePanels : public ::testing::Test {
 protected:
  static consoletest::Session s;
  static std::string logPath;

  static void SetUpTestSuite() {
    ASSERT_TRUE(s.Start());
    logPath = consoletest::UseSessionInProcess(s, "panels.log");
    Preference_Init();
    ASSERT_TRUE(consoletest::StartMainWindow());
    Msg_Reset(false);  // the test program carries no splash pictures
    MsgHookTable hooks = *Msg_ConsoleHooks();
    hooks.post = RecordPost;
    Msg_SetHooks(&hooks);
    GuiHost_SetConfigEditorHooks(&kHooks);
  }
  static void TearDownTestSuite() {
    GuiHost_SetConfigEditorHooks(nullptr);
    s.Stop();
  }
  void SetUp() override {
    seen = EditorSeen{};
    Power(1876, 1870);
    GuiDevices_Clear();
  }

  static void Power(int32_t machine1, int32_t machine0) {
    GuiHost_AppStateCallback(1, 0, machine1, nullptr);
    GuiHost_AppStateCallback(0, 0, machine0, nullptr);
  }
  // A panel whose widgets are stand-ins: the table only hands them back.
  static Widget Fake(uintptr_t n) { return reinterpret_cast<Widget>(n); }
  static void Register(const char *name, int32_t *word, void *client = nullptr) {
    GuiHost_RegisterDevicePanel(name, Fake(1), Fake(2), Fake(3), Popup, word, client);
  }
  static Widget Pulldown(Widget cascade) {
    Widget pulldown = nullptr;
    XtVaGetValues(cascade, XmNsubMenuId, &pulldown, NULL);
    return pulldown;
  }
  static Widget DeviceCascade(const char *name) {
    Widget devices = Pulldown(GuiHost_MenuItem("Devices"));
    return devices ? XtNameToWidget(devices, name) : nullptr;
  }
  static std::string LabelText(Widget label) {
    return label == nullptr ? "(none)" : consoletest::LabelText(label);
  }
  // The labels of a device's cascade and of its entries, "|"-separated.
  static std::string Entries(const char *device) {
    Widget cascade = DeviceCascade(device);
    if (cascade == nullptr) return "(no cascade)";
    Widget actions = Pulldown(cascade);
    return LabelText(cascade) + "|" + LabelText(XtNameToWidget(actions, "connect")) + "|" +
           LabelText(XtNameToWidget(actions, "edit"));
  }
};
consoletest::Session DevicePanels::s;
std::string DevicePanels::logPath;

TEST_F(DevicePanels, TheQELProcessesDeviceMessagesSetTheEntriesAndTheStateWord) {
  int32_t floppy = -1;
  Register("floppy0", &floppy);
  EXPECT_EQ(floppy, GUIDEVICE_UNREGISTERED);
  GuiHost_RegisterConfigurableDevice("floppy0");
  GuiHost_RegisterConfigurableDevice("ide1:0");  // a device without a panel offers no editing
  EXPECT_EQ(Entries("floppy0"), "floppy0 (not connected)|Connect|Edit");
  EXPECT_EQ(Entries("ide1:0"), "ide1:0 (not connected)|Connect|(none)");
  EXPECT_EQ(floppy, GUIDEVICE_NOT_CONNECTED);
  int changes = seen.stateChanges;
  GuiHost_Connect("floppy0", "/dev/fd0");
  EXPECT_EQ(Entries("floppy0"), "floppy0 -> /dev/fd0|Disconnect|Disconnect and Edit");
  EXPECT_EQ(floppy, GUIDEVICE_CONNECTED);
  EXPECT_GT(seen.stateChanges, changes) << "the shown panel is told";
  GuiHost_Connect("floppy0", nullptr);
  EXPECT_EQ(Entries("floppy0"), "floppy0 (not connected)|Connect|Edit");
  EXPECT_EQ(floppy, GUIDEVICE_NOT_CONNECTED);
  // Another device's connection leaves the word alone.
  GuiHost_Connect("ide1:0", "/dev/hdc");
  EXPECT_EQ(floppy, GUIDEVICE_NOT_CONNECTED);
}

// Two panels, one whose device the QEL process named (marked) and one it did not: each case
// brings the machine to a state, puts a known value in both words, and then reports one
// change.
TEST_F(DevicePanels, PowerStateChangesSetEveryPanelOrEveryUnmarkedOne) {
  int32_t marked = -1, unmarked = -1;
  Register("serial0", &marked);
  Register("serial1", &unmarked);
  GuiHost_RegisterConfigurableDevice("serial0");
  struct Case {
    const char *name;
    int32_t before1, before0;  // the state the machine is brought to first
    int machine;
    int32_t change;
    int32_t marked, unmarked;
  } cases[] = {
      {"off", 1876, 1872, 0, 1870, GUIDEVICE_UNREGISTERED, GUIDEVICE_UNREGISTERED},
      {"off, suspended to disk", 1875, 1872, 0, 1870, GUIDEVICE_CONNECTED, GUIDEVICE_CONNECTED},
      {"off, checkpointed", 1874, 1872, 0, 1870, GUIDEVICE_CONNECTED, GUIDEVICE_CONNECTED},
      {"on", 1876, 1870, 0, 1872, 9, GUIDEVICE_CONNECTED},
      {"powering off while off", 1876, 1870, 0, 1873, GUIDEVICE_UNREGISTERED, GUIDEVICE_UNREGISTERED},
      {"powering off while on", 1876, 1872, 0, 1873, 9, 9},
      {"suspended to disk", 1876, 1872, 1, 1875, GUIDEVICE_CONNECTED, GUIDEVICE_CONNECTED},
      {"checkpointed", 1876, 1872, 1, 1874, GUIDEVICE_CONNECTED, GUIDEVICE_CONNECTED},
      {"powering on", 1876, 1870, 0, 1871, 9, 9},
      {"configuration modified", 1876, 1870, 2, 1879, 9, 9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Power(c.before1, c.before0);
    marked = unmarked = 9;
    GuiHost_AppStateCallback(c.machine, 0, c.change, nullptr);
    EXPECT_EQ(marked, c.marked);
    EXPECT_EQ(unmarked, c.unmarked);
  }
  // Once the marks are gone, a power-on takes both.
  GuiDevices_ClearPanelMarks();
  Power(1876, 1870);
  marked = unmarked = 9;
  GuiHost_AppStateCallback(0, 0, 1872, nullptr);
  EXPECT_EQ(marked, GUIDEVICE_CONNECTED);
  EXPECT_EQ(unmarked, GUIDEVICE_CONNECTED);
}

TEST_F(DevicePanels, APanelMadeWhileTheMachineRunsOrSleepsStartsInUse) {
  struct Case {
    int32_t machine1, machine0, word;
  } cases[] = {{1876, 1870, GUIDEVICE_UNREGISTERED},
               {1876, 1872, GUIDEVICE_CONNECTED},
               {1875, 1870, GUIDEVICE_CONNECTED},
               {1874, 1870, GUIDEVICE_CONNECTED}};
  static int32_t words[std::size(cases)];  // rows live as long as the process: so do the words
  for (size_t i = 0; i < std::size(cases); i++) {
    Power(cases[i].machine1, cases[i].machine0);
    words[i] = -1;
    Register(("late" + std::to_string(i)).c_str(), &words[i]);
    EXPECT_EQ(words[i], cases[i].word) << cases[i].machine1 << " " << cases[i].machine0;
  }
}

TEST_F(DevicePanels, APopUpShowsTheEditorAtThePanelAndAnUnknownNameIsTold) {
  static int32_t word;
  static int client;
  GuiHost_RegisterDevicePanel("sound", Fake(11), Fake(12), Fake(13), Popup, &word, &client);
  GuiHost_PopupDevicePanel("sound");
  EXPECT_EQ(seen.shows, 1);
  EXPECT_EQ(seen.container, Fake(13));
  EXPECT_EQ(seen.entry, Fake(11));
  EXPECT_EQ(seen.parentEntry, Fake(12));
  EXPECT_EQ(seen.popups, std::vector<void *>{&client});
  GuiHost_PopupDevicePanel("Sound");  // names are exact
  GuiHost_PopupDevicePanel("nosuch%s%n");
  EXPECT_EQ(seen.shows, 1);
  EXPECT_EQ(seen.popups.size(), 1u);
  // The message layer hands the text on without its last newline.
  EXPECT_EQ(seen.posts, (std::vector<std::string>{"msg.guix.unknownpopupdevice|Device Sound cannot be edited.",
                                                  "msg.guix.unknownpopupdevice|Device nosuch%s%n cannot be edited."}));
}

int toolInstalls;
void *toolInstallClient;
void ToolInstall(void *client) {
  toolInstalls++;
  toolInstallClient = client;
}

TEST_F(DevicePanels, TheToolInstallMessageRunsTheHookAndTheQELTypeReachesTheEditor) {
  static int page;
  GuiHost_ToolInstallCallback(1);  // no hook yet: nothing to run
  GuiHost_SetToolInstallHook(ToolInstall, &page);
  GuiHost_ToolInstallCallback(1);
  EXPECT_EQ(toolInstalls, 1);
  EXPECT_EQ(toolInstallClient, &page);
  GuiHost_SetToolInstallHook(nullptr, nullptr);
  GuiHost_SetQELType(2);
  EXPECT_EQ(seen.qelType, 2);
}

// Last: it fills the table.
TEST_F(DevicePanels, TheTableIsBounded) {
  static int32_t words[GUIDEVICES_MAX_PANELS + 2];
  int start = GuiDevices_PanelCount();
  for (int i = start; i < GUIDEVICES_MAX_PANELS + 2; i++) Register(("dev" + std::to_string(i)).c_str(), &words[i]);
  EXPECT_EQ(GuiDevices_PanelCount(), GUIDEVICES_MAX_PANELS);
  std::string dropped = "Device panel dev" + std::to_string(GUIDEVICES_MAX_PANELS) + " dropped: at most 52 are kept";
  EXPECT_NE(consoletest::ReadFile(logPath).find(dropped), std::string::npos);
  // A dropped row is not there to pop up or to be written.
  words[GUIDEVICES_MAX_PANELS] = 5;
  GuiHost_PopupDevicePanel(("dev" + std::to_string(GUIDEVICES_MAX_PANELS)).c_str());
  GuiDevices_SetPanelStates(GUIDEVICE_CONNECTED, false);
  EXPECT_EQ(words[GUIDEVICES_MAX_PANELS], 5);
  EXPECT_EQ(words[GUIDEVICES_MAX_PANELS - 1], GUIDEVICE_CONNECTED);
  EXPECT_EQ(seen.posts.size(), 1u);
}

}  // namespace
