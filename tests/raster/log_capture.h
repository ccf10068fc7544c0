// A fresh log file for one test: the process log goes to it from construction on, and
// the test reads back what was written.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "foundation/log.h"

class RasterLogCapture {
 public:
  RasterLogCapture() {
    char name[] = "/tmp/raster_log_XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    path_ = name;
    Log_Init(path_.c_str(), nullptr, nullptr);
  }
  ~RasterLogCapture() { unlink(path_.c_str()); }
  RasterLogCapture(const RasterLogCapture &) = delete;
  RasterLogCapture &operator=(const RasterLogCapture &) = delete;

  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t Count(const std::string &needle) const {
    const std::string text = Text();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
  }

 private:
  std::string path_;
};
