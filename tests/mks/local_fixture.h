// The local set-ups of halvex-mks ("-S" with a display, "-S -g" without) as processes of
// their own beside the QEL stand-in of tests/peers/mks_local_qel.py, which meets the
// start-up walk and powers the program on. The program runs with the stand-in of the
// kernel monitor device (mkslocal_helper), which this machine does not have, and with its
// model VGA adapter, whose state the test reads from the file "adapter" of the run.
#pragma once

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "display/vga.h"
#include "display/vga_fixture.h"
#include "mks/local_adapter.h"
#include "mks/remote_fixture.h"

namespace mkstest {

// The stand-in and the program, each its own process, the program with the QEL stand-in
// on descriptor 130 and, with a display, the console's end on 131.
struct LocalRun {
  std::string dir, log;
  pid_t peer = -1, mks = -1;

  // display: the Xvfb's name and the "vm" window, or empty for "-S -g".
  bool withDisplay = false;
  // What the model adapter's platform refuses (see local_adapter.h); empty for nothing.
  std::string adapterFault;
  bool Start(const std::string &display, Window vm, const std::vector<std::string> &extra) {
    char templ[] = "/tmp/halvex-mkslocal-XXXXXX";
    if (mkdtemp(templ) == nullptr) return false;
    dir = templ;
    log = dir + "/mks.log";
    // The keyboard's keysym tables as the source tree has them, not as an install would.
    mkdir((dir + "/.halvex").c_str(), 0700);
    if (FILE *config = fopen((dir + "/.halvex/config").c_str(), "w")) {
      fprintf(config, "libdir = \"%s/data\"\n", HALVEX_SOURCE_DIR);
      fclose(config);
    }
    withDisplay = !display.empty();
    int qel[2], ui[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, qel) != 0) return false;
    if (withDisplay && socketpair(AF_UNIX, SOCK_STREAM, 0, ui) != 0) return false;
    std::vector<std::string> standIn = {
        PeerPython(), "mks_local_qel.py", "--fd", std::to_string(qel[0]), "--dir", dir};
    if (withDisplay) {
      standIn.insert(standIn.end(), {"--ui-fd", std::to_string(ui[0]), "--display", display,
                                     "--window", std::to_string(vm)});
    }
    standIn.insert(standIn.end(), extra.begin(), extra.end());
    peer = fork();
    if (peer == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(qel[1]);
      fcntl(qel[0], F_SETFD, 0);
      if (withDisplay) {
        close(ui[1]);
        fcntl(ui[0], F_SETFD, 0);
      }
      if (chdir(HALVEX_PEERS_DIR) != 0) _exit(126);
      std::vector<char *> args;
      for (auto &a : standIn) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(qel[0]);
    if (withDisplay) close(ui[0]);
    mks = fork();
    if (mks == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(qel[1], 130);
      if (withDisplay) dup2(ui[1], 131);
      setenv("HOME", dir.c_str(), 1);
      setenv("TMPDIR", dir.c_str(), 1);
      setenv("LANG", "C", 1);
      setenv("HALVEX_TEST_SOCKET_ROOT", (dir + "/sockets").c_str(), 1);
      setenv(kAdapterFileVar, (dir + "/adapter").c_str(), 1);
      if (!adapterFault.empty()) setenv(kAdapterFaultVar, adapterFault.c_str(), 1);
      std::string program = std::string(HALVEX_BINARY_DIR) + "/tests/mkslocal_helper";
      // The test's own process id: a live process, and one no parallel run shares.
      const std::string qelPid = std::to_string(getppid());
      if (withDisplay) {
        execl(program.c_str(), program.c_str(), "-S", "-P", qelPid.c_str(), "-L", log.c_str(),
              (char *)nullptr);
      } else {
        execl(program.c_str(), program.c_str(), "-S", "-g", "-P", qelPid.c_str(), "-L", log.c_str(),
              (char *)nullptr);
      }
      _exit(127);
    }
    close(qel[1]);
    if (withDisplay) close(ui[1]);
    return true;
  }

  void Signal(const std::string &name) {
    FILE *f = fopen((dir + "/" + name).c_str(), "w");
    if (f) fclose(f);
  }

  // The stand-in powers the program off and tells it to exit.
  void Quit() {
    Signal("quit");
    EXPECT_EQ(WaitChild(mks, 20), 0) << ReadFile(log);
    EXPECT_EQ(WaitChild(peer, 20), 0);
    EXPECT_NE(ReadFile(log).find("Local MKS exit."), std::string::npos);
    // With a display the terminals were set up at start (on the helper's stand-in console).
    if (withDisplay) {
      EXPECT_NE(ReadFile(log).find("VT: Redirecting kernel output to /dev/tty1\n"), std::string::npos) << ReadFile(log);
    }
    system(("rm -rf '" + dir + "'").c_str());
  }

  // The model adapter as the program left it so far.
  bool ReadAdapter(AdapterMirror *a) {
    const std::string file = ReadFile(dir + "/adapter");
    if (file.size() != sizeof *a) return false;
    memcpy(a, file.data(), sizeof *a);
    return true;
  }

  // The guest's VGA state and memory as the stand-in's backing file holds them now.
  bool ReadGuest(vgatest::Guest *g) {
    long stateAt = 0, memoryAt = 0;
    if (sscanf(ReadFile(dir + "/layout").c_str(), "%ld %ld", &stateAt, &memoryAt) != 2)
      return false;
    const std::string file = ReadFile(dir + "/backing");
    if (file.size() < (size_t)memoryAt + VGA_MEMORY_SIZE ||
        (size_t)stateAt + VGA_STATE_SIZE > file.size()) {
      return false;
    }
    memcpy(g->s, file.data() + stateAt, VGA_STATE_SIZE);
    memcpy(g->memory.data(), file.data() + memoryAt, VGA_MEMORY_SIZE);
    return true;
  }
};

}  // namespace mkstest
