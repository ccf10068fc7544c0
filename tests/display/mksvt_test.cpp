// The core's preparation of full-screen VGA on the fake console of vt_fake.h and a fake
// mouse device: the terminal is allocated once and kept, the mouse comes from the
// configuration or from the X server's mouse settings, and every way it can fail leaves
// its texts for the caller to post.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "display/hostmouse.h"
#include "display/input_fixture.h"
#include "display/mksvt.h"
#include "display/vt.h"
#include "display/vt_fake.h"
#include "display/xinfo.h"
#include "foundation/msg.h"
#include "foundation/sig.h"

namespace {

// Runs full-screen VGA preparation against fake terminal, mouse and configuration sources and
// checks the state it leaves and the messages it queues. The hooks are plain function pointers
// without a context argument, so they share these file-level variables with the tests. SetUp
// installs the fakes and a usable X server mouse; a test then changes the configuration, the X
// settings or the fake kernel and calls MKSVT_Init before MKS_PrepareFullScreenVGA. The mouse open
// hook records its path, which shows the device that was chosen.
std::map<std::string, std::string> config;
std::string openedPath;
bool mouseOpens = true;

// Returns a fresh malloc'd copy on every call, so freeing a result does not touch the table. A key
// missing from the table needs a non-null default, because strdup cannot take null.
char *FromTable(const char *key, const char *defaultValue) {
  auto it = config.find(key);
  return strdup(it != config.end() ? it->second.c_str() : defaultValue);
}

const HostMouseDeviceOps kMouse = {
    [](const char *path) {
      openedPath = path;
      // The errno becomes the "No such file or directory" part of the text the failure test
      // expects.
      if (!mouseOpens) errno = ENOENT;
      return mouseOpens ? 300 : -1;
    },
    [](int, void *, size_t) -> long {
      // Looks like a non-blocking device with nothing to read, so no mouse data ever arrives.
      errno = EAGAIN;
      return -1;
    },
    [](int) { return 0; },
};

class PrepareVGA : public ::testing::Test {
 protected:
  // The failure test also calls this by hand for each case, so every global a case may change is
  // put back here. The fake kernel is not reset here.
  void SetUp() override {
    home.Open();
    Sig_Init();
    vtfake::Current() = &kernel;
    VT_SetDeviceOps(&vtfake::kOps);
    HostMouse_SetDeviceOps(&kMouse);
    MKSVT_SetConfigSource(FromTable);
    config.clear();
    openedPath.clear();
    mouseOpens = true;
    // Without configuration entries these settings decide: type 6 on /dev/psaux is expected to end
    // as HOSTMOUSE_PS2.
    XInfo *x = XInfo_Get();
    x->isLocal = true;
    x->mouseValid = true;
    x->mouse.device = "/dev/psaux";
    x->mouse.type = 6;
    x->mouseTypeName = XInfo_MouseTypeName(6);
  }
  void TearDown() override {
    // Goes first, while the fake operations are still installed, so that whatever it closes is
    // closed through them.
    MKSVT_Exit();
    *XInfo_Get() = XInfo{};
    MKSVT_SetConfigSource(nullptr);
    HostMouse_SetDeviceOps(nullptr);
    VT_SetDeviceOps(nullptr);
    VT_SetHooks(nullptr);
    vtfake::Current() = nullptr;
    home.Close();
  }

  inputtest::PrefHome home;
  vtfake::Kernel kernel;
};

TEST_F(PrepareVGA, TheTerminalIsAllocatedOnceAndTheMouseComesFromTheXServerOrTheConfiguration) {
  ASSERT_TRUE(MKSVT_Init());
  ASSERT_FALSE(VT_InitFailed());
  ASSERT_TRUE(MKS_PrepareFullScreenVGA()) << Msg_GetMessagesAndReset();
  VTRecord *terminal = MKSVT_State()->terminal;
  ASSERT_NE(terminal, nullptr);
  const int32_t own = VT_Number(terminal);
  EXPECT_NE(own, kernel.active) << "the X server keeps its terminal";
  EXPECT_EQ(kernel.tty[own].displayMode, VT_DISPLAY_GRAPHICS);
  EXPECT_EQ(kernel.tty[own].keyboardMode, VT_KEYBOARD_RAW);
  EXPECT_EQ(openedPath, "/dev/psaux");
  ASSERT_NE(MKSVT_State()->mouse, nullptr);
  EXPECT_EQ(MKSVT_State()->mouse->protocol, HOSTMOUSE_PS2);

  // The configuration names another mouse: the same terminal, the configured device.
  config = {{"mouse.hostType", "IMPS/2"}, {"mouse.fileName", "/dev/input/mice"}};
  // The X server's settings are still valid here, so /dev/input/mice being opened shows that the
  // configuration wins over them.
  ASSERT_TRUE(MKS_PrepareFullScreenVGA());
  EXPECT_EQ(MKSVT_State()->terminal, terminal);
  EXPECT_EQ(openedPath, "/dev/input/mice");
  EXPECT_EQ(MKSVT_State()->mouse->protocol, HOSTMOUSE_IMPS2);
  MKSVT_PowerOff();
  EXPECT_EQ(MKSVT_State()->mouse, nullptr) << "power-off closes the mouse";
  EXPECT_EQ(MKSVT_State()->terminal, terminal) << "and keeps the terminal";
}

TEST_F(PrepareVGA, EachFailureLeavesItsTexts) {
  constexpr const char *kNoMouse =
      "Failed to autodetect the mouse type.\nPlease set the mouse type and device using the\n"
      "configuration editor to enable full screen mode\nfor your virtual machine.\n\n";
  struct Case {
    const char *name;
    // A plain function pointer is enough: the lambdas capture nothing and reach the globals
    // directly, and only the fake kernel has to be passed in.
    void (*arrange)(vtfake::Kernel *kernel);
    std::string texts;
  };
  const Case cases[] = {
      {"no mouse settings", [](vtfake::Kernel *) { XInfo_Get()->mouseValid = false; }, kNoMouse},
      {"a type number without a name",
       [](vtfake::Kernel *) {
         XInfo_Get()->mouse.type = 42;
         XInfo_Get()->mouseTypeName = nullptr;
       },
       std::string("X server returned an unknown mouse type of 42.\n") + kNoMouse},
      {"autodetect in the configuration and no device",
       [](vtfake::Kernel *) {
         config = {{"mouse.hostType", "AutoDetect"}};
         XInfo_Get()->mouseValid = false;
       },
       kNoMouse},
      {"a device that does not open", [](vtfake::Kernel *) { mouseOpens = false; },
       "Cannot open host mouse device \"/dev/psaux\": No such file or directory\n"
       "Unable to open host mouse device for full-screen VGA.\n"},
      {"no free terminal", [](vtfake::Kernel *k) { k->failing = {"openQuery"}; },
       "Failed to get a free virtual terminal: Operation not permitted\n"
       "Unable to allocate virtual terminal for full-screen VGA.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Must follow SetUp, which would otherwise overwrite the arranged fault with the working
    // defaults.
    c.arrange(&kernel);
    ASSERT_TRUE(MKSVT_Init());
    EXPECT_FALSE(MKS_PrepareFullScreenVGA());
    // Reading also empties the queue, so one case's texts cannot show up in the next comparison.
    EXPECT_EQ(Msg_GetMessagesAndReset(), c.texts);
    EXPECT_EQ(MKSVT_State()->mouse, nullptr) << "nothing stays open";
    TearDown();
    // Drops the terminals and the failing list of this case. TearDown has already cleared
    // vtfake::Current, and the next SetUp points it at the same object again.
    kernel = vtfake::Kernel{};
  }
  // gtest calls TearDown once more after the body, so the fixture is set up again for it.
  SetUp();
}

}  // namespace
