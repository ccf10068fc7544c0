// The console's command line and options file, run as the real program: the version
// line, the usage and option errors with their exact texts and statuses, and the
// options file's limits. The errors found after the toolkit starts need a display, so
// the tests have an Xvfb of their own.
#include <gtest/gtest.h>

#include "console_fixture.h"

namespace {

using consoletest::ReadFile;

// Compared with the whole of standard output, newline included, so a new build or product number
// in the console has to be matched here.
const char kVersion[] = "Halvex Remote Console build=build-896 product='0.3.0 build-896'\n";

// The program name goes in twice, as the console was started: the tests pass kConsole, the full
// path that Run uses as argv[0].
std::string Usage(const std::string &program) {
  return "Usage: " + program +
         " <flags> [[user@]host:]vm\nwhere <flags> are:\n\t-h host\t\tconnect to HOST\n\t-P port\t\tport on "
         "HOST\n\t-u user\t\tconnect as USER\n\t-p password\tpassword for USER@HOST\n\t-c vm\t\tname of vm "
         "to connect to\n\t-v   \t\tprint program version\n\nor: " +
         program +
         " -o optionsfile\nwhere optionsfile contains the command line options\nseparated by spaces or tabs "
         "with \\ as the quoting character.\n";
}

// Each test gets a new fixture, and so its own X server and sandbox; several Run calls within one
// test share them.
class CommandLine : public ::testing::Test {
 protected:
  consoletest::Session s;
  // Both hold the output of the latest Run only, since Spawn truncates the two files at each
  // start.
  std::string out, err;

  // A failed assertion here skips the test body, but TearDown still runs; Stop copes with a
  // session that started only in part.
  void SetUp() override { ASSERT_TRUE(s.Start()) << "no Xvfb"; }
  void TearDown() override { s.Stop(); }

  // Runs the console to its end; its status (-1 when it did not end in time).
  int Run(const std::vector<std::string> &args, bool withDisplay) {
    std::vector<std::string> env = s.Environment();
    // Erases by position: DISPLAY is the fourth entry that Session::Environment builds. An entry
    // put before it there would make this drop the wrong variable.
    if (!withDisplay) env.erase(env.begin() + 3);  // DISPLAY=
    std::vector<std::string> argv = {consoletest::kConsole};
    argv.insert(argv.end(), args.begin(), args.end());
    s.console.pid = consoletest::Spawn(argv, env, s.Path("out"), s.Path("err"));
    int status = s.console.WaitExit(10);
    // Does nothing after a normal end, as the wait has already reaped the process. After a timeout
    // it kills the process group, so the files are read once the console is gone.
    s.console.Stop();
    out = ReadFile(s.Path("out"));
    err = ReadFile(s.Path("err"));
    return status;
  }

  // The name must not be "out" or "err", which Run overwrites in the same directory. A name used
  // again replaces the earlier file.
  std::string OptionsFile(const std::string &name, const std::string &text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is handed out.
    std::ofstream(s.Path(name)) << text;
    return s.Path(name);
  }
};

TEST_F(CommandLine, VersionAloneNeedsNoDisplay) {
  EXPECT_EQ(Run({"-v"}, false), 0);
  EXPECT_EQ(out, kVersion);
  EXPECT_EQ(err, "");
}

TEST_F(CommandLine, WithoutADisplayTheToolkitCannotStart) {
  EXPECT_EQ(Run({"-c", "/vm/a.cfg"}, false), 1);
  EXPECT_EQ(err, "Cannot open display.\nCannot initialize X Toolkit.\n");
}

TEST_F(CommandLine, UsageErrorsPrintTheirTextAndTheUsage) {
  const std::string program = consoletest::kConsole;
  struct Case {
    std::vector<std::string> args;
    // What comes before the usage text on standard error; empty where the usage is all that is
    // printed.
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-o", "file", "more"}, ""},
      {{"-c", "x", "-o"}, ""},
      {{"-k"}, ""},
      {{"-u"}, ""},
      {{"- "}, "There is a space character in your options.\nPerhaps you are not quoting properly in a script.\n"},
      {{"-P", "12x"}, "Bad port number \"12x\"\n"},
      {{"-P", "x12"}, "Bad port number \"x12\"\n"},
      {{"-P", ""}, "Bad port number \"\"\n"},
      {{"-P", "0"}, "Bad port number \"0\"\n"},
      {{"-P", "-5"}, "Bad port number \"-5\"\n"},
      {{"-P", "65536"}, "Bad port number \"65536\"\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(Run(c.args, true), 1);
    EXPECT_EQ(err, c.message + Usage(program));
    EXPECT_EQ(out, "");
  }
}

TEST_F(CommandLine, VersionAmongOtherOptionsPrintsAndGoesOn) {
  // The bad port ends the run after the version line, which shows that parsing went on past -v.
  EXPECT_EQ(Run({"-v", "-P", "0"}, true), 1);
  EXPECT_EQ(out, kVersion);
  EXPECT_EQ(err, "Bad port number \"0\"\n" + Usage(consoletest::kConsole));
}

TEST_F(CommandLine, OptionsFileErrorsAndLimits) {
  const std::string program = consoletest::kConsole;
  std::string words98, words99;
  // The blank after the last word adds no word of its own: this line counts as 98 and is accepted,
  // while one more "-x" makes the 99 that are refused.
  for (int i = 0; i < 98; i++) words98 += "-x ";
  words99 = words98 + "-x";
  std::string missing = s.Path("missing");
  std::string self = s.Path("self");
  std::ofstream(self) << "-o " << self << "\n";
  std::string a = s.Path("a"), b = s.Path("b");
  std::ofstream(a) << "-o " << b << "\n";
  std::ofstream(b) << "-o " << a << "\n";
  struct Case {
    const char *name;
    std::string path;
    std::string err;  // exact standard error
  };
  // Stands for success: a run without a display gets this far only when its options file was
  // accepted.
  const std::string noDisplay = "Cannot open display.\nCannot initialize X Toolkit.\n";
  // The lengths count the newline: 1998 + 1 = 1999 characters are too long, while 3 for "-c " +
  // 1994 + 1 = 1998 still fit. The files are written while this list is built, so each needs a
  // name of its own.
  const std::vector<Case> cases = {
      {"missing", missing, program + ": Cannot open command line options file " + missing + ": No such file or directory\n"},
      {"1999 with its newline", OptionsFile("long", std::string(1998, 'x') + "\n"),
       program + ": Line too long in file " + s.Path("long") + "\n"},
      {"1998 with its newline", OptionsFile("fits", "-c " + std::string(1994, 'x') + "\n"), noDisplay},
      {"99 words", OptionsFile("w99", words99 + "\n"), program + ": Too many arguments in options file " + s.Path("w99") + "\n"},
      {"98 words", OptionsFile("w98", words98 + "\n"), noDisplay},
      {"empty", OptionsFile("empty", ""), noDisplay},
      {"names itself", self, program + ": Options files nested too deeply at " + self + "\n"},
      // a, b, a, ...: the ninth file read is a again.
      {"name each other", a, program + ": Options files nested too deeply at " + a + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted and refused files both end with status 1, so the error text below is what tells
    // them apart.
    EXPECT_EQ(Run({"-o", c.path}, false), 1);
    EXPECT_EQ(err, c.err);
  }
}

TEST_F(CommandLine, OptionsFileQuotingAndOnlyTheFirstLine) {
  const std::string program = consoletest::kConsole;
  struct Case {
    const char *text;
    const char *port;  // the word the parser saw, shown by the bad-port error
  };
  const Case cases[] = {
      {"-P 12\\ 3\n", "12 3"},
      {"-P 1\\\\2\n", "1\\2"},
      {"\t -P\t\t7x  \n-P 8\n", "7x"},
      {"-P a\\\n", "a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Run({"-o", OptionsFile("opts", c.text)}, true), 1);
    EXPECT_EQ(err, std::string("Bad port number \"") + c.port + "\"\n" + Usage(program));
  }
}

}  // namespace
