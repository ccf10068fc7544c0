// Full-screen VGA through the core's switch on a private Xvfb, with the real adapter, the
// Linux console and the host mouse played by the fakes of vgahw_fake.h and vt_fake.h: the
// enter moves the screen to the program's own terminal and the guest's registers onto the
// adapter, the terminal then carries the guest's LEDs and keyboard, the leave gives the
// host its adapter and terminal back; and the user's own switches to and from that
// terminal (the kernel's signals) do the same.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "display/hostmouse.h"
#include "display/input_fixture.h"
#include "display/mkscore.h"
#include "display/mksvt.h"
#include "display/mksx.h"
#include "display/svga.h"
#include "display/vga.h"
#include "display/vgahw.h"
#include "display/vt.h"
#include "display/xinfo.h"
#include "foundation/poll.h"
#include "foundation/sig.h"
#include "vga_fixture.h"
#include "vgahw_fake.h"
#include "vt_fake.h"

namespace {

char *Mouse(const char *key, const char *) {
  return strdup(strcmp(key, "mouse.hostType") == 0 ? "ps2" : "/dev/psaux");
}

const HostMouseDeviceOps kStillMouse = {
    [](const char *) { return 300; },
    [](int, void *, size_t) -> long {
      errno = EAGAIN;
      return -1;
    },
    [](int) { return 0; },
};

constexpr DVGAHooks kCoreHooks = {MKS_PrepareFullScreenVGA};

class FullScreenVGA : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(x.Start());
    home.Open();
    Sig_Init();
    vtfake::Current() = &kernel;
    VT_SetDeviceOps(&vtfake::kOps);
    HostMouse_SetDeviceOps(&kStillMouse);
    MKSVT_SetConfigSource(Mouse);
    adapter = std::make_unique<vgahwfake::Adapter>();
    adapter->r.videoEnable = adapter->r.adapterEnable = 9;  // what an X server leaves on
    vgahwfake::Current() = adapter.get();
    DVGA_ResetForTest();
    DVGA_SetSeams(&vgahwfake::kSeams);
    DVGA_SetHooks(&kCoreHooks);

    console = XOpenDisplay(x.name.c_str());
    ASSERT_NE(console, nullptr);
    vm = XCreateSimpleWindow(console, DefaultRootWindow(console), 0, 0, 320, 200, 0, 0, 0);
    XSync(console, False);
    ASSERT_TRUE(XInfo_Open(x.name.c_str(), static_cast<uint32_t>(vm), 0));
    MKS_SetProcessKind(false, false);
    ASSERT_TRUE(MKS_Init());
    MKS_PowerOn();
    coreUp = true;
    MKS_SetProcessKind(true, false);
    ASSERT_TRUE(MKSVT_Init());
    ASSERT_FALSE(VT_InitFailed());
    ASSERT_TRUE(MKSX_Init());
    MKS_State()->svgaState->displayActive = 1;  // the SVGA screen exists, the VGA one is shown

    VGAUI_ResetForTest();
    const VGAOps *tables[] = {DVGA_Ops()};
    VGAUI_AttachForTest(guest.s, guest.memory.data(), tables, 1);
    guest.Fill(5);
    guest.s->displayActive = 1;
    ASSERT_TRUE(DVGA_Ops()->uiInit());
    ASSERT_TRUE(DVGA_Ops()->powerOn(guest.s));
    ASSERT_EQ(guest.s->fullScreenVGAAvailable, 1) << Msg_GetMessages();
    ASSERT_NE(MKSVT_State()->terminal, nullptr);
    own = VT_Number(MKSVT_State()->terminal);
    homeTerminal = kernel.active;
    host = adapter->r;
  }

  void TearDown() override {
    if (guest.s->onRealAdapter) DVGA_SwitchState(guest.s);
    DVGA_Ops()->powerOff(guest.s);
    if (coreUp) {
      MKS_PowerOff();
      MKS_Exit();
      *MKS_State() = MKSState{};
    }
    VGAUI_ResetForTest();
    DVGA_ResetForTest();
    DVGA_SetSeams(nullptr);
    DVGA_SetHooks(nullptr);
    MKSVT_SetConfigSource(nullptr);
    HostMouse_SetDeviceOps(nullptr);
    VT_SetDeviceOps(nullptr);
    VT_SetHooks(nullptr);
    vtfake::Current() = nullptr;
    vgahwfake::Current() = nullptr;
    XInfo_Close();
    if (console != nullptr) XCloseDisplay(console);
    home.Close();
    x.Stop();
  }

  // The kernel's signals reach the program through the poll loop.
  bool RunUntil(bool (*done)(const FullScreenVGA *), int passes = 100) {
    for (int i = 0; i < passes && !done(this); i++) Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
    return done(this);
  }

  const uint8_t *File() const { return &guest.s->attrIndex; }

  inputtest::XServer x;
  inputtest::PrefHome home;
  vtfake::Kernel kernel;
  std::unique_ptr<vgahwfake::Adapter> adapter;
  vgatest::Guest guest;
  vgahwfake::Registers host;
  Display *console = nullptr;
  Window vm = None;
  int32_t own = -1, homeTerminal = -1;
  bool coreUp = false;
};

TEST_F(FullScreenVGA, TheSwitchTakesTheProgramsTerminalAndGivesItBack) {
  EXPECT_NE(own, homeTerminal);
  kernel.tty[own].leds = 1;
  MKS_ClientSetLEDs(6);

  MKS_FullScreen(1, 0);
  MKSState *mks = MKS_State();
  ASSERT_EQ(mks->mode, MKS_MODE_FULL_SCREEN);
  EXPECT_EQ(kernel.active, own);
  EXPECT_EQ(guest.s->onRealAdapter, 1);
  EXPECT_EQ(vgahwfake::Diff(adapter->r, vgahwfake::FromFile(File())), "") << "the guest's registers are loaded";
  EXPECT_EQ(kernel.tty[own].leds, 6) << "the terminal shows the guest's LEDs";
  EXPECT_EQ(guest.s->lock.lock, 0u);

  // On the terminal the guest's LEDs and keyboard are the terminal's.
  MKS_ClientSetLEDs(2);
  EXPECT_EQ(kernel.tty[own].leds, 2);
  kernel.tty[own].input = std::string("\x1e\x9e", 2);
  EXPECT_TRUE(MKS_LastKeyStillDown());
  EXPECT_TRUE(kernel.tty[own].input.empty()) << "the raw keyboard was read";

  MKS_FullScreen(0, 0);
  EXPECT_EQ(mks->mode, MKS_MODE_WINDOWED);
  EXPECT_EQ(kernel.active, homeTerminal);
  EXPECT_EQ(guest.s->onRealAdapter, 0);
  EXPECT_EQ(vgahwfake::Diff(adapter->r, host), "") << "the host's registers are back";
  EXPECT_EQ(kernel.tty[own].leds, 1) << "and the terminal's own LEDs";
}

TEST_F(FullScreenVGA, TheUsersSwitchesToAndFromTheTerminalEnterAndLeave) {
  ASSERT_EQ(vtfake::Activate(own), 0);  // the user presses the terminal's key
  ASSERT_TRUE(RunUntil([](const FullScreenVGA *) { return MKS_State()->mode == MKS_MODE_FULL_SCREEN; }))
      << Msg_GetMessages();
  EXPECT_EQ(kernel.active, own);
  EXPECT_EQ(guest.s->onRealAdapter, 1);
  EXPECT_EQ(vgahwfake::Diff(adapter->r, vgahwfake::FromFile(File())), "");

  // Away again: the kernel asks, the program gives the adapter back and lets it go.
  ASSERT_EQ(vtfake::Activate(homeTerminal), 0);
  ASSERT_TRUE(RunUntil([](const FullScreenVGA *t) { return t->kernel.active != t->own; }));
  EXPECT_EQ(kernel.active, homeTerminal);
  EXPECT_EQ(MKS_State()->mode, MKS_MODE_WINDOWED);
  EXPECT_EQ(guest.s->onRealAdapter, 0);
  EXPECT_EQ(vgahwfake::Diff(adapter->r, host), "");

  // With input released the terminal is handed back at once.
  MKS_Release(1, 0);
  ASSERT_EQ(vtfake::Activate(own), 0);
  ASSERT_TRUE(RunUntil([](const FullScreenVGA *t) { return t->kernel.active == t->homeTerminal && t->kernel.pendingSwitch < 0; },
                       400));
  EXPECT_EQ(MKS_State()->mode, MKS_MODE_WINDOWED);
  EXPECT_EQ(guest.s->onRealAdapter, 0);
  MKS_Release(0, 0);
}

}  // namespace
