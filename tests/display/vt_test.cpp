// Virtual terminals against a fake console: init and the kernel-message redirection,
// the degraded module without the console device, allocation and its failures (nothing
// left allocated or open), switches made by the program versus by the user (only the
// user's raise the callbacks), stop and continue, LEDs, speaker and the keyboard pump.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "display/vt.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "foundation/sig.h"
#include "foundation/msgsig_support.h"
#include "vt_fake.h"

namespace {

// Gathers what the hooks and callbacks report, in call order, so a test can compare a whole
// sequence at once. The hooks take no data argument and reach it through the global pointer; the
// acquire and release callbacks get it as their data pointer. Both lead to the fixture's record,
// so their entries mix in one list.
struct Seen {
  std::vector<std::string> calls;
  std::string keyboard;
};
// The hooks dereference this unchecked, so they may be installed only while the fixture that owns
// the record lives.
Seen *seen = nullptr;
// Globals outlive a test, and the table of failed set-ups changes both, so SetUp restores this
// pair.
bool remoteSetUp = false, localDisplay = true;

void RecordRelease(int32_t release, int32_t force) {
  seen->calls.push_back("release(" + std::to_string(release) + "," + std::to_string(force) + ")");
}
bool IsRemote() { return remoteSetUp; }
bool IsLocal() { return localDisplay; }
// The count is passed on because the pumped bytes include zeros, at which a plain C string would
// end.
void RawBytes(const uint8_t *bytes, size_t count) {
  seen->keyboard.append(reinterpret_cast<const char *>(bytes), count);
}
constexpr VTHooks kHooks = {RecordRelease, IsRemote, IsLocal, RawBytes};

// The callbacks answer the kernel as the core does: allow the release, acknowledge the
// acquisition.
void OnAcquire(VTRecord *vt, void *data) {
  static_cast<Seen *>(data)->calls.push_back("acquire");
  VT_AckAcquire(vt);
}
void OnRelease(VTRecord *vt, void *data) {
  static_cast<Seen *>(data)->calls.push_back("releaseSignal");
  // With process-controlled switching the kernel waits for this permission; without it the user's
  // switch away would stay pending.
  VT_AllowRelease(vt);
}

void Noop(void *) {}

// Sets up signals, polling, the fake kernel and the hooks, but leaves VT_Init to the tests, so
// that each can first arrange the kernel that init will find.
class VTTest : public msgsig::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    Sig_Init();
    // An always-readable descriptor keeps each pass from waiting in select().
    ASSERT_EQ(pipe(quick), 0);
    // Noop never reads this byte, which is why the read end stays readable on every pass.
    ASSERT_EQ(write(quick[1], "x", 1), 1);
    Poll_Callback(POLL_CS_IPC, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Noop, nullptr, POLL_DEVICE,
                  quick[0], 0);
    vtfake::Current() = &kernel;
    seen = &record;
    remoteSetUp = false;
    localDisplay = true;
    VT_SetDeviceOps(&vtfake::kOps);
    VT_SetHooks(&kHooks);
    // Some tests compare the pending messages with an empty string, so leftovers of an earlier
    // test must go.
    Msg_Reset(false);
  }
  void TearDown() override {
    // Runs first, while the fake device and the hooks are still in place. It also follows tests
    // that have already called VT_Exit, so a second call has to be harmless.
    VT_Exit();
    VT_SetDeviceOps(nullptr);
    VT_SetHooks(nullptr);
    // Removed before the pipe is closed, or a later poll pass would wait on a closed descriptor.
    Poll_CallbackRemove(POLL_CS_IPC, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Noop, nullptr, POLL_DEVICE);
    close(quick[0]);
    close(quick[1]);
    Msg_Reset(false);
    // The kernel is a member of this fixture, so the global pointer is dropped before the object
    // goes.
    vtfake::Current() = nullptr;
    TempHome::TearDown();
  }
  // Delivers what the kernel signalled, as the poll loop would.
  void Pass() {
    // A fixed number of passes, not a wait for some event, so tests that expect no callback end
    // too.
    for (int i = 0; i < 4; i++) Poll_Loop(false, nullptr, POLL_CLASS_IPC);
  }
  // A null result, which a std::string can't be built from, becomes the empty string.
  std::string Messages() { return Msg_GetMessages() ? Msg_GetMessages() : ""; }

  int quick[2] = {-1, -1};
  vtfake::Kernel kernel;
  Seen record;
};

// Terminals 1 and 2 show graphics, so the search for a text terminal passes over them and settles
// on 3. The home is 7, the terminal active at init.
TEST_F(VTTest, InitKeepsTheHomeAndSendsKernelMessagesToTheFirstTextTerminal) {
  kernel.tty[1].displayMode = VT_DISPLAY_GRAPHICS;
  kernel.tty[2].displayMode = VT_DISPLAY_GRAPHICS;
  ASSERT_TRUE(VT_Init());
  EXPECT_FALSE(VT_InitFailed());
  EXPECT_EQ(VT_HomeNumber(), 7);
  EXPECT_EQ(kernel.kernelOutput, 3);
  EXPECT_EQ(kernel.fds.size(), 1u) << "only the console device stays open";
  VT_Exit();
  EXPECT_EQ(kernel.kernelOutput, 0) << "the redirection ends with the module";
  EXPECT_TRUE(kernel.fds.empty());
  EXPECT_NE(Log().find("VT: Redirecting kernel output to /dev/tty3\n"), std::string::npos) << Log();
}

// Init returns true even when it could not set up, and keeps the failure for later: no message is
// pending until VT_Alloc is refused, which then gives the general message and the reason.
TEST_F(VTTest, WithoutUsableTerminalsTheProgramGoesOnAndAllocationSaysWhy) {
  struct Case {
    const char *what;
    bool remote, local, consoleOpenable, activeOpenable;
    const char *reason;  // in the refused allocation's message; "" none
  } cases[] = {
      {"remote set-up", true, true, true, true, ""},
      {"display not local", false, false, true, true, ""},
      {"no access to the console device", false, true, false, true,
       "Cannot open /dev/tty0: Permission denied.\n"},
      {"active terminal does not open", false, true, true, false,
       "Active virtual terminal (/dev/tty7) is not valid: "},
  };
  for (const Case &c : cases) {
    vtfake::Kernel fresh;
    // Copying a fresh kernel over the old one undoes the previous case's changes while the
    // address, which the fake's global pointer holds, stays the same.
    kernel = fresh;
    remoteSetUp = c.remote;
    localDisplay = c.local;
    kernel.consoleOpenable = c.consoleOpenable;
    kernel.tty[7].openable = c.activeOpenable;
    EXPECT_TRUE(VT_Init()) << c.what;
    EXPECT_TRUE(VT_InitFailed()) << c.what;
    EXPECT_EQ(Messages(), "") << c.what << ": nothing pending for an unrelated dialog";
    EXPECT_TRUE(kernel.fds.empty()) << c.what;
    EXPECT_EQ(VT_Alloc(OnAcquire, OnRelease, &record), nullptr) << c.what;
    const std::string m = Messages();
    EXPECT_NE(m.find("Previous initialization for virtual terminals failed.\n"), std::string::npos)
        << c.what;
    // An empty reason is found at position 0, so the first two cases rest on the general message
    // alone.
    EXPECT_NE(m.find(c.reason), std::string::npos) << c.what << ": " << m;
    Msg_Reset(false);
    VT_Exit();
  }
}

TEST_F(VTTest, AnAllocatedTerminalIsOwnedRawAndFreedBackToTheKernel) {
  ASSERT_TRUE(VT_Init());
  VTRecord *vt = VT_Alloc(OnAcquire, OnRelease, &record);
  ASSERT_NE(vt, nullptr) << Messages();
  const int32_t n = VT_Number(vt);
  EXPECT_EQ(n, 1);
  // A reference into the fake's table, so the checks after VT_Free see the changed state without
  // fetching it again.
  const vtfake::Terminal &t = kernel.tty[n];
  EXPECT_EQ(t.mode.switching, VT_SWITCH_PROCESS);
  EXPECT_FALSE(t.mode.wait);
  EXPECT_EQ(t.mode.releaseSignal, SIGUSR1);
  EXPECT_EQ(t.mode.acquireSignal, SIGUSR2);
  EXPECT_EQ(t.mode.forcedReleaseSignal, 0);
  EXPECT_EQ(t.displayMode, VT_DISPLAY_GRAPHICS);
  EXPECT_EQ(t.keyboardMode, VT_KEYBOARD_RAW);
  EXPECT_EQ(t.attributes.c_iflag & (ISTRIP | ICRNL | IXON), 0u);
  EXPECT_EQ(t.attributes.c_oflag, 0u);
  // One masked comparison covers both properties: eight data bits, and no parity because PARENB
  // must be clear.
  EXPECT_EQ(t.attributes.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));
  EXPECT_NE(t.attributes.c_cflag & CREAD, 0u) << "flags not named are kept";
  EXPECT_EQ(t.attributes.c_lflag, 0u);
  // With VMIN and VTIME both 0 a read returns at once, even with no bytes.
  EXPECT_EQ(t.attributes.c_cc[VMIN], 0) << "a read must never wait";
  EXPECT_EQ(t.attributes.c_cc[VTIME], 0);

  VT_Free(vt);
  EXPECT_FALSE(kernel.tty[n].allocated) << "the terminal goes back to the kernel";
  EXPECT_EQ(kernel.fds.size(), 1u);
}

// Each row makes one kernel operation fail. Terminal 1 must be free again afterwards, which is why
// the next row is given the same terminal and the messages can all name /dev/tty1.
TEST_F(VTTest, AFailedAllocationLeavesNothingAllocatedOrOpen) {
  struct Case {
    const char *failing;
    const char *message;
  } cases[] = {
      {"openQuery", "Failed to get a free virtual terminal: Operation not permitted\n"},
      {"setMode", "Failed to set virtual terminal mode for /dev/tty1: Operation not permitted\n"},
      {"setDisplayMode",
       "Failed to set graphics mode for virtual terminal /dev/tty1: Operation not permitted\n"},
      {"setKeyboardMode",
       "Failed to set raw keyboard mode for virtual terminal /dev/tty1: Operation not permitted\n"},
      {"setAttributes",
       "Failed to set raw terminal attributes for virtual terminal /dev/tty1: Operation not "
       "permitted\n"},
  };
  ASSERT_TRUE(VT_Init());
  for (const Case &c : cases) {
    kernel.failing = {c.failing};
    EXPECT_EQ(VT_Alloc(OnAcquire, OnRelease, &record), nullptr) << c.failing;
    EXPECT_NE(Messages().find(c.message), std::string::npos) << c.failing << ": " << Messages();
    EXPECT_FALSE(kernel.tty[1].allocated) << c.failing;
    EXPECT_EQ(kernel.fds.size(), 1u) << c.failing;
    Msg_Reset(false);
  }
  // Cleared first, so that the open of the terminal is the one thing that fails below.
  kernel.failing.clear();
  kernel.tty[1].openable = false;
  EXPECT_EQ(VT_Alloc(OnAcquire, OnRelease, &record), nullptr);
  EXPECT_NE(Messages().find("Cannot open virtual terminal /dev/tty1: No such file or directory\n"),
            std::string::npos)
      << Messages();
}

TEST_F(VTTest, OnlyTheUsersSwitchesRaiseTheCallbacks) {
  ASSERT_TRUE(VT_Init());
  VTRecord *vt = VT_Alloc(OnAcquire, OnRelease, &record);
  ASSERT_NE(vt, nullptr);
  const int32_t n = VT_Number(vt);

  kernel.interruptWaits = 2;  // a signal during the wait: it is waited for again
  VT_Enter(vt, true);
  // The passes come before the checks, so a signal wrongly raised by the program's own switch
  // would have reached the callbacks by then.
  Pass();
  EXPECT_EQ(kernel.active, n);
  EXPECT_TRUE(kernel.signalsSent.empty());
  EXPECT_EQ(kernel.tty[n].mode.switching, VT_SWITCH_PROCESS) << "owned again after the switch";
  EXPECT_EQ(kernel.tty[n].displayMode, VT_DISPLAY_GRAPHICS);
  VT_Leave(vt, true);
  Pass();
  EXPECT_EQ(kernel.active, 7);
  EXPECT_TRUE(kernel.signalsSent.empty());
  EXPECT_TRUE(record.calls.empty());

  vtfake::Activate(n);  // the user: onto our terminal, then away again
  Pass();
  EXPECT_EQ(record.calls, std::vector<std::string>{"acquire"});
  // Leaving our terminal needs our consent: the request raises the release signal, OnRelease
  // allows it during the passes, and then terminal 2 becomes active.
  vtfake::Activate(2);
  Pass();
  EXPECT_EQ(record.calls, (std::vector<std::string>{"acquire", "releaseSignal"}));
  EXPECT_EQ(kernel.active, 2) << "the release was allowed, so the switch completed";
  VT_Free(vt);
}

TEST_F(VTTest, StoppedTheTerminalsAreTextWithATranslatedKeyboard) {
  ASSERT_TRUE(VT_Init());
  VTRecord *vt = VT_Alloc(OnAcquire, OnRelease, &record);
  ASSERT_NE(vt, nullptr);
  VT_Enter(vt, true);
  raise(SIGTSTP);
  Pass();
  // Each stop leaves a snapshot of the terminals in kernel.stops. The state during the stop can be
  // checked only there, since the terminals are taken again before Pass returns.
  ASSERT_EQ(kernel.stops.size(), 1u);
  ASSERT_EQ(kernel.stops[0].size(), 1u);
  EXPECT_EQ(kernel.stops[0][0].displayMode, VT_DISPLAY_TEXT);
  EXPECT_EQ(kernel.stops[0][0].keyboardMode, VT_KEYBOARD_XLATE);
  EXPECT_EQ(kernel.stops[0][0].switching, VT_SWITCH_AUTO);
  const vtfake::Terminal &t = kernel.tty[VT_Number(vt)];
  EXPECT_EQ(t.displayMode, VT_DISPLAY_GRAPHICS) << "taken again once continued";
  EXPECT_EQ(t.keyboardMode, VT_KEYBOARD_RAW);
  EXPECT_EQ(t.mode.switching, VT_SWITCH_PROCESS);
  EXPECT_EQ(record.calls, (std::vector<std::string>{"release(1,0)", "release(0,0)"}));
  raise(SIGTSTP);  // the signal was continued: a second stop is handled too
  Pass();
  EXPECT_EQ(kernel.stops.size(), 2u);
  VT_Free(vt);
}

TEST_F(VTTest, LEDsSpeakerAndHome) {
  ASSERT_TRUE(VT_Init());
  VTRecord *vt = VT_Alloc(OnAcquire, OnRelease, &record);
  ASSERT_NE(vt, nullptr);
  const vtfake::Terminal &t = kernel.tty[VT_Number(vt)];
  // The value ends in binary 101, so keeping the low three bits gives 5.
  VT_SetLEDs(vt, 0x7FFFFFFD);  // only the three lock LEDs reach the keyboard
  EXPECT_EQ(t.leds, 5);
  EXPECT_EQ(VT_GetLEDs(vt), 5);
  VT_Beep(vt, 1, 0, 1193);
  EXPECT_EQ(t.tone, 1193);
  // With the tone switched off the pitch is ignored, and the terminal's tone becomes 0.
  VT_Beep(vt, 0, 0, 1193);
  EXPECT_EQ(t.tone, 0);
  kernel.failing = {"sound"};
  VT_Beep(vt, 1, 0, 440);
  EXPECT_NE(Log().find("VT: unable to set speaker: Operation not permitted\a\n"), std::string::npos);
  kernel.failing.clear();

  // A refused home leaves the old one in force: 7 stays until VT_SetHome(4) succeeds, and VT_Leave
  // then goes to 4.
  kernel.tty[9].openable = false;
  EXPECT_FALSE(VT_SetHome(9));
  EXPECT_NE(Messages().find("Saved X server virtual terminal (/dev/tty9) is not valid: "),
            std::string::npos)
      << Messages();
  EXPECT_EQ(VT_HomeNumber(), 7);
  EXPECT_TRUE(VT_SetHome(4));
  EXPECT_EQ(VT_HomeNumber(), 4);
  VT_Leave(vt, false);
  EXPECT_EQ(kernel.active, 4);
  VT_Free(vt);
}

TEST_F(VTTest, TheKeyboardPumpHandsOverEveryByteAndStopsOnAnEndlessDevice) {
  ASSERT_TRUE(VT_Init());
  VTRecord *vt = VT_Alloc(OnAcquire, OnRelease, &record);
  ASSERT_NE(vt, nullptr);
  std::string bytes;
  // Since 7 is odd, the bytes run through all 256 values, zero included, before repeating, so lost
  // or reordered chunks show.
  for (int i = 0; i < 1300; i++) bytes.push_back(static_cast<char>(i * 7));
  kernel.tty[VT_Number(vt)].input = bytes;
  // 1300 bytes in chunks of 300 make four full reads and a short one of 100.
  kernel.readChunk = 300;
  VT_PumpKeyboard(vt);
  EXPECT_EQ(record.keyboard, bytes);
  record.keyboard.clear();
  // Input that never runs dry: the pump must give up after VT_READS_PER_PUMP reads, each bringing
  // 300 bytes.
  kernel.endlessInput = true;
  VT_PumpKeyboard(vt);
  EXPECT_EQ(record.keyboard.size(), static_cast<size_t>(VT_READS_PER_PUMP) * 300);
  VT_Free(vt);
}

}  // namespace
