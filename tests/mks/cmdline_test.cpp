// The display program's command line, run as the real executable: the refusals and
// their texts and exit statuses.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct MksRun {
  // The exit status, or -1 when the command could not be started or its shell did not exit
  // normally. No exit status is negative, so -1 cannot pass for a refusal.
  int status;
  std::string output;
};

MksRun RunMks(const std::string &args) {
  // args is pasted in unquoted, so the shell splits it into separate options. popen reads standard
  // output only, hence 2>&1 to catch the refusal texts, and /dev/null keeps the program from
  // waiting for input.
  std::string command = std::string("cd /tmp && '") + HALVEX_BINARY_DIR + "/mks/halvex-mks' " + args +
                        " 2>&1 </dev/null";
  MksRun r{-1, ""};
  FILE *p = popen(command.c_str(), "r");
  if (!p) return r;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, p)) r.output += buffer;
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

struct CommandLineCase {
  const char *args;
  const char *text;  // what standard error must hold
};

class MksCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(MksCommandLine, IsRefusedWithItsTextAndStatusOne) {
  MksRun r = RunMks(GetParam().args);
  EXPECT_EQ(r.status, 1) << r.output;
  // A substring search, so a row may leave out the program's prefix, as the "-L" row does.
  EXPECT_NE(r.output.find(GetParam().text), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, MksCommandLine,
    ::testing::Values(
        CommandLineCase{"", "halvex-mks: this executable should not be invoked directly.\n"},
        CommandLineCase{"-L /tmp/x.log -x", "this executable should not be invoked directly.\n"},
        CommandLineCase{"-R -g", "MKS: remote and GUI-less options are incompatible\n"},
        CommandLineCase{"-R -Q", "MKS: bad command-line options\n"},
        CommandLineCase{"-S -P x", "Bad QEL pid \"x\"\n"},
        CommandLineCase{"-S -P 12abc", "Bad QEL pid \"12abc\"\n"},
        CommandLineCase{"-S", "the local display set-up (\"-S\" without \"-g\") is not available"}));

}  // namespace
