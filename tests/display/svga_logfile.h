// A log file of its own for an SVGA test that does not start the IPC fixture: the test
// opens it in SetUp and reads the lines the code under test wrote.
#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/log.h"

namespace svgatest {

struct LogFile {
  std::string path;
  void Open(const char *name) {
    path = std::string("/tmp/halvex-") + name + "-" + std::to_string(getpid()) + ".log";
    Log_Init(path.c_str(), nullptr, nullptr);
  }
  void Close() {
    Log_Exit();
    unlink(path.c_str());
  }
  std::string Text() const {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

}  // namespace svgatest
