// The configuration calls as bytes on the wire: each function against a QEL process
// stand-in that reads and answers the protocol by hand.
#include "ipc/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "foundation/dictionary.h"
#include "foundation/hostinfo.h"
#include "foundation/msg.h"
#include "ipc/catalog.h"
#include "ipc/ipc_fixture.h"
#include "ipc/raw_peer.h"

namespace {

// Our process as the console ("UI"), with the QEL process on a raw peer.
class ConfigWire : public testing::Test {
 protected:
  void SetUp() override {
    env_.Start();
    // The messages are registered but no program is bound, because these tests only send requests
    // and handle none.
    IPCCatalog_RegisterAll();
    peer_ = std::make_unique<RawPeer>([this](const RawMessage &m) { return Answer(m); });
    ASSERT_NE(RawPeerDeclare(*peer_, "QEL", IPC_THREAD_QEL, IPC_ROLE_QEL), nullptr);
    // One test looks at the pending messages, so those left by earlier tests are cleared first.
    Msg_Reset(false);
  }
  void TearDown() override {
    env_.Stop();
    // The peer must be destroyed here. replyMutex_ and replies_ are declared after peer_, so the
    // fixture's destructor would destroy them first while the peer's answer function still refers
    // to them.
    peer_.reset();
    Msg_Reset(false);
  }

  std::optional<std::vector<uint8_t>> Answer(const RawMessage &m) {
    // A getter holds up the test's thread until its answer arrives, so the answer is made on
    // another thread and replies_ is shared under this lock. An id without an entry gets no answer
    // at all.
    std::lock_guard<std::mutex> lock(replyMutex_);
    auto it = replies_.find(m.id);
    if (it == replies_.end()) return std::nullopt;
    return it->second.bytes;
  }
  void ReplyTo(uint16_t id, const RawPayload &reply) {
    std::lock_guard<std::mutex> lock(replyMutex_);
    // A reply stays in force for every later request with this id until it is replaced; it is not
    // used up by one call.
    replies_[id] = reply;
  }

  // The messages the raw peer has seen, waiting (bounded) until there are at least n.
  std::vector<RawMessage> ReceivedAtLeast(size_t n) {
    // On a timeout the shorter list is returned, and it may also hold more than n messages, so
    // callers must check the size before they index it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<RawMessage> got = peer_->Received();
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      got = peer_->Received();
    }
    return got;
  }

  ipctest::Env env_;
  std::unique_ptr<RawPeer> peer_;
  std::mutex replyMutex_;
  std::map<uint16_t, RawPayload> replies_;
};

// One call: the message it must put on the wire, the answer the QEL process gives, and a
// check of what the call returned.
struct WireCase {
  // An empty reply is not the same as none: the set calls wait for an answer that carries no data,
  // while a case without a reply must return without one.
  const char *what;
  uint16_t id;
  RawPayload request;
  std::optional<RawPayload> reply;  // none: asynchronous
  std::function<void()> callAndCheck;
};

TEST_F(ConfigWire, EveryCallSendsItsMessageMaskAndKey) {
  const int32_t minusFive = -5;
  std::vector<WireCase> cases;
  cases.push_back({"GetString, NULL default, formatted key", 480,
                   RawPayload().U32(11).String("ethernet0.present").String(nullptr),
                   RawPayload().String("TRUE"), [] {
                     char *v = Config_GetString(nullptr, "%s.present", "ethernet0");
                     EXPECT_STREQ(v, "TRUE");
                     free(v);
                   }});
  // GetString with a null default sends the same null, so the default cannot tell the two calls
  // apart. Only the mask does: 15 here against 11 there, one more bit (4).
  cases.push_back({"GetStringNoDefault answered NULL", 480,
                   RawPayload().U32(15).String("a.b").String(nullptr), RawPayload().String(nullptr),
                   [] { EXPECT_EQ(Config_GetStringNoDefault("a.b"), nullptr); }});
  cases.push_back({"GetAny", 481, RawPayload().U32(11).String("k3").String("dflt"),
                   RawPayload().String("x"), [] {
                     char *v = Config_GetAny("dflt", "k%d", 3);
                     EXPECT_STREQ(v, "x");
                     free(v);
                   }});
  // This request has mask 0 and ends after the key, with no default following it.
  cases.push_back({"GetAsString", 482, RawPayload().U32(0).String("k"), RawPayload().String("v"),
                   [] {
                     char *v = Config_GetAsString("k");
                     EXPECT_STREQ(v, "v");
                     free(v);
                   }});
  cases.push_back({"GetPathName: default first, no mask", 483,
                   RawPayload().String("/d").String("p.x"), RawPayload().String("/abs"), [] {
                     char *v = Config_GetPathName("/d", "p.%s", "x");
                     EXPECT_STREQ(v, "/abs");
                     free(v);
                   }});
  cases.push_back({"GetLong", 484, RawPayload().U32(11).String("n").U32(7), RawPayload().U32(42),
                   [] { EXPECT_EQ(Config_GetLong(7, "n"), 42); }});
  // Numbers travel as 32-bit words: -5 goes out as 0xfffffffb and must come back as a negative
  // long, not as 4294967291.
  cases.push_back({"GetLongNoDefault", 484, RawPayload().U32(15).String("n").U32(0),
                   RawPayload().U32((uint32_t)minusFive),
                   [] { EXPECT_EQ(Config_GetLongNoDefault("n"), -5); }});
  cases.push_back({"GetTriState", 485, RawPayload().U32(11).String("t").U32(0xffffffffu),
                   RawPayload().U32(1), [] { EXPECT_EQ(Config_GetTriState(-1, "t"), 1); }});
  // The default of a boolean is sent as a 32-bit word, but the answer is a single byte.
  cases.push_back({"GetBool", 486, RawPayload().U32(11).String("b").U32(1), RawPayload().Byte(0),
                   [] { EXPECT_FALSE(Config_GetBool(true, "b")); }});
  cases.push_back({"GetBoolNoDefault", 486, RawPayload().U32(15).String("b").U32(0),
                   RawPayload().Byte(1), [] { EXPECT_TRUE(Config_GetBoolNoDefault("b")); }});
  // 1.5 and 2.25 have exact binary forms, so comparing them for equality is sound.
  cases.push_back({"GetDouble", 487, RawPayload().U32(11).String("f").Double(1.5),
                   RawPayload().Double(2.25), [] { EXPECT_EQ(Config_GetDouble(1.5, "f"), 2.25); }});
  cases.push_back({"NotSet", 488, RawPayload().U32(0).String("k"), RawPayload().Byte(0),
                   [] { EXPECT_FALSE(Config_NotSet("k")); }});
  // The setters take the value first and the key second, but on the wire the order is mask, key,
  // value.
  cases.push_back({"SetString", 489, RawPayload().U32(11).String("k").String("v"), RawPayload(),
                   [] { EXPECT_TRUE(Config_SetString("v", "k")); }});
  cases.push_back({"SetAny", 490, RawPayload().U32(11).String("k").String("1"), RawPayload(),
                   [] { EXPECT_TRUE(Config_SetAny("1", "k")); }});
  cases.push_back({"SetLong", 491, RawPayload().U32(11).String("k").U32(9), RawPayload(),
                   [] { EXPECT_TRUE(Config_SetLong(9, "k")); }});
  cases.push_back({"SetTriState", 492, RawPayload().U32(11).String("k").U32(0), RawPayload(),
                   [] { EXPECT_TRUE(Config_SetTriState(0, "k")); }});
  cases.push_back({"SetBool", 493, RawPayload().U32(11).String("k").U32(1), RawPayload(),
                   [] { EXPECT_TRUE(Config_SetBool(true, "k")); }});
  cases.push_back({"SetDouble", 494, RawPayload().U32(11).String("k").Double(0.5), RawPayload(),
                   [] { EXPECT_TRUE(Config_SetDouble(0.5, "k")); }});
  // The key itself contains "%d" and must arrive unchanged: it is formatted once on our side, and
  // a second pass would look for an argument that was never given.
  cases.push_back({"MarkModified", 495, RawPayload().String("k.%d"), std::nullopt,
                   [] { EXPECT_TRUE(Config_MarkModified("%s", "k.%d")); }});
  cases.push_back({"FileWasModified", 498, RawPayload(), RawPayload().Byte(1),
                   [] { EXPECT_TRUE(Config_FileWasModified()); }});
  cases.push_back({"FileIsPresent", 499, RawPayload(), RawPayload().Byte(1),
                   [] { EXPECT_TRUE(Config_FileIsPresent()); }});

  for (size_t i = 0; i < cases.size(); i++) {
    WireCase &c = cases[i];
    SCOPED_TRACE(c.what);
    // The reply has to be in place before the call, which blocks until it is answered.
    if (c.reply) ReplyTo(c.id, *c.reply);
    c.callAndCheck();
    // The peer keeps all messages from the start of the test, so case i finds its own at index i
    // and the total must be i + 1. A call that sent two messages would fail the exact count.
    std::vector<RawMessage> got = ReceivedAtLeast(i + 1);
    ASSERT_EQ(got.size(), i + 1);
    const RawMessage &m = got[i];
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(m.priority, 2);  // "UI"
    EXPECT_EQ(m.timestamp, 0u);
    EXPECT_EQ(m.payload, c.request.bytes);
  }
}

TEST_F(ConfigWire, KeyLongerThanTheBufferIsRefusedNotCut) {
  std::string longKey(CONFIG_KEY_SIZE, 'k');       // 1024 characters: no room for the NUL
  std::string longest(CONFIG_KEY_SIZE - 1, 'k');   // 1023: fits exactly

  // A refused getter hands back the caller's default, as a string the caller frees, just as it
  // does with a real answer.
  char *v = Config_GetString("dflt", "%s", longKey.c_str());
  EXPECT_STREQ(v, "dflt");
  free(v);
  EXPECT_EQ(Config_GetLong(7, "%s", longKey.c_str()), 7);
  EXPECT_FALSE(Config_SetLong(1, "%s", longKey.c_str()));
  EXPECT_FALSE(Config_MarkModified("%s", longKey.c_str()));
  // The refused setters return false, but NotSet returns true: a key that cannot be asked about
  // counts as not set.
  EXPECT_TRUE(Config_NotSet("%s", longKey.c_str()));
  ASSERT_TRUE(Msg_Present());
  EXPECT_NE(std::string(Msg_GetMessages()).find("longer than 1023 bytes"), std::string::npos);

  // Nothing of the refused calls reached the wire: the first message is this one.
  ReplyTo(484, RawPayload().U32(3));
  // 1023 characters and the NUL fill the 1024-byte buffer exactly, so this key is sent whole.
  EXPECT_EQ(Config_GetLong(7, "%s", longest.c_str()), 3);
  std::vector<RawMessage> got = ReceivedAtLeast(1);
  // Had any refused call sent its message, it would stand here before the 484 or raise the count
  // above one.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 484);
  EXPECT_EQ(got[0].payload, RawPayload().U32(11).String(longest.c_str()).U32(7).bytes);
}

// A program started by a bare name learns its path from the QEL process's configuration
// ("halvex.fullpath"); that value must not be able to add lines to the file written.
TEST_F(ConfigWire, ExecLineFromTheConfigurationCannotAddEntries) {
  // The rest depends on the program being known by a bare name; with a directory in it there would
  // be no need to ask the configuration for the path.
  ASSERT_STREQ(Hostinfo_ProgramName("halvex-console"), "halvex-console");
  char tmpl[] = "/tmp/halvex-config-exec-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string out = std::string(tmpl) + "/vm.cfg";
  // The first path is written as a "#!" line. The second contains a newline, and then the whole
  // line is left out, not cut at the newline, so only the dictionary's own entry remains.
  const struct {
    const char *fullpath;
    const char *written;
  } cases[] = {
      {"/opt/halvex/bin/halvex-console", "#!/opt/halvex/bin/halvex-console\na = \"1\"\n"},
      {"/opt/halvex/bin/halvex-console\nplanted = \"yes\"", "a = \"1\"\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fullpath);
    // The path is fetched with message 480, so this reply is what Dictionary_Write learns as the
    // program's path.
    ReplyTo(480, RawPayload().String(c.fullpath));
    Dictionary *dict = Dictionary_Create();
    ASSERT_TRUE(Dictionary_SetString(dict, "1", "a"));
    ASSERT_TRUE(Dictionary_Write(dict, out.c_str(), true, nullptr)) << Msg_GetMessages();
    Dictionary_Free(dict);
    std::ifstream in(out);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, c.written);
    // Loading the file again checks what a reader would make of it, beyond the comparison of its
    // text.
    Dictionary *back = Dictionary_Create();
    EXPECT_TRUE(Dictionary_Load(back, out.c_str(), DICT_SOURCE_FILE));
    EXPECT_FALSE(Dictionary_IsDefined(back, "planted"));
    Dictionary_Free(back);
  }
  unlink(out.c_str());
  rmdir(tmpl);
}

// Without a QEL process a getter ends the process naming the key.
TEST(ConfigWithoutQEL, GetterEndsTheProcessNamingTheKey) {
  // The peers of the other tests use threads, and a plain fork would copy only the calling one. In
  // this style the child starts the test program afresh.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  ipctest::DeathTestDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  // The texts are matched as regular expressions, so a literal dot or question mark has to be
  // escaped.
  struct Case {
    std::function<void()> call;
    const char *text;  // a regular expression
  } cases[] = {
      {[] { Config_GetString(nullptr, "%s.present", "ethernet0"); },
       "Config_Get/Set 'ethernet0\\.present' without a QEL -- wanna make it a LocalConfig\\?"},
      {[] { Config_GetBool(false, "usb.present"); },
       "Config_Get/Set 'usb\\.present' without a QEL -- wanna make it a LocalConfig\\?"},
      {[] { Config_GetPathName(nullptr, "log.fileName"); },
       "Config_GetPathName 'log\\.fileName' without a QEL"},
  };
  for (const Case &c : cases) {
    // The whole set-up is inside the statement, so only the child runs it. No QEL thread is
    // declared there, which is what makes the getter end the process.
    EXPECT_DEATH(
        {
          ipctest::Env env;
          env.dir = scratch.path();  // the child dies before it can remove its log
          env.Start();
          IPCCatalog_RegisterAll();
          c.call();
        },
        c.text);
  }
}

}  // namespace
