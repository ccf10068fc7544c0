// The login client against the Python stand-in daemon of tests/peers/authd.py, on
// 127.0.0.1 and on a socket pair (the local daemon), and then IPC on the same socket
// with the stand-in QEL process of tests/peers/ipc_peer.py.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ipc/catalog.h"
#include "ipc/login_fixture.h"
#include "ipc/ostrakine.h"

namespace {

using ipctest::ReadFile;

const std::string kScript = std::string(HALVEX_PEERS_DIR) + "/authd.py";
const std::string kShim = std::string(HALVEX_BINARY_DIR) + "/tests/ostrakine_helper";
constexpr const char *kUser = "alice";
constexpr const char *kPassword = "s3cret!";
constexpr const char *kConfig = "/vm/my vm/win.cfg";  // blanks are sent as they are

// Decodes until the first character outside the alphabet, '=' included, and drops leftover bits.
// Each character adds 6 bits, and a byte is cut off once 8 are there: "YWJj" leaves 4, 2 and 0
// bits behind after its three bytes and gives "abc".
std::vector<uint8_t> Base64Decode(const std::string &text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    size_t v = alphabet.find(c);
    if (v == std::string::npos) break;
    acc = (acc << 6) | (uint32_t)v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back((uint8_t)(acc >> bits));
    }
  }
  return out;
}

// Ostrakine_ScramblePassword returns allocated text or null. Null becomes an empty string here, so
// a test that must tell the two apart calls it directly.
std::string Scrambled(const char *password) {
  char *s = Ostrakine_ScramblePassword(password);
  std::string text = s ? s : "";
  free(s);
  return text;
}

// A message of the stand-in QEL process: 901 answers (d + 1, the string in capitals).
constexpr int kTestCall = 901;

// One status is shared by all the logins of a test, while params is replaced at each Connect.
// Whoever closes the socket or hands it over must set status->fd to -1: TearDown closes whatever
// is still there, and a new login is refused while it is set.
class Ostrakine : public ::testing::Test {
 protected:
  ipctest::Env env;
  logintest::Sandbox box;
  std::vector<pid_t> daemons;
  OstrakineStatus *status = nullptr;
  OstrakineConnectParams *params = nullptr;
  std::string transcript;

  void SetUp() override {
    env.Start();  // the poll loop first: the preferences register their timer
    box.Start();
    QELfer_RegisterMessage(kTestCall, "Test_Call", QELFER_ASYNC, QELFER_ANY_SENDER, ">d>s<d<s", 0,
                           true);
    Ostrakine_ResetDaemonPath();
    Ostrakine_SetTimeoutMs(20000);
    transcript = box.Path("transcript");
    status = Ostrakine_StatusNew();
  }

  void TearDown() override {
    if (status && status->fd >= 0) close(status->fd);
    Ostrakine_StatusFree(status);
    Ostrakine_ConnectParamsFree(params);
    // A daemon may have ended by itself already; the signal then has no effect, and the wait still
    // collects the child so that no zombie is left.
    for (pid_t pid : daemons) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // These settings belong to the process, not to the fixture, and would otherwise carry over to
    // the next test.
    Ostrakine_SetTimeoutMs(0);
    Ostrakine_ResetDaemonPath();
    unsetenv("HALVEX_AUTHD_MODE");
    box.Stop();
    env.Stop();
  }

  // A listening socket on 127.0.0.1 with a free port.
  static int Listener(int *port, bool listening = true) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which lets the kernel pick a free one; getsockname then reads back
    // which, so tests running side by side do not collide.
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0) return -1;
    if (listening && listen(fd, 1) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
  }

  // The stand-in daemon on 127.0.0.1; returns its port.
  int StartDaemon(const char *mode) {
    // The socket listens before the fork, so a client can connect at once: the kernel queues the
    // connection until the script accepts it, and no waiting for the start is needed.
    int port = 0;
    int listener = Listener(&port);
    EXPECT_GE(listener, 0);
    pid_t pid = fork();
    if (pid == 0) {
      std::string fd = std::to_string(listener);
      // Close-on-exec was set at creation and is cleared in the child only, so the script inherits
      // this descriptor.
      fcntl(listener, F_SETFD, 0);
      setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
      execl(HALVEX_PYTHON, HALVEX_PYTHON, kScript.c_str(), "--listen-fd", fd.c_str(), "--mode", mode,
            "--record", transcript.c_str(), (char *)nullptr);
      // Reached only if exec failed. _exit keeps the child from running the parent's exit handlers
      // and the rest of the tests.
      _exit(127);
    }
    // Our copy must go, or the port would still take connections into its queue after the daemon
    // has died, and a client would wait instead of being refused.
    close(listener);
    daemons.push_back(pid);
    return port;
  }

  // The helper as the local daemon, running the stand-in in the given mode.
  void UseLocalDaemon(const char *mode) {
    ASSERT_TRUE(Preference_SetString(kShim.c_str(), OSTRAKINE_DAEMON_PATH_KEY));
    // The client starts the program that the preference names, and these variables reach it
    // through the inherited environment.
    setenv("HALVEX_AUTHD_RECORD", box.Path("argv").c_str(), 1);
    setenv("HALVEX_AUTHD_PYTHON", HALVEX_PYTHON, 1);
    setenv("HALVEX_AUTHD_SCRIPT", kScript.c_str(), 1);
    setenv("HALVEX_AUTHD_MODE", mode, 1);
    setenv("HALVEX_AUTHD_TRANSCRIPT", transcript.c_str(), 1);
  }

  // Params left from an earlier call are freed first, so a test may connect repeatedly. Returns
  // the socket, -1 when the login fails, and -100 when not even the parameters could be made, so
  // the two failures can be told apart.
  int Connect(const char *host, int port, const char *user, const char *password,
              const char *config = kConfig, const char *socketName = "ui", bool start = true) {
    Ostrakine_ConnectParamsFree(params);
    params = Ostrakine_ConnectParamsNew(host, port, user, password);
    if (!params) return -100;
    return Ostrakine_ConnectSocket(params, status, config, socketName, start);
  }

  std::string ErrorText() {
    char *text = nullptr;
    Ostrakine_StatusGetError(status, &text);
    std::string s = text ? text : "<null>";
    free(text);
    return s;
  }

  // Speaks IPC on the logged-in socket with the stand-in QEL process.
  void ExpectIPCWorks(int fd) {
    IPCConnection c = IPC_MakeConnection(fd);
    IPCThreadDesc d;
    IPC_InitThreadDesc(&d, "QEL", IPC_THREAD_QEL, IPC_ROLE_QEL, &c);
    IPCThread *qel = IPC_DeclareThread(&d, false);
    ASSERT_NE(qel, nullptr);
    // Must come before the checks below, which may return early: with the number still set,
    // TearDown would close a descriptor that IPC manages.
    status->fd = -1;  // IPC owns it now
    int32_t n = 0;
    char *s = nullptr;
    ASSERT_EQ(QELfer_Send(kTestCall, qel, 41, "over the login socket", &n, &s), QELFER_OK);
    EXPECT_EQ(n, 42);
    EXPECT_STREQ(s, "OVER THE LOGIN SOCKET");
    free(s);
    IPC_Disconnect(qel);
  }
};

TEST_F(Ostrakine, SuccessfulLoginTranscriptThenIPC) {
  int port = StartDaemon("ok");
  int fd = Connect("127.0.0.1", port, kUser, kPassword);
  ASSERT_GE(fd, 0) << ErrorText();
  EXPECT_EQ(Ostrakine_StatusGetFd(status), fd);
  EXPECT_EQ(ErrorText(), "Success");
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0) << "a socket that carries IPC must not wait for Nagle";
  // Without close-on-exec, programs started later by this process would hold the connection open
  // after we close it.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ExpectIPCWorks(fd);

  const std::string scrambled = Scrambled(kPassword);
  const std::string expected =
      "S: b'220 Halvex Authentication Daemon Version 0.06\\r\\n'\n"
      "C: b'USER alice\\r\\n'\n"
      "S: b'331 Password required for alice\\r\\n'\n"
      "C: b'XPAS " + scrambled + "\\r\\n'\n"
      "S: b'230 User alice logged in\\r\\n'\n"
      "C: b'CONNECT /vm/my vm/win.cfg ui\\r\\n'\n"
      "S: b'200 Connect /vm/my vm/win.cfg ui\\r\\n'\n";
  EXPECT_EQ(ReadFile(transcript), expected);
  // The scrambling is an XOR that the key undoes, so neither the command nor its argument may
  // appear in the log.
  std::string log = env.Log();
  EXPECT_EQ(log.find("XPAS"), std::string::npos);
  EXPECT_EQ(log.find(scrambled), std::string::npos);
}

TEST_F(Ostrakine, ConnectNoStartAndMultiLineLogin) {
  // USER answered by "230-", a continuation line and "230 ": logged in without XPAS.
  int port = StartDaemon("multiline");
  int fd = Connect("127.0.0.1", port, kUser, kPassword, "/vm/a.cfg", "mks", false);
  ASSERT_GE(fd, 0) << ErrorText();
  std::string t = ReadFile(transcript);
  EXPECT_NE(t.find("S: b'230-Welcome\\r\\n'\nS: b'    to the stand-in\\r\\n'\nS: b'230 Logged in\\r\\n'\n"
                   "C: b'CONNECT_NOSTART /vm/a.cfg mks\\r\\n'"),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find("XPAS"), std::string::npos);
}

struct ErrorCase {
  const char *mode;
  const char *password;
  int32_t code;
  const char *text;
};

TEST_F(Ostrakine, ErrorTable) {
  // The code alone does not tell the cases apart: several share -4 or -15 and differ only in the
  // text after the colon, so both are checked.
  const ErrorCase cases[] = {
      {"version", kPassword, -6,
       "Version mismatch: halvex-authd version does not match client(0.06): "
       "220 Halvex Authentication Daemon Version 0.05"},
      {"530", kPassword, -4, "Permission denied: Login (username/password) incorrect"},
      {"ok", "wrong", -4, "Permission denied: Login (username/password) incorrect"},
      {"550", kPassword, -4, "Permission denied: 550 Permission denied for /vm/my vm/win.cfg ui"},
      {"551", kPassword, -11, "No such virtual machine: 551 No such virtual machine: /vm/my vm/win.cfg ui"},
      {"200-other", kPassword, -14, "Unexpected response from halvex-authd: 200 OK"},
      {"bare-lf", kPassword, -15, "Protocol error: Malformed response from server"},
      {"long-line", kPassword, -15, "Protocol error: Buffer overrun while reading from network connection"},
      {"malformed", kPassword, -15, "Protocol error: Badly formed response from halvex-authd"},
      {"endless", kPassword, -15, "Protocol error: Response from halvex-authd is too long"},
      // Code 0 is what the reader returns for a failed reply: it must not pass unreported.
      {"000", kPassword, -15, "Protocol error: Badly formed response from halvex-authd"},
      {"close", kPassword, -13, "Connection lost: Connection terminated by server"},
      {"silent", kPassword, -7, "Timeout"},
      // One byte short of the limit is still a line.
      {"line-1023", kPassword, 0, "Success"},
  };
  for (const ErrorCase &c : cases) {
    SCOPED_TRACE(c.mode);
    // The silent case lasts as long as the bound, so 300 ms keeps it short; the others get 20
    // seconds so that a slow start of the script is not reported as a timeout.
    Ostrakine_SetTimeoutMs(strcmp(c.mode, "silent") == 0 ? 300 : 20000);
    int port = StartDaemon(c.mode);
    int fd = Connect("127.0.0.1", port, kUser, c.password);
    EXPECT_EQ(Ostrakine_StatusGetError(status, nullptr), c.code);
    EXPECT_EQ(ErrorText(), c.text);
    if (c.code == 0) {
      EXPECT_GE(fd, 0);
      close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(Ostrakine_StatusGetFd(status), -1);  // a failure leaves no socket open
    }
    // After a success the status still holds the number of the socket closed above; left there,
    // the next pass would be refused with "Already connected".
    status->fd = -1;
  }
}

// CONNECT waits while the server starts the virtual machine's process: it has its own,
// longer bound, while the banner, USER and XPAS keep theirs.
TEST_F(Ostrakine, ConnectHasItsOwnLongerBound) {
  Ostrakine_SetTimeoutMs(500);  // the reply bound, shorter than the CONNECT answer takes
  int port = StartDaemon("slow-connect");
  int fd = Connect("127.0.0.1", port, kUser, kPassword);
  ASSERT_GE(fd, 0) << ErrorText();
  EXPECT_EQ(ErrorText(), "Success");
  close(fd);
  status->fd = -1;

  // The CONNECT bound is a setting of its own, and it is kept.
  ASSERT_TRUE(Preference_SetLong(500, OSTRAKINE_CONNECT_TIMEOUT_PREF));
  // The bounds are swapped: replies now get 20 seconds and only the CONNECT answer 500 ms, so the
  // timeout can come from that bound alone.
  Ostrakine_SetTimeoutMs(20000);
  port = StartDaemon("slow-connect");
  fd = Connect("127.0.0.1", port, kUser, kPassword);
  Preference_SetLong(0, OSTRAKINE_CONNECT_TIMEOUT_PREF);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(ErrorText(), "Timeout");
  // The command was sent before the time ran out, so the wait that ended was the one for its
  // answer.
  EXPECT_NE(ReadFile(transcript).find("C: b'CONNECT "), std::string::npos);
  EXPECT_EQ(Ostrakine_GetConnectTimeoutMs(), OSTRAKINE_CONNECT_TIMEOUT_DEFAULT_MS);
}

TEST_F(Ostrakine, ConnectionRefused) {
  int port = 0;
  // Keeping the socket bound reserves the port, so no other process can start listening there and
  // accept the connection.
  int bound = Listener(&port, false);  // bound, not listening: the kernel refuses
  ASSERT_GE(bound, 0);
  EXPECT_EQ(Connect("127.0.0.1", port, kUser, kPassword), -1);
  EXPECT_EQ(ErrorText(), "Network failure: Can't connect to server: Connection refused");
  close(bound);
}

struct RefusalCase {
  const char *name;
  const char *user;
  int port;  // 0: the test's listener
  const char *config;
  const char *socketName;
  const char *text;
};

// The protocol is made of lines, which is why line breaks are refused: "alice\nXPAS x" would reach
// the daemon as two commands.
TEST_F(Ostrakine, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  int port = 0;
  int listener = Listener(&port);
  ASSERT_GE(listener, 0);
  const RefusalCase cases[] = {
      {"no config", kUser, 0, nullptr, "ui", "Invalid arguments: Must specify a config pathname"},
      {"empty config", kUser, 0, "", "ui", "Invalid arguments: Must specify a config pathname"},
      {"no socket", kUser, 0, "/vm/a.cfg", "", "Invalid arguments: Must specify a socket name"},
      {"LF user", "alice\nXPAS x", 0, "/vm/a.cfg", "ui",
       "Invalid arguments: The user name must not contain CR, LF or NUL"},
      {"CR config", kUser, 0, "/vm/a.cfg\rGLOBAL server", "ui",
       "Invalid arguments: The configuration path must not contain CR, LF or NUL"},
      {"LF socket", kUser, 0, "/vm/a.cfg", "ui\n", "Invalid arguments: The socket name must not contain CR, LF or NUL"},
      {"no user", nullptr, 0, "/vm/a.cfg", "ui", "Invalid arguments: Must specify a username and password"},
      {"port too big", kUser, 65536, "/vm/a.cfg", "ui", "Invalid arguments: Invalid port number 65536 (1-65535)"},
      {"negative port", kUser, -1, "/vm/a.cfg", "ui", "Invalid arguments: Invalid port number -1 (1-65535)"},
  };
  // Non-blocking, so accept returns at once when the queue is empty. The kernel completes a
  // connection without waiting for accept, so any attempt by the client would be found there.
  fcntl(listener, F_SETFL, O_NONBLOCK);
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Connect("127.0.0.1", c.port ? c.port : port, c.user, kPassword, c.config, c.socketName), -1);
    EXPECT_EQ(Ostrakine_StatusGetError(status, nullptr), OSTRAKINE_ERR_INVALID_ARGS);
    EXPECT_EQ(ErrorText(), c.text);
    EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "a connection was made";
  }
  close(listener);

  // A status that already holds a socket is not reused.
  status->fd = dup(1);
  EXPECT_EQ(Connect("127.0.0.1", port, kUser, kPassword), -1);
  EXPECT_EQ(ErrorText(), "Already connected");
  close(status->fd);
  status->fd = -1;
}

TEST_F(Ostrakine, ErrorTextsAndParams) {
  const char *const texts[] = {"Success", "Out of memory", "Network failure", "Invalid arguments",
                               "Permission denied", "Not connected", "Version mismatch", "Timeout",
                               "Invalid operation for virtual machine's current state",
                               "Could not exec halvex-authd", "No such property",
                               "No such virtual machine", "Already connected", "Connection lost",
                               "Unexpected response from halvex-authd", "Protocol error",
                               "Virtual machine requires user input to continue"};
  // Codes run from 0 down to -16 and the texts are in that order, so index i belongs to code -i; 1
  // and -17 lie just outside at either end.
  for (int i = 0; i <= 16; i++) EXPECT_STREQ(Ostrakine_ErrorText(-i), texts[i]) << i;
  EXPECT_STREQ(Ostrakine_ErrorText(1), "Unknown error");
  EXPECT_STREQ(Ostrakine_ErrorText(-17), "Unknown error");
  EXPECT_STREQ(Ostrakine_GetVersion(), "0.02");

  // Empty strings count as not given and become null, and port 0 becomes 902.
  OstrakineConnectParams *p = Ostrakine_ConnectParamsNew("", -0, "", "");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->host, nullptr);
  EXPECT_EQ(p->user, nullptr);
  EXPECT_EQ(p->scrambledPassword, nullptr);
  EXPECT_EQ(p->port, 902);
  char *text = nullptr;
  EXPECT_EQ(Ostrakine_ParamsGetError(p, &text), OSTRAKINE_SUCCESS);
  EXPECT_STREQ(text, "Success");
  free(text);
  Ostrakine_ConnectParamsFree(p);
  p = Ostrakine_ConnectParamsNew("server", 9020, "bob", "pw");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->host, "server");
  EXPECT_EQ(p->port, 9020);
  EXPECT_EQ(p->scrambledPassword, Scrambled("pw"));
  Ostrakine_ConnectParamsFree(p);
}

// The password is filled up with zero bytes to a multiple of three before encoding, so the text
// needs no '='. For "abcd" 4 bytes become 6 and give 8 characters; "abcdefg" goes from 7 to 9 and
// gives 12.
TEST_F(Ostrakine, ScrambleLengthsAndAlphabet) {
  const struct {
    const char *password;
    size_t length;
  } cases[] = {{"a", 4}, {"ab", 4}, {"abc", 4}, {"abcd", 8}, {"abcdef", 8}, {"abcdefg", 12}};
  for (const auto &c : cases) {
    std::string s = Scrambled(c.password);
    EXPECT_EQ(s.size(), c.length) << c.password;
    EXPECT_EQ(s.find('='), std::string::npos) << c.password;
    EXPECT_EQ(Base64Decode(s).size(), (strlen(c.password) + 2) / 3 * 3);
  }
  EXPECT_EQ(Ostrakine_ScramblePassword(""), nullptr);
  EXPECT_EQ(Ostrakine_ScramblePassword(nullptr), nullptr);
}

// Both passwords meet the same key stream, so XORing the two results cancels it and leaves the XOR
// of the passwords, whatever the key. XORing one result with its own password then yields the
// stream itself, which the later checks examine.
TEST_F(Ostrakine, ScrambleIsXorWithAKeyStreamOfPeriodEight) {
  const std::string a = "correct horse battery staple";  // 28 bytes, padded to 30
  const std::string b = "Tr0ub4dor&3 is not better!!!";
  ASSERT_EQ(a.size(), b.size());
  std::vector<uint8_t> sa = Base64Decode(Scrambled(a.c_str()));
  std::vector<uint8_t> sb = Base64Decode(Scrambled(b.c_str()));
  ASSERT_EQ(sa.size(), 30u);
  ASSERT_EQ(sb.size(), 30u);
  std::vector<uint8_t> pa(a.begin(), a.end()), pb(b.begin(), b.end());
  pa.resize(30, 0);
  pb.resize(30, 0);
  std::vector<uint8_t> stream(30);
  for (size_t i = 0; i < 30; i++) {
    EXPECT_EQ(sa[i] ^ sb[i], pa[i] ^ pb[i]) << i;
    stream[i] = sa[i] ^ pa[i];
  }
  for (size_t i = 0; i + 8 < 30; i++) EXPECT_EQ(stream[i], stream[i + 8]) << i;
  // The stream is the key's letters plus the addend, both settings.
  for (size_t i = 0; i < 8; i++) {
    EXPECT_EQ(stream[i], (uint8_t)(OSTRAKINE_SCRAMBLE_KEY_DEFAULT[i] + OSTRAKINE_SCRAMBLE_ADDEND_DEFAULT));
  }
}

TEST_F(Ostrakine, ScrambleKeyAndAddendAreSettings) {
  ASSERT_TRUE(Preference_SetString("ABCDEFGH", OSTRAKINE_SCRAMBLE_KEY_PREF));
  ASSERT_TRUE(Preference_SetLong(200, OSTRAKINE_SCRAMBLE_ADDEND_PREF));
  std::vector<uint8_t> s = Base64Decode(Scrambled("\x01\x01\x01\x01\x01\x01\x01\x01\x01"));
  ASSERT_EQ(s.size(), 9u);
  // 'A' is 65, plus 200 is 265, which wraps to 9 in a byte; XOR with the password byte 1 gives 8.
  // Byte 8, one past the key's length, starts again at 'A' and gives 8 too.
  for (size_t i = 0; i < 9; i++) EXPECT_EQ(s[i], (uint8_t)(('A' + i % 8 + 200) ^ 1)) << i;
  // A key that is not 8 letters is not used.
  ASSERT_TRUE(Preference_SetString("short", OSTRAKINE_SCRAMBLE_KEY_PREF));
  // 300 does not fit in a byte and is passed over like the short key: the expected value below
  // uses the defaults of both.
  ASSERT_TRUE(Preference_SetLong(300, OSTRAKINE_SCRAMBLE_ADDEND_PREF));
  s = Base64Decode(Scrambled("\x01"));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], (uint8_t)((OSTRAKINE_SCRAMBLE_KEY_DEFAULT[0] + OSTRAKINE_SCRAMBLE_ADDEND_DEFAULT) ^ 1));
  EXPECT_NE(env.Log().find("using the built-in key"), std::string::npos);
}

TEST_F(Ostrakine, LocalDaemonWithUser) {
  UseLocalDaemon("ok");
  int fd = Connect(nullptr, 0, kUser, kPassword);
  ASSERT_GE(fd, 0) << ErrorText();
  EXPECT_EQ(status->daemonPid, 0) << "the daemon is waited for once it has handed over";
  // The daemon has one socket as both standard input and output, its standard error is closed, and
  // "others=" with nothing after it means that none of our other descriptors leaked into it.
  EXPECT_EQ(ReadFile(box.Path("argv")),
            "argc=1\nargv[0]=halvex-authd\n"
            "fd0=unix-stream\nfd1=unix-stream\nfd2=closed\nsame01=yes\nothers=\n");
  EXPECT_NE(ReadFile(transcript).find("C: b'USER alice\\r\\n'"), std::string::npos);
  ExpectIPCWorks(fd);
  EXPECT_EQ(env.Log().find("did not terminate"), std::string::npos);
}

TEST_F(Ostrakine, LocalDaemonWithoutUserGetsDashN) {
  UseLocalDaemon("ok");
  // An empty host selects the local daemon just as null does. With no user the client adds the
  // program's path and -n to the arguments, and the dialogue goes from the banner straight to
  // CONNECT.
  int fd = Connect("", 0, nullptr, nullptr, "/vm/b.cfg", "mks");
  ASSERT_GE(fd, 0) << ErrorText();
  EXPECT_EQ(ReadFile(box.Path("argv")),
            "argc=3\nargv[0]=halvex-authd\nargv[1]=" + kShim + "\nargv[2]=-n\n"
            "fd0=unix-stream\nfd1=unix-stream\nfd2=closed\nsame01=yes\nothers=\n");
  EXPECT_EQ(ReadFile(transcript),
            "S: b'220 Halvex Authentication Daemon Version 0.06\\r\\n'\n"
            "C: b'CONNECT /vm/b.cfg mks\\r\\n'\n"
            "S: b'200 Connect /vm/b.cfg mks\\r\\n'\n");
  ExpectIPCWorks(fd);
}

TEST_F(Ostrakine, LocalDaemonFailureAndPathFallback) {
  // The stand-in refuses the virtual machine: the socket is closed and the daemon reaped.
  UseLocalDaemon("551");
  EXPECT_EQ(Connect(nullptr, 0, kUser, kPassword, "/vm/c.cfg"), -1);
  EXPECT_EQ(ErrorText(), "No such virtual machine: 551 No such virtual machine: /vm/c.cfg ui");
  EXPECT_EQ(status->fd, -1);
  EXPECT_EQ(status->daemonPid, 0);

  // A preference that names no executable file gives way to the installed configuration.
  Ostrakine_ResetDaemonPath();
  ASSERT_TRUE(Preference_SetString(box.Path("nothing-here").c_str(), OSTRAKINE_DAEMON_PATH_KEY));
  box.Write("etc/halvex/config", "authd.fullpath = \"" + box.Path("not-executable") + "\"\n");
  // The mode has no execute bit, so the configured path fails as well. The error names this file
  // and not the preference's, which shows that the configuration was consulted after it.
  box.Write("not-executable", "#!/bin/sh\n", 0644);
  EXPECT_EQ(Connect(nullptr, 0, kUser, kPassword), -1);
  EXPECT_EQ(Ostrakine_StatusGetError(status, nullptr), OSTRAKINE_ERR_EXEC_AUTHD);
  EXPECT_EQ(ErrorText(), "Could not exec halvex-authd: " + box.Path("not-executable") +
                             " does not exist or is not executable");
}

struct GlobalCase {
  const char *mode;
  bool ok;
  int32_t code;
  const char *text;
};

TEST_F(Ostrakine, GlobalConnectionToTheServerDaemon) {
  IPCCatalog_Init();  // IPC_Version and IPC_Farewell
  const GlobalCase cases[] = {
      {"global", true, 0, "Success"},
      {"global-old", false, -6, "Version mismatch: the halvex server version does not match this client"},
      {"550", false, -4, "Permission denied: 550 Permission denied for server"},
  };
  for (const GlobalCase &c : cases) {
    SCOPED_TRACE(c.mode);
    int port = StartDaemon(c.mode);
    // Ostrakine_ConnectServer keeps its error and its connection in the parameters, not in the
    // status, so each case makes new ones.
    Ostrakine_ConnectParamsFree(params);
    params = Ostrakine_ConnectParamsNew("127.0.0.1", port, kUser, kPassword);
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(Ostrakine_ConnectServer(params), c.ok);
    char *text = nullptr;
    EXPECT_EQ(Ostrakine_ParamsGetError(params, &text), c.code);
    EXPECT_STREQ(text, c.text);
    free(text);
    EXPECT_EQ(Ostrakine_IsConnected(params), c.ok);
    if (!c.ok) continue;
    EXPECT_STREQ(IPC_GetThreadName(params->globalThread), "kolbrandt");
    EXPECT_TRUE(Ostrakine_CheckConnected(params));
    // One set of parameters holds one connection: a second is refused while the first is up.
    EXPECT_FALSE(Ostrakine_ConnectQel(params));
    EXPECT_EQ(Ostrakine_ParamsGetError(params, nullptr), OSTRAKINE_ERR_ALREADY_CONNECTED);
    Ostrakine_Disconnect(params);
    EXPECT_FALSE(Ostrakine_IsConnected(params));
    EXPECT_FALSE(Ostrakine_CheckConnected(params));
    EXPECT_EQ(Ostrakine_ParamsGetError(params, nullptr), OSTRAKINE_ERR_NOT_CONNECTED);
  }
  // The two blanks after "protocol" belong to the expected text; closing them up makes the search
  // fail.
  EXPECT_NE(env.Log().find("different protocol  version than that of the Halvex Server you are "
                           "connecting to (version 28 vs 27)."),
            std::string::npos);
}

// At namespace scope because the callbacks are plain function pointers, which cannot capture a
// local of the test.
std::vector<std::string> lostCalls;
void LostFirst(IPCThread *, OstrakineConnectParams *, bool unexpected) {
  lostCalls.push_back(unexpected ? "first unexpected" : "first");
}
void LostSecond(IPCThread *, OstrakineConnectParams *, bool unexpected) {
  lostCalls.push_back(unexpected ? "second unexpected" : "second");
}

TEST_F(Ostrakine, GlobalLostConnectionRunsTheCallbacksInOrder) {
  IPCCatalog_Init();
  // The list outlives the test, so a repeated run in the same process would otherwise begin with
  // the old entries.
  lostCalls.clear();
  int port = StartDaemon("global-lost");
  params = Ostrakine_ConnectParamsNew("127.0.0.1", port, kUser, kPassword);
  ASSERT_NE(params, nullptr);
  ASSERT_TRUE(Ostrakine_AddLostConnectionCallback(params, LostFirst));
  ASSERT_TRUE(Ostrakine_AddLostConnectionCallback(params, LostSecond));
  ASSERT_TRUE(Ostrakine_ConnectServer(params));
  // The test drives the poll loop itself so that the loss can be noticed, for at most 20 seconds
  // (20000000 microseconds).
  int64_t deadline = Hostinfo_SystemTimerUS() + 20000000;
  while (lostCalls.size() < 2 && Hostinfo_SystemTimerUS() < deadline) Ostrakine_Poll();
  EXPECT_EQ(lostCalls, (std::vector<std::string>{"first unexpected", "second unexpected"}));
  EXPECT_EQ(params->globalThread, nullptr);
  EXPECT_NE(env.Log().find("Lost connection to kolbrandt\n"), std::string::npos);
}

TEST_F(Ostrakine, InitDeclaresTheControlClient) {
  // Ostrakine_Init declares the identity of the whole process, which SetUp has already done for
  // this one, so it runs in a child after IPC_Reset, and the verdict comes back as the exit
  // status.
  pid_t pid = fork();
  if (pid == 0) {
    IPC_Reset();
    bool ok = Ostrakine_Init() && strcmp(IPC_MyThreadName(), "Ostrakine") == 0 &&
              IPC_MyThreadType() == IPC_THREAD_CONTROL && IPC_MyThreadRoleSet() == IPC_ROLE_CONTROL;
    _exit(ok ? 0 : 1);
  }
  EXPECT_EQ(env.WaitChild(pid), 0);
}

}  // namespace
