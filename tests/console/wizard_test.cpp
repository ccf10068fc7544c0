// The configuration wizard as the console runs it: fixed arguments and no shell, its
// "file:" answer, output bounded in size and time, and every child reaped.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "console/guiwizard.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "foundation/preference.h"
#include "tests/console/console_fixture.h"

namespace {

// Everything that reaches the replaced post hook is appended here, so several messages run
// together. SetUp empties it, and a test that runs more than one wizard has to empty it in
// between, or an exact comparison would also see the earlier text.
std::string posted;
int RecordPost(MsgType, const char *, const char *text) {
  posted += text ? text : "";
  return 0;
}
// An empty string after a run means that no path was handed to the callback.
std::string opened;
void RecordOpen(const char *path) { opened = path; }

class Wizard : public ::testing::Test {
 protected:
  std::string dir, savedHome;
  MsgHookTable saved;

  void SetUp() override {
    // A writable array and not a pointer to a literal, since mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/halvex-wizard-test-XXXXXX";
    dir = mkdtemp(tmpl);
    Poll_Init();
    savedHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", dir.c_str(), 1);
    Preference_SetSystemRoot(dir.c_str());
    Preference_Init();
    Msg_GetHooks(&saved);
    // Starting from a copy of the current table keeps the other hooks as they were.
    MsgHookTable hooks = saved;
    hooks.post = RecordPost;
    Msg_SetHooks(&hooks);
    posted.clear();
    opened.clear();
  }
  void TearDown() override {
    Msg_SetHooks(&saved);
    Preference_Exit();
    Preference_SetSystemRoot(nullptr);
    setenv("HOME", savedHome.c_str(), 1);
    Poll_Exit();
    consoletest::Run("rm -rf '" + dir + "'");
  }
  std::string Script(const std::string &name, const std::string &body) {
    std::string path = dir + "/" + name;
    // The unnamed stream is closed at the end of this statement. The script is therefore complete
    // and no longer open for writing when it is run, which the kernel would otherwise refuse.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
  }
  // No child of ours is left, running or dead.
  void ExpectNoChildren() { EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); }
};

TEST_F(Wizard, ItsAnswerIsOpenedAndItsArgumentsAreFixed) {
  std::string args = dir + "/args";
  // The script notes its arguments on one line and then tries to read. At end of input the shell's
  // read returns 1, which leaves "stdin 1" as the second line.
  std::string wizard = Script("wizard", "echo \"$@\" > '" + args + "'\nread x || echo \"stdin $?\" >> '" + args +
                                            "'\necho file:/vm/new.cfg\n");
  ASSERT_TRUE(GuiWizard_Run(wizard.c_str(), 2, RecordOpen));
  EXPECT_EQ(opened, "/vm/new.cfg");
  EXPECT_EQ(consoletest::ReadFile(args), "-- -x -maxCOWDiskSize 65536 -zuv\nstdin 1\n");
  EXPECT_EQ(posted, "");
  ExpectNoChildren();
}

TEST_F(Wizard, AnswersOtherThanAPathOpenNothing) {
  struct Case {
    const char *body;
    bool ok;
    const char *message;
  };
  // Standard error counts as output like standard output, the last newline is dropped from the
  // message, and two answers are refused as a whole, so neither path is opened.
  const Case cases[] = {
      {"echo file:\n", true, ""},
      {"echo hello\n", false, "Unexpected output from the Wizard:\nhello"},
      {"echo oops >&2\n", false, "Unexpected output from the Wizard:\noops"},
      {"echo file:/vm/a.cfg; echo file:/vm/b.cfg\n", false,
       "Unexpected output from the Wizard:\nfile:/vm/a.cfg\nfile:/vm/b.cfg"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    posted.clear();
    opened.clear();
    EXPECT_EQ(GuiWizard_Run(Script("w", c.body).c_str(), 1, RecordOpen), c.ok);
    EXPECT_EQ(opened, "");
    EXPECT_EQ(posted, c.message);
  }
  ExpectNoChildren();
}

TEST_F(Wizard, APathFromTheServerIsNeverAShellCommand) {
  std::string marker = dir + "/touched";
  // A shell would run /bin/true and then touch the marker. Taken as one file name, the string
  // names nothing, hence the "No such file or directory" expected below.
  std::string path = "/bin/true; touch " + marker;
  EXPECT_FALSE(GuiWizard_Run(path.c_str(), 1, RecordOpen));
  EXPECT_NE(posted.find("Cannot run the Wizard (" + path + ": No such file or directory)"), std::string::npos)
      << posted;
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the path was run by a shell";
  ExpectNoChildren();
}

TEST_F(Wizard, EndlessOrSilentWizardsAreBoundedAndEnded) {
  // With exec the shell becomes the endless process itself, so no grandchild outlives the one that
  // is ended.
  EXPECT_FALSE(GuiWizard_Run(Script("endless", "exec yes file:/vm/x.cfg\n").c_str(), 1, RecordOpen));
  EXPECT_NE(posted.find("Unexpected output from the Wizard:\nfile:/vm/x.cfg\nfile:"), std::string::npos);
  // The 64 spare bytes cover the heading, which takes 35 characters with its newline.
  EXPECT_LE(posted.size(), (size_t)GUIWIZARD_MAX_OUTPUT + 64);
  ExpectNoChildren();

  posted.clear();
  Preference_SetLong(200, GUIWIZARD_TIMEOUT_KEY);
  EXPECT_FALSE(GuiWizard_Run(Script("silent", "exec sleep 30\n").c_str(), 1, RecordOpen));
  EXPECT_EQ(posted, "Unexpected output from the Wizard:\n");
  ExpectNoChildren();
}

}  // namespace
