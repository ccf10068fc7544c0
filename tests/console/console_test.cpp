// The console's logic that needs no X server: the target grammar, the dialog's port
// and line checks, the title, the guest placement, the password's life (argv blanked,
// edits, 8-bit refusal), the modal loop's release messages, the answer to the display
// program, and the widget utilities' string comparison and command runner.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/guiconnect.h"
#include "console/guihost.h"
#include "console/guimain.h"
#include "console/guisuper.h"
#include "console/gxutil.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "ipc/ipc.h"

namespace {

std::string Or(const char *s) { return s ? s : "<none>"; }

TEST(ConsoleTarget, Grammar) {
  struct Case {
    const char *target;
    const char *user, *host, *vm;
    bool hostWithoutUser;
    bool named;
  };
  const Case cases[] = {
      {"/vm/a.cfg", nullptr, nullptr, "/vm/a.cfg", false, true},
      {"a.cfg", nullptr, nullptr, "a.cfg", false, true},
      {"bob@server:/vm/a.cfg", "bob", "server", "/vm/a.cfg", false, true},
      {"bob@server:", "bob", "server", nullptr, false, false},
      {"server:/vm/a.cfg", nullptr, "server", "/vm/a.cfg", true, true},
      {"bob@server", "bob", "server", nullptr, false, false},
      {":/vm/a.cfg", nullptr, nullptr, "/vm/a.cfg", true, true},
      {"bob@host:vm:x", "bob", "host", "vm:x", false, true},
      {"a@b@c:d", "a", "b@c", "d", false, true},
      {"", nullptr, nullptr, nullptr, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    GuiTarget t;
    EXPECT_EQ(GuiMain_ParseTarget(c.target, &t), c.named);
    EXPECT_EQ(Or(t.user), Or(c.user));
    EXPECT_EQ(Or(t.host), Or(c.host));
    EXPECT_EQ(Or(t.vm), Or(c.vm));
    EXPECT_EQ(t.hostWithoutUser, c.hostWithoutUser);
    GuiMain_FreeTarget(&t);
  }
}

TEST(ConsoleDialog, PortField) {
  struct Case {
    const char *text;
    bool ok;
    int32_t port;
  };
  const Case cases[] = {{"", true, 902},     {"1", true, 1},       {"65535", true, 65535},
                        {"0", false, 0},     {"65536", false, 0},  {"-1", false, 0},
                        {"90x", false, 0},   {"x90", false, 0},    {" 903", true, 903}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    int32_t port = -7;
    EXPECT_EQ(GuiMain_ParseDialogPort(c.text, &port), c.ok);
    if (c.ok) EXPECT_EQ(port, c.port);
  }
}

TEST(ConsoleDialog, LineBreaksAreNotSafe) {
  EXPECT_TRUE(GuiMain_IsLineSafe(nullptr));
  EXPECT_TRUE(GuiMain_IsLineSafe("/vm/a b.cfg"));
  EXPECT_FALSE(GuiMain_IsLineSafe("alice\nXPAS x"));
  EXPECT_FALSE(GuiMain_IsLineSafe("/vm/a.cfg\rGLOBAL x"));
}

TEST(ConsoleTitle, PiecesAndCut) {
  char title[GUIHOST_TITLE_SIZE];
  struct Case {
    int32_t vt;
    const char *config, *user, *expected;
  };
  const Case cases[] = {
      {-1, "Linux", "bob", "Halvex Remote Console: Linux (bob)"},
      {7, "Linux", "bob", "Halvex Remote Console [F7]: Linux (bob)"},
      {-1, "Linux", nullptr, "Halvex Remote Console: Linux"},
      {-1, nullptr, "bob", "Halvex Remote Console (bob)"},
      {3, nullptr, nullptr, "Halvex Remote Console [F3]"},
  };
  for (const Case &c : cases) {
    GuiHost_FormatTitle(title, c.vt, c.config, c.user);
    EXPECT_STREQ(title, c.expected);
  }
  // A user name from the peer longer than the title: cut at 199 characters, no panic.
  std::string longName(500, 'n');
  GuiHost_FormatTitle(title, -1, nullptr, longName.c_str());
  EXPECT_EQ(strlen(title), (size_t)GUIHOST_TITLE_SIZE - 1);
  EXPECT_EQ(std::string(title).rfind("Halvex Remote Console (nnn", 0), 0u);
}

TEST(ConsoleGuestArea, PlacementInTheClipWindow) {
  struct Case {
    int offset, guest, clip, expected;
  };
  const Case cases[] = {
      {0, 640, 760, 60},    // centred
      {0, 480, 500, 10},
      {0, 640, 641, 0},     // an offset of 1 becomes 0
      {0, 640, 644, 2},
      {-50, 800, 760, -40}, // a gap at the far edge closes
      {20, 800, 760, 0},    // a positive offset of a larger guest goes back to 0
      {-10, 800, 760, -10}, // in range stays
  };
  for (const Case &c : cases) {
    EXPECT_EQ(GuiHost_PlaceAxis(c.offset, c.guest, c.clip), c.expected)
        << c.offset << " " << c.guest << " " << c.clip;
  }
}

TEST(ConsolePassword, TakenFromTheArgumentVectorAndBlanked) {
  std::vector<std::string> words = {"halvex-console", "-u", "alice", "-p", "first", "-Sp", "second!", "-c", "/vm"};
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  GuiMainOptions options = {};
  GuiMain_TakePasswords((int)words.size(), argv.data(), &options);
  ASSERT_NE(options.password, nullptr);
  EXPECT_STREQ(options.password, "second!");  // the last one, as the parse takes it
  EXPECT_STREQ(argv[4], "     ");
  EXPECT_STREQ(argv[6], "       ");
  EXPECT_STREQ(argv[2], "alice");
  EXPECT_STREQ(argv[8], "/vm");
  // The vector itself is untouched: the parse that follows sees the same words.
  EXPECT_EQ(argv[3], words[3].data());
  GuiMain_FreeSecret(options.password);
}

int postedCount;
std::string postedText;
int RecordPost(MsgType, const char *, const char *text) {
  postedCount++;
  postedText = text ? text : "";
  return 0;
}

TEST(ConsolePassword, EditsFollowTheFieldAndWideTextIsRefusedWithAMessage) {
  Poll_Init();
  MsgHookTable saved;
  Msg_GetHooks(&saved);
  MsgHookTable hooks = saved;
  hooks.post = RecordPost;
  Msg_SetHooks(&hooks);
  postedCount = 0;

  const unsigned long kEightBit = 31;  // XA_STRING, the toolkit's 8-bit text format
  ASSERT_TRUE(GX_PasswordEdit(0, 0, "secret", 6, kEightBit));
  ASSERT_TRUE(GX_PasswordEdit(3, 3, "XY", 2, kEightBit));  // typed in the middle
  EXPECT_STREQ(GX_PasswordText(), "secXYret");
  ASSERT_TRUE(GX_PasswordEdit(0, 3, "", 0, kEightBit));  // a selection deleted
  EXPECT_STREQ(GX_PasswordText(), "XYret");
  ASSERT_TRUE(GX_PasswordEdit(4, 99, "!", 1, kEightBit));  // an end past the text is clamped
  EXPECT_STREQ(GX_PasswordText(), "XYre!");

  EXPECT_FALSE(GX_PasswordEdit(0, 0, "w", 1, 12345));
  EXPECT_STREQ(GX_PasswordText(), "XYre!");
  EXPECT_EQ(postedCount, 0);  // not inside the toolkit's callback
  for (int i = 0; i < 5 && postedCount == 0; i++) Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(postedCount, 1);
  EXPECT_NE(postedText.find("8-bit"), std::string::npos) << postedText;
  GX_PasswordEdit(0, 99, "", 0, kEightBit);
  Msg_SetHooks(&saved);
  Poll_Exit();
}

struct ReleaseLog {
  bool connected = false;
  std::vector<std::pair<int32_t, int32_t>> sent;
} releaseLog;
bool FakeConnected(void) { return releaseLog.connected; }
void FakeRelease(int32_t release, int32_t flags) { releaseLog.sent.push_back({release, flags}); }
void SetDone(void *flag) { *static_cast<bool *>(flag) = true; }

TEST(ConsoleModalLoop, ReleasesTheGrabOnlyWhenTheDisplayProgramIsThere) {
  Poll_Init();
  GXModalHooks hooks = {FakeConnected, FakeRelease};
  GX_SetModalHooks(&hooks);
  for (bool connected : {false, true}) {
    releaseLog = ReleaseLog{};
    releaseLog.connected = connected;
    bool done = false;
    Poll_Callback(POLL_CS_MAIN, 0, SetDone, &done, POLL_REALTIME, 10000, 0);
    GuiHost_ModalLoop(&done);
    EXPECT_TRUE(done);
    std::vector<std::pair<int32_t, int32_t>> expected;
    if (connected) expected = {{1, 0}, {0, 0}};
    EXPECT_EQ(releaseLog.sent, expected) << connected;
  }
  GX_SetModalHooks(nullptr);
  Poll_Exit();
}

TEST(ConsoleConnectionInfo, OnlyTheDisplayProgramIsAnswered) {
  GuiMainOptions *o = GuiMain_Options();
  o->keptUser = strdup("alice");
  o->keptPassword = strdup("s3cret!");
  o->keptPort = 0;
  // No caller (or any caller that is not our display program): nothing comes back.
  char *user = nullptr, *host = nullptr, *password = nullptr, *vm = nullptr;
  int32_t port = -1;
  GuiMain_GetConnectionInfo(&user, &host, &password, &vm, &port);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(password, nullptr);
  EXPECT_EQ(port, -1);
  GuiMain_FreeSecret(o->keptUser);
  GuiMain_FreeSecret(o->keptPassword);
  o->keptUser = o->keptPassword = nullptr;
}

TEST(ConsoleWidgetUtilities, SafeStrcmp) {
  EXPECT_LT(GX_SafeStrcmp(nullptr, ""), 0);
  EXPECT_GT(GX_SafeStrcmp("", nullptr), 0);
  EXPECT_EQ(GX_SafeStrcmp(nullptr, nullptr), 0);
  EXPECT_LT(GX_SafeStrcmp("a", "b"), 0);
  EXPECT_EQ(GX_SafeStrcmp("same", "same"), 0);
}

TEST(ConsoleWidgetUtilities, PopenGivesOutputAndErrorsAndClosesInput) {
  int fd = GX_Popen("echo out; echo err >&2; if read line; then echo got; else echo eof; fi", "r");
  ASSERT_GE(fd, 0);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, (size_t)n);
  close(fd);
  EXPECT_NE(text.find("out\n"), std::string::npos);
  EXPECT_NE(text.find("err\n"), std::string::npos);
  EXPECT_NE(text.find("eof\n"), std::string::npos) << text;
}

}  // namespace

namespace {

TEST(ConsoleConnectionInfo, ASecretReplyIsZeroedWhenItsBufferIsFreed) {
  // The password answer travels in a pooled buffer: once sent, nothing of it may stay.
  IPCMsgBuffer *m = IPC_AllocMsg(64);
  ASSERT_NE(m, nullptr);
  memcpy(m->Payload(), "s3cret!", 8);
  m->secret = true;
  uint8_t *payload = m->Payload();
  IPC_FreeMsg(m);  // back to the pool, still ours to read
  for (int i = 0; i < 8; i++) EXPECT_EQ(payload[i], 0) << i;
  IPCMsgBuffer *again = IPC_AllocMsg(64);
  EXPECT_FALSE(again->secret);
  IPC_FreeMsg(again);
}

}  // namespace
