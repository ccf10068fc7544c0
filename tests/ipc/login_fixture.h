// Shared set-up of the login and peer-start tests: a temporary HOME and system root for
// the preferences (so no real /etc or ~/.halvex is read), the installed configuration
// file moved under it, and the IPC environment of ipc_fixture.h.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/hostinfo.h"
#include "foundation/preference.h"
#include "ipc/ipc_fixture.h"

namespace logintest {

class Sandbox {
 public:
  std::string dir;

  void Start() {
    char tmpl[] = "/tmp/halvex-login-test-XXXXXX";
    dir = mkdtemp(tmpl);
    chmod(dir.c_str(), 0755);
    mkdir((dir + "/etc").c_str(), 0755);
    mkdir((dir + "/etc/halvex").c_str(), 0755);
    savedHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", dir.c_str(), 1);
    Preference_SetSystemRoot(dir.c_str());
    seams = *Hostinfo_GetSeams();
    installedConfig = dir + "/etc/halvex/config";
    HostinfoSeams moved = seams;
    moved.installedConfigPath = installedConfig.c_str();
    Hostinfo_SetSeams(&moved);
    Preference_Init();
  }

  void Stop() {
    Preference_Exit();
    Preference_SetSystemRoot(nullptr);
    Hostinfo_SetSeams(&seams);
    setenv("HOME", savedHome.c_str(), 1);
    if (!getenv("HALVEX_KEEP_TEST_LOGS")) {
      std::string command = "rm -rf '" + dir + "'";
      if (system(command.c_str()) != 0) {
        // Leftovers in /tmp are harmless.
      }
    }
  }

  std::string Path(const std::string &name) const { return dir + "/" + name; }

  void Write(const std::string &name, const std::string &text, mode_t mode = 0644) const {
    std::ofstream(Path(name)) << text;
    chmod(Path(name).c_str(), mode);
  }

 private:
  std::string savedHome;
  std::string installedConfig;
  HostinfoSeams seams;
};

}  // namespace logintest
