/*
 * Checks the exact results of the utility functions, from path expansion, escaping and hashing to
 * directory checks and process exit. Many tests loop over a table of inputs and expected outputs
 * and print the input of a case that fails. The fixture gives each of its tests a temporary
 * directory, a log file inside it and an empty message buffer, because expansion and directory
 * checks report their problems through the log or a pending message. Calls that end the process
 * run as death tests, in a child process, so the test program survives them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/util.h"
#include "core_support.h"

namespace {

using core_support::AsNobody;
using core_support::ReadFile;
using core_support::ScopedEnv;
using core_support::TempDir;


// The search resumes one character after each match, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
int CountOccurrences(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The value expected for $USER when the variable is unset: the name from the password database, or
// "unknown" if the user id has no entry there.
std::string LoginName() {
  struct passwd *pw = getpwuid(getuid());
  return pw ? pw->pw_name : "unknown";
}

class UtilTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no test runs without its directory.
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    logPath_ = tmp_ / "log";
    Log_Init(logPath_.c_str(), nullptr, nullptr);
    Msg_Reset(false);
  }
  void TearDown() override { Msg_Reset(false); }
  // Frees the returned string and turns a null result into "<NULL>", which a test can compare like
  // other text.
  std::string Expand(const char *path) {
    char *s = Util_ExpandString(path);
    std::string r = s ? s : "<NULL>";
    free(s);
    return r;
  }
  TempDir tmp_;
  std::string dir_;
  std::string logPath_;
};

// $PID is recognized in any mix of case. The last row shows that pieces are joined as they are:
// "~" gives /home/a, then comes the "/", then $HOME gives /home/a again, with a double slash
// between them.
TEST_F(UtilTest, ExpandStringTable) {
  ScopedEnv home("HOME", "/home/a");
  ScopedEnv user("USER", "alice");
  ScopedEnv tmp("TMPDIR", "/var/t");
  ScopedEnv under("MY_VAR_2", "v2");
  std::string pid = std::to_string(getpid());
  struct Case {
    const char *in;
    std::string out;
  } cases[] = {
      {"~/.halvex/preferences", "/home/a/.halvex/preferences"},
      {"~", "/home/a"},
      {"plain/path", "plain/path"},
      {"a/~b/c", "a/~b/c"},  // "~" only counts at the start
      {"$TMPDIR/x-$USER-$PID", "/var/t/x-alice-" + pid},
      {"$MY_VAR_2.d", "v2.d"},  // names run over letters, digits and underscores
      {"$pid/$Pid", pid + "/" + pid},
      {"~/$HOME", "/home/a//home/a"},
  };
  for (const Case &c : cases) EXPECT_EQ(Expand(c.in), c.out) << c.in;
}

TEST_F(UtilTest, ExpandStringFallsBackForPidAndUserAndLogsOtherUnsetNames) {
  ScopedEnv tmp("TMPDIR", nullptr);
  ScopedEnv user("USER", nullptr);
  // TMPDIR has no fallback and becomes empty, so the result starts with "/x". USER and PID are
  // still filled in.
  EXPECT_EQ(Expand("$TMPDIR/x-$USER-$PID"), "/x-" + LoginName() + "-" + std::to_string(getpid()));
  EXPECT_EQ(Expand("a$/b"), "a/b");  // a lone "$" is a chunk of its own and expands to nothing
  std::string log = ReadFile(logPath_);
  EXPECT_EQ(CountOccurrences(log, "Environment variable 'TMPDIR' not defined in '$TMPDIR/x-$USER-$PID'.\n"), 1)
      << log;
  // A name that has a fallback is not logged as undefined.
  EXPECT_EQ(CountOccurrences(log, "Environment variable 'USER'"), 0) << log;
  EXPECT_EQ(CountOccurrences(log, "Environment variable '' not defined in 'a$/b'.\n"), 1) << log;
  // An undefined variable goes to the log only; the expansion still succeeds and leaves no
  // message.
  EXPECT_FALSE(Msg_Present());
}

TEST_F(UtilTest, ExpandStringTildeUserUsesThePasswordDatabase) {
  struct passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // Built from the current user's own entry, since that user is known to exist. The directory
  // comes from the entry and not from $HOME.
  std::string in = std::string("~") + pw->pw_name + "/x";
  EXPECT_EQ(Expand(in.c_str()), std::string(pw->pw_dir) + "/x");
}

TEST_F(UtilTest, ExpandStringFailuresLeaveAMessage) {
  struct Case {
    const char *in;
    const char *message;
  } cases[] = {
      {"~no_such_user_halvex/x", "Could not get information for user 'no_such_user_halvex'.\n"},
      {"~/x", "Could not get $HOME.\n"},
  };
  ScopedEnv home("HOME", nullptr);
  for (const Case &c : cases) {
    // Cleared for each case so that the exact comparison sees the message of this case alone.
    Msg_Reset(false);
    EXPECT_EQ(Util_ExpandString(c.in), nullptr) << c.in;
    EXPECT_STREQ(Msg_GetMessages(), c.message) << c.in;
  }
  std::string many;
  // Each repeat adds two chunks, the plain "a" and the variable "$B".
  for (int i = 0; i < 100; i++) many += "a$B";  // 200 chunks
  Msg_Reset(false);
  EXPECT_EQ(Util_ExpandString(many.c_str()), nullptr);
  EXPECT_NE(strstr(Msg_GetMessages(), "has too many chunks."), nullptr);
  std::string fifty;
  for (int i = 0; i < 50; i++) fifty += "a$B";  // exactly 100 chunks are fine
  // Whether B is set does not matter, because an unset name expands to nothing instead of failing.
  EXPECT_NE(Expand(fifty.c_str()), "<NULL>");
}

TEST_F(UtilTest, GetHomeDirectory) {
  ScopedEnv home("HOME", "/somewhere");
  // An empty user name selects the current user, whose directory comes from $HOME. The caller
  // frees the result.
  char *h = Util_GetHomeDirectory("");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h, "/somewhere");
  free(h);
}

// The size counts the terminating null, so ten characters need 11 bytes and a size of 10 must
// panic. The buffer itself has 32 bytes, so it is the size passed in that is checked.
TEST(UtilDeathTest, BoundedWritesPanicOnOverflow) {
  const char *ten = "0123456789";
  char buf[32];
  Util_SafeStrcpy(buf, ten, 11);
  EXPECT_STREQ(buf, ten);
  // The return value counts the characters without the terminating null.
  EXPECT_EQ(Util_SafeSnprintf(buf, 11, "%s", ten), 10);
  EXPECT_STREQ(buf, ten);
  strcpy(buf, "01234");
  // The size is that of the whole buffer, not the space left: 5 + 5 characters and the null make
  // 11.
  Util_SafeStrcat(buf, "56789", 11);
  EXPECT_STREQ(buf, ten);

  const char *kOverflow = "SLAVE PANIC: .*F\\(586\\):[0-9]+ buf ovflow 0x[0-9a-f]+";
  // The statement runs in a child process, so the parent's buf keeps its contents.
  EXPECT_EXIT(Util_SafeStrcpy(buf, ten, 10), testing::ExitedWithCode(1), kOverflow);
  EXPECT_EXIT(Util_SafeSnprintf(buf, 10, "%s", ten), testing::ExitedWithCode(1), kOverflow);
  EXPECT_EXIT(
      {
        strcpy(buf, "01234");
        Util_SafeStrcat(buf, "56789", 10);
      },
      testing::ExitedWithCode(1), kOverflow);
}

// Everything but ASCII letters and digits is written as "%" and two lowercase hex digits, even
// "-._~". The size rule can be traced with "abcdef" and 6: "a" leaves 5 bytes, "b" leaves 4, and
// there it stops with "ab". An escape is never cut in half.
TEST(UtilTest2, EscapeURL) {
  struct Case {
    const char *in;
    size_t size;
    const char *out;
  } cases[] = {
      {"a b/\xc3\xa9", 64, "a%20b%2f%c3%a9"},
      {"-._~", 64, "%2d%2e%5f%7e"},
      {"AZaz09", 64, "AZaz09"},
      {"abcdef", 6, "ab"},    // stops once no more than 4 bytes remain
      {"/abc", 8, "%2fa"},
      {"abc", 4, ""},
      {"", 8, ""},
  };
  for (const Case &c : cases) {
    char out[64];
    // Filled with a visible character so that a missing terminator shows up as a wrong result.
    memset(out, 'X', sizeof out);
    Util_EscapeURL(c.in, out, c.size);
    EXPECT_STREQ(out, c.out) << c.in << " size " << c.size;
  }
}

TEST(UtilTest2, CRC32) {
  struct Case {
    const char *in;
    uint32_t crc;
  } cases[] = {
      {"", 0},
      {"abc", 0x352441C2},
      {"123456789", 0xCBF43926},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
  };
  for (const Case &c : cases) EXPECT_EQ(Util_CRC32(c.in, strlen(c.in)), c.crc) << c.in;
  // A running value continued piece by piece gives the same result as one call.
  const char *text = "123456789";
  // The update function works on the raw running value. The caller starts it at all ones and
  // inverts it at the end, which Util_CRC32 does by itself.
  uint32_t crc = Util_UpdateCRC32(0xFFFFFFFFu, text, 4);
  crc = Util_UpdateCRC32(crc, text + 4, 5);
  EXPECT_EQ(crc ^ 0xFFFFFFFFu, 0xCBF43926u);
}

// For the first row, 10 bytes hold 9 characters: three dots and the last six of the input. A
// string of length size - 4 or more gets the dots even if it would fit, as "abcdef" does. Very
// small sizes cut the dots themselves: size 2 leaves one dot and the null.
TEST(UtilTest2, EllipsisTail) {
  struct Case {
    const char *in;
    size_t size;
    const char *out;
  } cases[] = {
      {"abcdefghijklmnopqrst", 10, "...opqrst"},
      {"abcde", 10, "abcde"},
      {"abcdef", 10, "...abcdef"},  // length size - 4 no longer counts as short
      {"abcdef", 4, "..."},
      {"abcdef", 2, "."},
  };
  for (const Case &c : cases) {
    char out[32];
    Util_EllipsisTail(out, c.in, c.size);
    EXPECT_STREQ(out, c.out) << c.in << " size " << c.size;
    EXPECT_LT(strlen(out), c.size);
  }
}

// The keyword and its closing "$" disappear and the text between them loses its outer spaces, so
// "x $Name:  y  $ z" gives "x y z". Other "$" signs stay, and without a closing "$" the string is
// copied unchanged.
TEST(UtilTest2, ParseNameKeyword) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"$Name: build-896 $", "build-896"},
      {"x $Name:  y  $ z", "x y z"},
      {"cost $5 $Name:$", "cost $5 "},
      {"$Name: unterminated", "$Name: unterminated"},
      {"no keyword", "no keyword"},
  };
  for (const Case &c : cases) {
    char out[64];
    Util_ParseNameKeyword(c.in, out);
    EXPECT_STREQ(out, c.out) << c.in;
  }
}

TEST(UtilDeathTest, XorHashes) {
  const unsigned char bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Bytes are read as little-endian words, so 1, 2, 3, 4 form 0x04030201.
  EXPECT_EQ(Util_XorWords(bytes, 8), 0x04030201u ^ 0x08070605u);
  struct Case {
    size_t length;
    uint32_t hash;
  } tails[] = {
      {1, 0x01000000},
      {2, 0x02010000},
      {3, 0x01030200},
      {5, 0x04030201 ^ 0x05000000},
  };
  // The leftover bytes after the whole words have a layout of their own: a single byte lands in
  // the top of the word, while the bytes 1, 2, 3 give 0x01030200. Code that changes this layout
  // changes the hash of every input with such a tail.
  for (const Case &c : tails) {
    UtilHashPiece piece = {bytes, c.length};
    EXPECT_EQ(Util_XorHashPieces(&piece, 1), c.hash) << c.length;
  }
  UtilHashPiece two[] = {{bytes, 4}, {bytes + 4, 1}};
  // Cutting the input at a word boundary gives the same hash as the single five-byte piece above.
  EXPECT_EQ(Util_XorHashPieces(two, 2), 0x04030201u ^ 0x05000000u);
  // Three bytes are not a whole word; XorWords panics where XorHashPieces would handle the tail.
  EXPECT_EXIT(Util_XorWords(bytes, 3), testing::ExitedWithCode(1), "NOT_IMPLEMENTED F\\(586\\):[0-9]+");
}

TEST(UtilTest2, TimevalDiffAndAsprintf) {
  struct timeval a = {2, 5}, b = {1, 10};
  // First minus second: one second is 1000000, and 5 - 10 takes away 5. Swapping the arguments
  // only changes the sign.
  EXPECT_EQ(Util_TimevalDiffUS(&a, &b), 999995);
  EXPECT_EQ(Util_TimevalDiffUS(&b, &a), -999995);
  size_t len = 0;
  char *s = Util_Asprintf(&len, "%s-%d", "x", 42);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "x-42");
  // The reported length leaves out the terminating null.
  EXPECT_EQ(len, 4u);
  free(s);
}

// Swapping the next links of two nodes joins their rings if they are in different ones and splits
// the ring if they share one. A fresh node is a ring of its own.
TEST(UtilTest2, RingSwapJoinsAndSplits) {
  UtilRingNode a, b, c;
  Util_RingInit(&a);
  Util_RingInit(&b);
  Util_RingInit(&c);
  Util_RingSwapNext(&a, &b);  // a <-> b
  Util_RingSwapNext(&b, &c);  // a -> b -> c -> a
  EXPECT_EQ(a.next, &b);
  EXPECT_EQ(b.next, &c);
  EXPECT_EQ(c.next, &a);
  EXPECT_EQ(a.prev, &c);
  EXPECT_EQ(c.prev, &b);
  EXPECT_EQ(b.prev, &a);
  // Before the swap a.next is b and c.next is a. Afterwards a points to itself and c points to b,
  // with the prev links adjusted to match.
  Util_RingSwapNext(&a, &c);  // splits into {a} and c -> b -> c
  EXPECT_EQ(a.next, &a);
  EXPECT_EQ(a.prev, &a);
  EXPECT_EQ(c.next, &b);
  EXPECT_EQ(b.next, &c);
  EXPECT_EQ(b.prev, &c);
  Util_RingSwapPrev(&a, &b);  // joins again through the predecessors
  // Each neighbour must point back to the node, which catches a swap that updates only one
  // direction.
  for (UtilRingNode *n : {&a, &b, &c}) {
    EXPECT_EQ(n->next->prev, n);
    EXPECT_EQ(n->prev->next, n);
  }
  EXPECT_EQ(a.next->next->next, &a);
}

TEST_F(UtilTest, MakeSureDirExists) {
  std::string fresh = dir_ + "/fresh";
  EXPECT_TRUE(Util_MakeSureDirExists(fresh.c_str(), 0700));
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(Util_MakeSureDirExists(fresh.c_str(), 0700));  // already there
  EXPECT_FALSE(Msg_Present());

  std::string file = dir_ + "/file";
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // check below.
  std::ofstream(file) << "x";
  EXPECT_FALSE(Util_MakeSureDirExists(file.c_str(), 0700));
  EXPECT_STREQ(Msg_GetMessages(), ("The path \"" + file + "\" exists, but it is not a directory.\n").c_str());
  Msg_Reset(false);

  std::string deep = dir_ + "/missing/deeper";  // only the last component is made
  EXPECT_FALSE(Util_MakeSureDirExists(deep.c_str(), 0700));
  // Only the start of the message is compared, because the system's error text follows it.
  EXPECT_NE(strstr(Msg_GetMessages(), ("Cannot create directory \"" + deep + "\": ").c_str()), nullptr);
}

TEST_F(UtilTest, MakeSureDirExistsNeedsAccess) {
  std::string locked = dir_ + "/locked";
  // Mode 0500 lets the owner read and enter the directory but not write to it.
  ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
  if (geteuid() != 0) {
    EXPECT_FALSE(Util_MakeSureDirExists(locked.c_str(), 0700));
    EXPECT_NE(strstr(Msg_GetMessages(), "is not accessible"), nullptr);
    return;
  }
  // Root may write anywhere: ask as nobody, in a child.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // The message is left in the child's memory, so the lambda has to check it there; the parent
  // would not see it.
  EXPECT_EQ(AsNobody([&] {
              return !Util_MakeSureDirExists(locked.c_str(), 0700) && strstr(Msg_GetMessages(), "is not accessible");
            }),
            0);
}

TEST_F(UtilTest, OpenSelfAndBacktrace) {
  uid_t euid = geteuid();
  int fd = Util_OpenSelf();
  ASSERT_GE(fd, 0);
  // The effective user id has to be the same as before the call.
  EXPECT_EQ(geteuid(), euid);  // root rights, if taken, are given back
  char magic[4];
  ASSERT_EQ(read(fd, magic, 4), 4);
  // The literal is split because "E" is a hex digit and would otherwise be read as part of the
  // \x7f escape.
  EXPECT_EQ(memcmp(magic, "\x7f" "ELF", 4), 0);
  close(fd);
  Util_Backtrace(7);
  // A number of 0 gives the plain heading without a bugNr.
  Util_Backtrace(0);
  std::string log = ReadFile(logPath_);
  EXPECT_NE(log.find("Backtrace for bugNr=7\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Backtrace:\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Backtrace[0] 0x"), std::string::npos) << log;
}

}  // namespace

namespace {

TEST(UtilDeathTest, ExitPointsEndWithTheStatus) {
  // The orderly exit runs the process's exit handlers; the immediate one does not.
  EXPECT_EXIT(
      {
        atexit([] { fprintf(stderr, "exit handlers ran\n"); });
        Util_Exit(3);
      },
      testing::ExitedWithCode(3), "exit handlers ran");
  // If the handler ran, it would end the process with 9, so a status of 4 proves that it was
  // skipped.
  EXPECT_EXIT(
      {
        atexit([] { _exit(9); });
        Util_ExitProcess(4);
      },
      testing::ExitedWithCode(4), "");
}

}  // namespace
