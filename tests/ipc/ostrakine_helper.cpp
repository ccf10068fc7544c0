// Stands where the local authentication daemon is installed ("authd.fullpath"): writes
// down the argument vector and the descriptors it was started with, then runs the
// Python stand-in daemon on descriptor 0. A script cannot do the recording itself: the
// kernel replaces argv[0] of a script with its path.
//
// Environment: HALVEX_AUTHD_RECORD (file for "argv[i]=" and "fd..." lines),
// HALVEX_AUTHD_PYTHON and HALVEX_AUTHD_SCRIPT (the stand-in), HALVEX_AUTHD_MODE,
// HALVEX_AUTHD_TRANSCRIPT (the stand-in's --record file).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/describe_fd.h"


int main(int argc, char **argv) {
  const char *record = getenv("HALVEX_AUTHD_RECORD");
  // Look at the descriptors before opening anything ourselves.
  std::string fds = "fd0=" + DescribeFd(0) + "\nfd1=" + DescribeFd(1) + "\nfd2=" + DescribeFd(2) + "\n";
  struct stat s0, s1;
  bool same = fstat(0, &s0) == 0 && fstat(1, &s1) == 0 && s0.st_ino == s1.st_ino;
  fds += std::string("same01=") + (same ? "yes" : "no") + "\n";
  std::string others;
  for (int fd = 3; fd < 1024; fd++) {
    if (fcntl(fd, F_GETFD) != -1) others += " " + std::to_string(fd);
  }
  fds += "others=" + others + "\n";
  bool noUser = false;
  if (record) {
    FILE *f = fopen(record, "w");
    if (f) {
      fprintf(f, "argc=%d\n", argc);
      for (int i = 0; i < argc; i++) fprintf(f, "argv[%d]=%s\n", i, argv[i]);
      fputs(fds.c_str(), f);
      fclose(f);
    }
  }
  for (int i = 1; i < argc; i++) noUser = noUser || strcmp(argv[i], "-n") == 0;

  // Python wants a standard error; the client closed ours.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0 && null != 2) {
    dup2(null, 2);
    close(null);
  }
  const char *python = getenv("HALVEX_AUTHD_PYTHON");
  const char *script = getenv("HALVEX_AUTHD_SCRIPT");
  const char *mode = getenv("HALVEX_AUTHD_MODE");
  const char *transcript = getenv("HALVEX_AUTHD_TRANSCRIPT");
  if (!python || !script) return 3;
  std::vector<const char *> args = {python, script, "--fd", "0", "--local",
                                    "--mode", mode ? mode : "ok"};
  if (transcript) {
    args.push_back("--record");
    args.push_back(transcript);
  }
  if (noUser) args.push_back("--no-user");
  args.push_back(nullptr);
  setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  execv(python, const_cast<char *const *>(args.data()));
  return 4;
}
