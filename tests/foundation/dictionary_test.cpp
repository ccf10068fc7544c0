// The dictionary and the configuration-file format: parsing, conversions, the
// line-keeping writer, merging and the flat form.
#include "foundation/dictionary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/msg.h"

namespace {

// One message that was shown at once through the post hooks. The strings are copied, so a test can
// look at them after the call that posted them has returned.
struct Posted {
  MsgType type;
  std::string id;
  std::string text;
};
// The hooks are plain functions without a data pointer, so what they see goes into globals. SetUp
// empties this list, and tests that loop over cases clear it again for each one.
std::vector<Posted> posted;

int RecordPost(MsgType type, const char *id, const char *text) {
  posted.push_back({type, id ? id : "", text ? text : ""});
  return 0;
}

// Counts over the whole run of the program: SetUp does not set it back, nor the count of hints
// below.
int questions;
// The answer is the index of the chosen button; 0 is the first one, which the exec-line test
// relies on as Yes.
int AnswerYes(const char *const *, const char *) {
  questions++;
  return 0;
}
int hints;
int RecordHint(const char *, int, bool *) {
  hints++;
  return 0;
}

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison and not as an error here.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Errors reach the tests by two ways. Those shown at once pass through the hooks into posted;
// those appended for the caller to show wait in the message buffer, where Pending reads them.
// Tests check both, since the way an error takes is part of the behaviour.
class DictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be an array of our own and
    // not a string literal.
    char tmpl[] = "/tmp/dict_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    MsgHookTable hooks;
    Msg_GetHooks(&saved);
    // Starting from the saved table keeps the hooks that are not replaced below as they were.
    hooks = saved;
    hooks.post = RecordPost;
    hooks.postLocal = RecordPost;
    hooks.question = hooks.questionLocal = AnswerYes;
    hooks.hint = hooks.hintLocal = RecordHint;
    Msg_SetHooks(&hooks);
    posted.clear();
    Msg_Reset(false);
    dict = Dictionary_Create();
  }
  void TearDown() override {
    Dictionary_Free(dict);
    // The hook table is shared by the whole process, so the old one goes back before another test
    // runs.
    Msg_SetHooks(&saved);
    Msg_Reset(false);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string Path(const std::string &name) { return dir + "/" + name; }
  // Loads text from a file of that name; returns the load's result.
  bool LoadText(const std::string &text, const std::string &name = "test.cfg") {
    // A load replaces what the dictionary held, so a test may call this repeatedly on the same
    // dictionary and see just the entries of the last text.
    WriteFile(Path(name), text);
    return Dictionary_Load(dict, Path(name).c_str(), DICT_SOURCE_FILE);
  }
  // Reading does not clear the buffer; a test that expects a fresh message calls Msg_Reset first.
  std::string Pending() { return Msg_GetMessages(); }
  std::string AllPosted() {
    std::string all;
    for (auto &p : posted) all += p.text + "|";
    return all;
  }

  std::string dir;
  Dictionary *dict = nullptr;
  MsgHookTable saved{};
};

// The dictionary keeps the lines of the file beside the entries, and writing goes through those
// lines. One that belongs to a changed entry is made anew; the others come out letter for letter.
TEST_F(DictionaryTest, WriteBackKeepsCommentsRewritesChangedAndAppendsNew) {
  const std::string original =
      "# A configuration\n"
      "\n"
      "alpha = \"one\"   # trailing comment\n"
      "   # indented comment\n"
      "beta = 2\n"
      "gamma=yes\n";
  ASSERT_TRUE(LoadText(original));
  EXPECT_EQ(Dictionary_GetLong(dict, 0, "BETA"), 2);  // names are case-insensitive
  ASSERT_TRUE(Dictionary_SetLong(dict, 7, "beta"));
  ASSERT_TRUE(Dictionary_SetString(dict, "new value", "delta.%d", 1));
  // Reading a key creates a default that is never written.
  EXPECT_TRUE(Dictionary_GetBool(dict, true, "unseen"));

  // Only beta has changed. The spacing of gamma=yes and the comment behind alpha survive, and one
  // blank line parts the old text from the first new entry. The entry unseen is missing because a
  // default is no setting.
  const std::string expected =
      "# A configuration\n"
      "\n"
      "alpha = \"one\"   # trailing comment\n"
      "   # indented comment\n"
      "beta = 7\n"
      "gamma=yes\n"
      "\n"
      "delta.1 = \"new value\"\n";
  std::string out = Path("out.cfg");
  ASSERT_TRUE(Dictionary_Write(dict, out.c_str(), false, nullptr));
  EXPECT_EQ(ReadFile(out), expected);
  // The second write gives the same text, so writing must not leave the appended entries or the
  // blank line behind to be added twice.
  ASSERT_TRUE(Dictionary_Write(dict, out.c_str(), false, nullptr));
  EXPECT_EQ(ReadFile(out), expected);

  // An unchanged set still rewrites its line in the canonical form.
  ASSERT_TRUE(Dictionary_SetBool(dict, true, "gamma"));
  ASSERT_TRUE(Dictionary_Write(dict, out.c_str(), false, nullptr));
  EXPECT_NE(ReadFile(out).find("gamma = TRUE\n"), std::string::npos);
  EXPECT_EQ(Pending(), "");
}

TEST_F(DictionaryTest, NewEntriesAfterABlankLastLineGetNoSecondBlank) {
  ASSERT_TRUE(LoadText("a = 1\n\n"));
  ASSERT_TRUE(Dictionary_SetBool(dict, false, "b"));
  std::string out = Path("out.cfg");
  ASSERT_TRUE(Dictionary_Write(dict, out.c_str(), false, nullptr));
  EXPECT_EQ(ReadFile(out), "a = 1\n\nb = FALSE\n");

  // With no loaded lines there is nothing to part the new entry from, so the output starts with it
  // and not with a blank line.
  Dictionary *fresh = Dictionary_Create();
  ASSERT_TRUE(Dictionary_SetLong(fresh, 5, "x"));
  ASSERT_TRUE(Dictionary_Write(fresh, out.c_str(), false, nullptr));
  EXPECT_EQ(ReadFile(out), "x = 5\n");
  Dictionary_Free(fresh);
}

// Names match without regard to case, so A on the second line is the a of the first. The load
// answers false, yet the first value stays usable, and the writer returns both lines so that
// nothing the user wrote is lost. The message spells the name as the second line does.
TEST_F(DictionaryTest, DuplicateKeyKeepsFirstValueAndBothLines) {
  const std::string text = "a = 1\nA = 2\n";
  EXPECT_FALSE(LoadText(text));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].type, MSG_ERROR);
  EXPECT_EQ(posted[0].id, "msg.dictionary.errorfileline");
  EXPECT_NE(posted[0].text.find("Line: 2\nVariable `A' is already defined"), std::string::npos) << posted[0].text;
  EXPECT_EQ(Dictionary_GetLong(dict, 0, "a"), 1);
  std::string out = Path("out.cfg");
  ASSERT_TRUE(Dictionary_Write(dict, out.c_str(), false, nullptr));
  EXPECT_EQ(ReadFile(out), text);
}

struct ValueCase {
  // The text of the whole file, with a as the name under test.
  const char *line;
  const char *value;  // NULL: no entry
  bool loads;
  const char *posted;   // substring of what was shown at once, or ""
  const char *pending;  // substring of the appended text, or ""
};

TEST_F(DictionaryTest, QuotesHashesAndSyntaxErrors) {
  // A hash inside quotes belongs to the value, outside them it starts a comment, and a quote of
  // the other kind is plain text. A string without its closing quote still makes an entry, but the
  // load answers false, and the last character is dropped in place of the quote: 'abc gives ab,
  // and "x#y gives x#.
  const ValueCase cases[] = {
      {"a = \"a#b\" # comment\n", "a#b", true, "", ""},
      {"a = a # comment\n", "a", true, "", ""},
      {"a=1\n", "1", true, "", ""},
      {"a = \"it's\" # c\n", "it's", true, "", ""},
      {"a = 'x\"y' #c\n", "x\"y", true, "", ""},
      {"a = \"\"\n", "", true, "", ""},
      {"a = \"  padded  \"   \n", "  padded  ", true, "", ""},
      {"a = 'abc\n", "ab", false, "Invalid string", ""},
      {"a = \"x#y\n", "x#", false, "Invalid string", ""},
      {"a =\n", nullptr, false, "", "Missing right-hand side of assignment"},
      {"a = # only a comment\n", nullptr, false, "", "Missing right-hand side of assignment"},
      {"a == 1\n", nullptr, false, "", "Values may not begin with '='"},
      {"a 1\n", nullptr, false, "", "Malformed assignment"},
      {"'a = 1\n", nullptr, false, "Missing closing quote", "Malformed assignment"},
      {"include\n", nullptr, false, "", "No file specified for include"},
      {"include = x\n", nullptr, false, "", "Syntax error in include"},
      {"include \"f\" x\n", nullptr, false, "", "Syntax error in include"},
  };
  for (const ValueCase &c : cases) {
    SCOPED_TRACE(c.line);
    posted.clear();
    Msg_Reset(false);
    EXPECT_EQ(LoadText(c.line), c.loads);
    // Null here means that the failed load made no entry and also that it had cleared the
    // dictionary before: the cases above left an a behind.
    const char *v = Dictionary_GetAsString(dict, "a");
    if (c.value) {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(std::string(v), c.value);
    } else {
      EXPECT_EQ(v, nullptr);
    }
    if (*c.posted) {
      EXPECT_NE(AllPosted().find(c.posted), std::string::npos) << AllPosted();
    } else {
      EXPECT_EQ(AllPosted(), "");
    }
    if (*c.pending) {
      EXPECT_NE(Pending().find(c.pending), std::string::npos) << Pending();
      EXPECT_NE(Pending().find("File: " + Path("test.cfg") + "   Line: 1\n"), std::string::npos) << Pending();
    } else {
      EXPECT_EQ(Pending(), "");
    }
  }
}

TEST_F(DictionaryTest, AppendedErrorStopsTheLoadButKeepsWhatCameBefore) {
  EXPECT_FALSE(LoadText("a = 1\ninclude\nb = 2\n"));
  EXPECT_TRUE(Dictionary_IsDefined(dict, "a"));
  EXPECT_FALSE(Dictionary_IsDefined(dict, "b"));
  EXPECT_NE(Pending().find("Line: 2\nNo file specified for include"), std::string::npos) << Pending();
}

// Whether the path can be read is settled before the old entries are dropped. That is why a stays
// defined after a missing file and after a directory, while a file with a syntax error does clear
// them.
TEST_F(DictionaryTest, MissingFileAndDirectoryLeaveTheDictionaryAlone) {
  ASSERT_TRUE(LoadText("a = 1\n"));
  EXPECT_FALSE(Dictionary_Load(dict, Path("absent.cfg").c_str(), DICT_SOURCE_FILE));
  EXPECT_NE(Pending().find(Path("absent.cfg") + ": No such file or directory."), std::string::npos) << Pending();
  Msg_Reset(false);
  EXPECT_FALSE(Dictionary_Load(dict, dir.c_str(), DICT_SOURCE_FILE));
  EXPECT_NE(Pending().find(dir + " is a directory."), std::string::npos) << Pending();
  EXPECT_TRUE(Dictionary_IsDefined(dict, "a"));
  // A NULL path clears.
  EXPECT_TRUE(Dictionary_Load(dict, nullptr, DICT_SOURCE_FILE));
  EXPECT_FALSE(Dictionary_IsDefined(dict, "a"));
}

TEST_F(DictionaryTest, IncludesAddEntriesButNoLinesAndStopAtDepth31) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);  // include paths are relative to the working directory
  WriteFile("inner.cfg", "inner = 5\n");
  WriteFile("top.cfg", "# top\ninclude \"inner.cfg\"\nouter = 1\n");
  EXPECT_TRUE(Dictionary_Load(dict, "top.cfg", DICT_SOURCE_FILE));
  EXPECT_EQ(Dictionary_GetLong(dict, 0, "inner"), 5);
  EXPECT_EQ(Dictionary_GetLong(dict, 0, "outer"), 1);
  ASSERT_TRUE(Dictionary_Write(dict, "out.cfg", false, nullptr));
  // The line include "inner.cfg" is written back as it was. The entry inner is not written as
  // well, which would copy it from the included file into this one.
  EXPECT_EQ(ReadFile(Path("out.cfg")), "# top\ninclude \"inner.cfg\"\nouter = 1\n");

  // A chain: c0 includes c1 ... includes cN. The file read at depth 31 is refused.
  auto chain = [&](int files) {
    for (int i = 0; i < files; i++) {
      // The key stands ahead of the include line, so a file whose include is refused has already
      // given its own key. This is how the test sees which file was the last one read.
      std::string body = "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
      if (i + 1 < files) body += "include c" + std::to_string(i + 1) + ".cfg\n";
      WriteFile("c" + std::to_string(i) + ".cfg", body);
    }
  };
  // Files c0 to c30 are read at depths 0 to 30, the deepest that is allowed, and k30 = 30 proves
  // that the last one was read.
  chain(31);  // depths 0..30
  Msg_Reset(false);
  EXPECT_TRUE(Dictionary_Load(dict, "c0.cfg", DICT_SOURCE_FILE));
  EXPECT_EQ(Dictionary_GetLong(dict, -1, "k30"), 30);
  EXPECT_EQ(Pending(), "");

  // One file more puts c31 at depth 31. Its include fails, so k31 is missing, while k30 stands
  // above the include line in c30 and remains.
  chain(32);  // depth 31 reached
  EXPECT_FALSE(Dictionary_Load(dict, "c0.cfg", DICT_SOURCE_FILE));
  EXPECT_NE(Pending().find("Too many include levels"), std::string::npos) << Pending();
  EXPECT_FALSE(Dictionary_IsDefined(dict, "k31"));
  EXPECT_TRUE(Dictionary_IsDefined(dict, "k30"));

  Msg_Reset(false);
  WriteFile("bad.cfg", "include missing.cfg\nafter = 1\n");
  EXPECT_FALSE(Dictionary_Load(dict, "bad.cfg", DICT_SOURCE_FILE));
  EXPECT_NE(Pending().find("Cannot open dict include file missing.cfg"), std::string::npos) << Pending();
  // The working directory belongs to the process, and TearDown removes this one, so later tests
  // need the old one back.
  ASSERT_EQ(chdir(cwd), 0);
}

// Whoever wrote the file chose what it includes: a FIFO is an error at once, never a
// wait for a writer.
TEST_F(DictionaryTest, IncludeOfAFifoIsAnErrorNotAWait) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  WriteFile(Path("top.cfg"), "before = 1\ninclude \"" + Path("fifo") + "\"\n");
  // The load runs in a child process. If it waits, the alarm kills the child by a signal, which is
  // not an exit with code 0 and fails the test without hanging the rest. What the child loads into
  // dict is not seen by the parent.
  EXPECT_EXIT(
      {
        alarm(5);  // the fault is a wait without end; the alarm ends it
        bool loaded = Dictionary_Load(dict, Path("top.cfg").c_str(), DICT_SOURCE_FILE);
        bool said = Pending().find("Cannot open dict include file") != std::string::npos;
        _exit(!loaded && said && Dictionary_IsDefined(dict, "before") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A load reads at most DICTIONARY_MAX_LOAD_BYTES, its includes counted in: a file at
// the cap loads, one byte more is refused before anything is read, and includes that
// bring a load past the cap stop it there.
TEST_F(DictionaryTest, ALoadReadsNoMoreThanItsCap) {
  // Comment lines of 64 bytes: the cap is a whole number of them.
  const std::string line = "#" + std::string(62, 'x') + "\n";
  // One hash, 62 letters and the line break make 64 bytes, and 4194304 / 64 = 65536 lines. Without
  // this the loop below would run past the cap instead of ending on it.
  ASSERT_EQ(DICTIONARY_MAX_LOAD_BYTES % line.size(), 0u);
  std::string atCap;
  while (atCap.size() < DICTIONARY_MAX_LOAD_BYTES) atCap += line;
  // 2097152 bytes, again whole lines. Included twice it fills the cap by itself, so the few bytes
  // of the file around it bring the total over.
  std::string half(atCap, 0, DICTIONARY_MAX_LOAD_BYTES / 2);
  WriteFile(Path("half.cfg"), half);
  const struct {
    const char *what;
    std::string text;
    bool loads;
    const char *message;
  } cases[] = {
      {"a file of the cap", atCap, true, ""},
      {"a byte more", atCap + "\n", false, "is larger than 4194304 bytes."},
      {"two halves and a line", "a = 1\ninclude \"" + Path("half.cfg") + "\"\ninclude \"" +
                                    Path("half.cfg") + "\"\nb = 2\n",
       false, "More than 4194304 bytes to read"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Msg_Reset(false);
    EXPECT_EQ(LoadText(c.text), c.loads) << Pending();
    // The two refusals differ: a single file is judged by its own size, while the includes fail on
    // the running total of the load.
    EXPECT_NE(Pending().find(c.message), std::string::npos) << Pending();
    EXPECT_FALSE(Dictionary_IsDefined(dict, "b"));
  }
  // The loop has ended on the case with the includes, so the dictionary still holds what that load
  // read.
  EXPECT_TRUE(Dictionary_IsDefined(dict, "a"));  // what came before the cap stays
}

// The accepted range runs from -2147483648 to 4294967295, the signed and unsigned 32-bit values
// together. Those above 2147483647 keep their bits, so 4294967295 reads as -1. Prefixes choose the
// base: 0x10 is 16 and 010 is 8.
TEST_F(DictionaryTest, NumbersAreThirtyTwoBit) {
  struct LongCase {
    const char *text;
    int32_t value;
    const char *error;  // "" when none
  };
  const LongCase cases[] = {
      {"0x10", 16, ""},
      {"010", 8, ""},
      {"-12", -12, ""},
      {"2147483647", INT32_MAX, ""},
      {"-2147483648", INT32_MIN, ""},
      {"4294967295", -1, ""},  // the bits of the unsigned value
      {"2147483648", INT32_MIN, ""},
      {"4294967296", 0, "is too large"},
      {"99999999999", 0, "is too large"},
      {"-2147483649", 0, "is too large"},
      {"99999999999999999999999", 0, "is too large"},
      {"12abc", 12, "is not a valid integer value"},
  };
  for (const LongCase &c : cases) {
    SCOPED_TRACE(c.text);
    posted.clear();
    // The load succeeds even for text that is no number, because an entry stays plain text until a
    // getter asks for a type. Conversion errors therefore come from the read below.
    ASSERT_TRUE(LoadText(std::string("n = ") + c.text + "\n"));
    // The fallback 77 is for a missing entry and is not returned for a bad one: a value that is
    // too large gives 0, and 12abc gives the 12 that could be read.
    EXPECT_EQ(Dictionary_GetLong(dict, 77, "n"), c.value);
    if (*c.error) {
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_EQ(posted[0].id, "msg.dictionary.error");
      EXPECT_NE(posted[0].text.find(std::string("Value `") + c.text + "' for variable `n'"), std::string::npos);
      EXPECT_NE(posted[0].text.find(c.error), std::string::npos) << posted[0].text;
    } else {
      EXPECT_TRUE(posted.empty()) << AllPosted();
    }
  }
}

// Words match whole and without regard to case. A number is no substitute: 1 is true, but 01 is an
// error and gives false. A bad tri-state gives 0, and a bad double keeps the part that could be
// read, 1.5 for 1.5x.
TEST_F(DictionaryTest, BoolTriStateAndDoubleWords) {
  struct Case {
    const char *text;
    DictionaryType type;
    double value;  // bools and tri-states as numbers
    bool invalid;
  };
  const Case cases[] = {
      {"yes", DICT_BOOL, 1, false},   {"ON", DICT_BOOL, 1, false},     {"T", DICT_BOOL, 1, false},
      {"1", DICT_BOOL, 1, false},     {"", DICT_BOOL, 1, false},       {"Off", DICT_BOOL, 0, false},
      {"n", DICT_BOOL, 0, false},     {"0", DICT_BOOL, 0, false},      {"maybe", DICT_BOOL, 0, true},
      {"01", DICT_BOOL, 0, true},     {"auto", DICT_TRISTATE, -1, false}, {"DontCare", DICT_TRISTATE, -1, false},
      {"default", DICT_TRISTATE, -1, false}, {"true", DICT_TRISTATE, 1, false}, {"x", DICT_TRISTATE, 0, true},
      {"1.5", DICT_DOUBLE, 1.5, false}, {"-2e3", DICT_DOUBLE, -2000, false}, {"1.5x", DICT_DOUBLE, 1.5, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    posted.clear();
    ASSERT_TRUE(LoadText(std::string("v = \"") + c.text + "\"\n"));
    DictionaryValue *v = Dictionary_Get(dict, Dictionary_LongValue(0), c.type, "v");
    // The value must be taken from the member that fits the type asked for; a tri-state is held in
    // longValue as -1, 0 or 1.
    double got = c.type == DICT_BOOL ? v->boolValue : c.type == DICT_DOUBLE ? v->doubleValue : v->longValue;
    EXPECT_EQ(got, c.value);
    EXPECT_EQ(posted.size(), c.invalid ? 1u : 0u) << AllPosted();
  }
}

// The file form is checked letter for letter, then read into a second dictionary. That one starts
// without types, so each getter has to convert from the text.
TEST_F(DictionaryTest, WrittenValuesReadBackToTheSameTypedValues) {
  ASSERT_TRUE(Dictionary_SetString(dict, "with 'quote' and \"double\"", "s1"));
  ASSERT_TRUE(Dictionary_SetString(dict, "hash # without quote", "s2"));
  ASSERT_TRUE(Dictionary_SetString(dict, nullptr, "s3"));
  ASSERT_TRUE(Dictionary_SetBool(dict, true, "b1"));
  ASSERT_TRUE(Dictionary_SetBool(dict, false, "b2"));
  ASSERT_TRUE(Dictionary_SetLong(dict, -42, "l1"));
  ASSERT_TRUE(Dictionary_SetDouble(dict, 2.5, "d1"));
  // The names are the value plus one, so t0 holds -1, t1 holds 0 and t2 holds 1.
  for (int32_t t : {-1, 0, 1}) {
    ASSERT_TRUE(Dictionary_Set(dict, Dictionary_LongValue(t), DICT_TRISTATE, ("t" + std::to_string(t + 1)).c_str()));
  }
  std::string out = Path("out.cfg");
  ASSERT_TRUE(Dictionary_Write(dict, out.c_str(), false, nullptr));
  // The format has no escapes. Inner quotes are written bare, and the reader must still take the
  // outer one as the end of the string. A null string is written as an empty one.
  EXPECT_EQ(ReadFile(out),
            "s1 = \"with 'quote' and \"double\"\"\n"
            "s2 = \"hash # without quote\"\n"
            "s3 = \"\"\n"
            "b1 = TRUE\n"
            "b2 = FALSE\n"
            "l1 = -42\n"
            "d1 = 2.5\n"
            "t0 = DEFAULT\n"
            "t1 = FALSE\n"
            "t2 = TRUE\n");

  Dictionary *back = Dictionary_Create();
  ASSERT_TRUE(Dictionary_Load(back, out.c_str(), DICT_SOURCE_FILE));
  char *s1 = Dictionary_GetString(back, nullptr, "s1");
  char *s2 = Dictionary_GetString(back, nullptr, "s2");
  EXPECT_STREQ(s1, "with 'quote' and \"double\"");
  EXPECT_STREQ(s2, "hash # without quote");
  // Dictionary_GetString hands out a copy that the caller has to free, unlike
  // Dictionary_GetAsString, whose result the tests do not free.
  free(s1);
  free(s2);
  EXPECT_TRUE(Dictionary_GetBool(back, false, "b1"));
  EXPECT_FALSE(Dictionary_GetBool(back, true, "b2"));
  EXPECT_EQ(Dictionary_GetLong(back, 0, "l1"), -42);
  EXPECT_EQ(Dictionary_GetDouble(back, 0, "d1"), 2.5);
  // The fallback 5 is none of the three states, so an entry that was not found could not pass for
  // a right answer.
  EXPECT_EQ(Dictionary_Get(back, Dictionary_LongValue(5), DICT_TRISTATE, "t0")->longValue, -1);
  EXPECT_EQ(Dictionary_Get(back, Dictionary_LongValue(5), DICT_TRISTATE, "t1")->longValue, 0);
  EXPECT_EQ(Dictionary_Get(back, Dictionary_LongValue(5), DICT_TRISTATE, "t2")->longValue, 1);
  EXPECT_TRUE(posted.empty()) << AllPosted();
  Dictionary_Free(back);
}

// Whatever is accepted must read back as itself. A line break would start a new line, and
// "x\ninjected = 1" would even add an entry of its own. The value a" # tail would end at its
// quote, with the rest taken for a comment.
TEST_F(DictionaryTest, ValuesTheFormatCannotHoldAreRefused) {
  ASSERT_TRUE(LoadText("keep = \"safe\"\n"));
  const char *bad[] = {
      "two\nlines",
      "x\ninjected = 1",
      "a\" # tail",
      "'#",
  };
  for (const char *value : bad) {
    SCOPED_TRACE(value);
    Msg_Reset(false);
    EXPECT_FALSE(Dictionary_SetString(dict, value, "keep"));
    EXPECT_NE(Pending().find("cannot be stored in a configuration file"), std::string::npos) << Pending();
    // Setting from a name=value string is a second way in and has to refuse the same values.
    EXPECT_FALSE(Dictionary_SetFromStringMarked(dict, (std::string("fresh=") + value).c_str()));
  }
  // Names that would not read back as themselves are refused as well.
  for (const char *name : {"two words", "a=b", "x#y", "include", ""}) {
    SCOPED_TRACE(name);
    // The name argument is a printf format, so the name under test goes in through %s and not as
    // the format itself.
    EXPECT_FALSE(Dictionary_SetLong(dict, 1, "%s", name));
  }
  char *keep = Dictionary_GetString(dict, nullptr, "keep");
  EXPECT_STREQ(keep, "safe");
  free(keep);
  EXPECT_FALSE(Dictionary_IsDefined(dict, "fresh"));
  std::string out = Path("out.cfg");
  ASSERT_TRUE(Dictionary_Write(dict, out.c_str(), false, nullptr));
  // A refused set leaves neither a changed value nor a changed line.
  EXPECT_EQ(ReadFile(out), "keep = \"safe\"\n");
}

TEST_F(DictionaryTest, OverlongLinesAndValuesGiveErrorsNotSplitsOrCrashes) {
  // The name, the equals sign, two spaces and two quotes take 6 characters, so 2041 letters fill
  // the line to 2047, the longest that is accepted. The line break is not counted.
  std::string fits = "k = \"" + std::string(2047 - 6, 'v') + "\"";
  ASSERT_EQ(fits.size(), 2047u);
  EXPECT_TRUE(LoadText(fits + "\n"));
  EXPECT_EQ(strlen(Dictionary_GetAsString(dict, "k")), 2041u);

  // 2048 characters, whose tail would look like an assignment of its own.
  // A reader that cut it at 2047 would make an entry x of the tail.
  std::string tooLong = "k = " + std::string(2047 - 4, 'v') + "x = 1";
  // The start k = and 2043 letters make exactly 2047, and x = 1 adds five. The part behind the
  // limit is thus a complete assignment.
  ASSERT_EQ(tooLong.size(), 2052u);
  EXPECT_FALSE(LoadText("first = 1\n" + tooLong + "\nafter = 2\n"));
  EXPECT_NE(Pending().find("Line: 2\nLine is longer than 2047 characters"), std::string::npos) << Pending();
  EXPECT_TRUE(Dictionary_IsDefined(dict, "first"));
  EXPECT_FALSE(Dictionary_IsDefined(dict, "k"));
  EXPECT_FALSE(Dictionary_IsDefined(dict, "x"));

  // Endless input without a line break is refused after the limit, not swallowed.
  Msg_Reset(false);
  WriteFile(Path("inc.cfg"), "before = 1\ninclude /dev/zero\n");
  EXPECT_FALSE(Dictionary_Load(dict, Path("inc.cfg").c_str(), DICT_SOURCE_FILE));
  EXPECT_NE(Pending().find("File: /dev/zero   Line: 1\nLine is longer than 2047 characters"), std::string::npos)
      << Pending();
  EXPECT_TRUE(Dictionary_IsDefined(dict, "before"));

  // A conversion error about a value far longer than the error text's buffer.
  posted.clear();
  Msg_Reset(false);
  ASSERT_TRUE(LoadText("b = " + std::string(2000, 'z') + "\n"));
  EXPECT_FALSE(Dictionary_GetBool(dict, true, "b"));
  // The line has 2004 characters and loads. The text fails as a bool, which gives false and not
  // the fallback true, and the message must shorten the value: it begins with it but stays below
  // 200 characters.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].text.rfind("Value `zzz", 0), 0u) << posted[0].text;
  EXPECT_LT(posted[0].text.size(), 200u);
}

// The flat form uses other words than the file: bools are in lower case, a null string is an empty
// value, strings have no quotes, and a tri-state of -1 is default. Entries come in the order in
// which they were made.
TEST_F(DictionaryTest, SerializeGivesNameNulValueNulInOrder) {
  ASSERT_TRUE(LoadText("a = x\n"));
  ASSERT_TRUE(Dictionary_SetBool(dict, true, "b"));
  ASSERT_TRUE(Dictionary_SetLong(dict, -3, "c"));
  ASSERT_TRUE(Dictionary_SetString(dict, nullptr, "d"));
  EXPECT_EQ(Dictionary_GetDouble(dict, 0.25, "e"), 0.25);  // defaults are included
  ASSERT_TRUE(Dictionary_Set(dict, Dictionary_LongValue(-1), DICT_TRISTATE, "f"));
  char *buffer = nullptr;
  size_t size = 0;
  Dictionary_Serialize(dict, &buffer, &size);
  // The literal is split before 0.25 because \0 followed by the digit 0 would be read as one octal
  // escape, which would swallow the first digit of the value.
  static const char kBytes[] = "a\0x\0b\0true\0c\0-3\0d\0\0e\0" "0.25\0f\0default";
  // sizeof counts the NUL that the compiler puts behind the literal; it stands for the one that
  // ends the last value.
  const std::string expected(kBytes, sizeof kBytes);  // with the final NUL
  ASSERT_EQ(size, expected.size());
  EXPECT_EQ(std::string(buffer, size), expected);
  free(buffer);

  Dictionary *empty = Dictionary_Create();
  // The buffer still holds the address that was just freed, so an empty dictionary has to set it
  // to null and not leave it alone.
  Dictionary_Serialize(empty, &buffer, &size);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(buffer, nullptr);
  Dictionary_Free(empty);
}

// Whether an entry of the source can replace one here depends on the type that a getter or setter
// has given it. The entry n is still plain text from the file and takes the long 9, and N finds it
// despite the case. The entry text has been read as a string, so the bool is refused and abc
// stays.
TEST_F(DictionaryTest, MergeConvertsCopiesAndRefusesMismatches) {
  ASSERT_TRUE(LoadText("n = 5\nonlyDst = 1\ntext = abc\n"));
  Dictionary *src = Dictionary_Create();
  ASSERT_TRUE(Dictionary_SetLong(src, 9, "N"));
  ASSERT_TRUE(Dictionary_SetBool(src, true, "text"));  // "abc" is no bool
  ASSERT_TRUE(Dictionary_SetString(src, "new", "onlySrc"));
  Dictionary_GetBool(dict, false, "onlyDst");
  free(Dictionary_GetString(dict, nullptr, "text"));  // now a string: src's bool cannot replace it
  Dictionary_Merge(dict, src);
  EXPECT_STREQ(Dictionary_GetAsString(dict, "text"), "abc");
  EXPECT_EQ(Dictionary_GetLong(dict, 0, "n"), 9);
  EXPECT_TRUE(Dictionary_IsModified(dict));
  EXPECT_STREQ(Dictionary_GetAsString(dict, "onlySrc"), "new");
  EXPECT_FALSE(Dictionary_IsDefault(dict, "onlySrc"));

  // KeepModified: our own change survives, the rest comes from src, nothing is marked.
  Dictionary *file = Dictionary_Create();
  ASSERT_TRUE(Dictionary_SetFromStringMarked(file, "n=200"));
  ASSERT_TRUE(Dictionary_SetFromStringMarked(file, "onlyDst=0"));
  // Clearing the marks of the first merge leaves the set of n below as the only change of our own.
  Dictionary_ClearModified(dict);
  EXPECT_FALSE(Dictionary_IsModified(dict));
  ASSERT_TRUE(Dictionary_SetLong(dict, 100, "n"));
  // The entry n keeps 100 because it is marked as changed. The unmarked onlyDst takes the text 0
  // and is read as the bool false.
  Dictionary_MergeKeepModified(dict, file);
  EXPECT_EQ(Dictionary_GetLong(dict, 0, "n"), 100);
  EXPECT_FALSE(Dictionary_GetBool(dict, true, "onlyDst"));
  // With the mark gone, the same merge now brings in 200, so it was the mark and not the value
  // that protected n.
  Dictionary_ClearModified(dict);
  Dictionary_MergeKeepModified(dict, file);
  EXPECT_EQ(Dictionary_GetLong(dict, 0, "n"), 200);
  EXPECT_FALSE(Dictionary_IsModified(dict));
  Dictionary_Free(file);
  Dictionary_Free(src);
}

TEST_F(DictionaryTest, HeaderIterateAndPrefix) {
  const char *header[] = {"# one\n", "# two\n", nullptr};
  Dictionary_AddHeader(header, dict);  // on an empty dictionary
  Dictionary_AddHeader(header, dict);  // already there: unchanged
  ASSERT_TRUE(Dictionary_SetBool(dict, false, "hint.a"));
  ASSERT_TRUE(Dictionary_SetString(dict, "x", "hint.b"));
  ASSERT_TRUE(Dictionary_SetBool(dict, false, "Hint.c"));
  // Three conditions limit the change. The prefix is compared with regard to case, unlike names in
  // a lookup, so Hint.c stays false; hint.b is a string and not a bool; and hint.a alone is set to
  // true.
  Dictionary_SetAllWithPrefix(dict, "hint.", DICT_BOOL, Dictionary_BoolValue(true));
  // Read after the prefix call, this creates a default entry. It does not show in the written file
  // but counts in the second iteration below.
  EXPECT_TRUE(Dictionary_GetBool(dict, true, "hint.default"));
  std::string out = Path("out.cfg");
  ASSERT_TRUE(Dictionary_Write(dict, out.c_str(), false, nullptr));
  EXPECT_EQ(ReadFile(out), "# one\n# two\n\nhint.a = TRUE\nhint.b = \"x\"\nHint.c = FALSE\n");

  std::vector<std::string> seen;
  // The callback is a plain function pointer, so the lambda captures nothing and gets the vector
  // through the data argument.
  auto collect = [](const char *name, const char *value, void *data) {
    static_cast<std::vector<std::string> *>(data)->push_back(std::string(name) + "=" + value);
  };
  EXPECT_EQ(Dictionary_Iterate(dict, collect, &seen, false), 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"hint.a=true", "hint.b=x", "Hint.c=false"}));
  seen.clear();
  // The flag lets the defaults in: the three set entries and hint.default make 4.
  EXPECT_EQ(Dictionary_Iterate(dict, collect, &seen, true), 4);
  EXPECT_TRUE(Dictionary_IsDefault(dict, "hint.default"));
  // A name without an entry counts as default too, so a caller cannot use this to find out whether
  // an entry exists.
  EXPECT_TRUE(Dictionary_IsDefault(dict, "absent"));
  EXPECT_FALSE(Dictionary_IsDefault(dict, "hint.a"));
}

// The line of the leading key goes below the comments at the top and above the first entry. In the
// second half the new load has dropped version = 7, and the writer still puts out a version line,
// with a value that does not come from the loaded text.
TEST_F(DictionaryTest, LeadingKeyMovesToTheTop) {
  ASSERT_TRUE(LoadText("# c\nother = 1\nversion = 7\n"));
  std::string out = Path("out.cfg");
  ASSERT_TRUE(Dictionary_Write(dict, out.c_str(), false, "version"));
  EXPECT_EQ(ReadFile(out), "# c\nversion = 7\nother = 1\n");
  ASSERT_TRUE(LoadText("# c\nother = 1\n"));
  ASSERT_TRUE(Dictionary_Write(dict, out.c_str(), false, "version"));
  EXPECT_EQ(ReadFile(out), "# c\nversion = 3\nother = 1\n");
}

TEST_F(DictionaryTest, ExecLineIsCheckedRepairedAndMadeExecutable) {
  // The program's own path, as start-up hands it to the host module.
  ASSERT_STREQ(Hostinfo_ProgramName("/opt/halvex/bin/halvex-console"), "/opt/halvex/bin/halvex-console");
  std::string out = Path("run.cfg");
  ASSERT_TRUE(LoadText("a = 1\n"));
  ASSERT_TRUE(Dictionary_Write(dict, out.c_str(), true, nullptr));
  EXPECT_EQ(ReadFile(out), "#!/opt/halvex/bin/halvex-console\na = 1\n");
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // Whoever may read the file may also run it: the read bits shifted by two are the execute bits.
  // A file of mode 0644 becomes 0755, and one of 0600 becomes 0700.
  EXPECT_EQ(st.st_mode & 0111, (st.st_mode & 0444) >> 2);

  // A valid path needs nothing.
  ASSERT_TRUE(LoadText("#!/bin/sh\na = 1\n"));
  // False means that nothing had to be done. The user is not asked either, as the next line
  // checks.
  EXPECT_FALSE(Dictionary_CheckExecLine(dict, "x.cfg", true));
  EXPECT_EQ(questions, 0);

  // A stale path: kept when not interactive, repaired (keeping what followed it) on Yes.
  ASSERT_TRUE(LoadText("#!/nonexistent/halvex-console -q\na = 1\n"));
  EXPECT_FALSE(Dictionary_CheckExecLine(dict, "x.cfg", false));
  EXPECT_FALSE(Dictionary_IsModified(dict));
  // The same line as above, now with leave to ask. True reports the repair, which changes the line
  // in memory and marks the dictionary; the file on disk gets it with the write below.
  EXPECT_TRUE(Dictionary_CheckExecLine(dict, "x.cfg", true));
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(hints, 1);
  EXPECT_TRUE(Dictionary_IsModified(dict));
  ASSERT_TRUE(Dictionary_Write(dict, out.c_str(), true, nullptr));
  EXPECT_EQ(ReadFile(out), "#!/opt/halvex/bin/halvex-console -q\na = 1\n");

  // What follows the path is bounded: the user must repair it.
  ASSERT_TRUE(LoadText("#!/nonexistent/x " + std::string(120, 'o') + "\n"));
  posted.clear();
  // With 120 characters behind the path the line is not rewritten. The answer is true here as
  // well, so a caller cannot tell from it alone that the repair was left to the user; the posted
  // message says so.
  EXPECT_TRUE(Dictionary_CheckExecLine(dict, "x.cfg", true));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].id, "msg.dictionary.usermustpatch");
  EXPECT_NE(posted[0].text.find("File x.cfg contains an invalid path"), std::string::npos);
}

}  // namespace
