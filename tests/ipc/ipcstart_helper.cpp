// The program that the peer-start tests run as a started peer.
//
//   ipcstart_helper report ...   writes down its argv, its descriptors and ids
//   ipcstart_helper slave        Slave_Init as a display program beside a console, then
//                                writes down the thread ids it was given and whether
//                                the poll loop it started is a fresh one
// The record goes to the file named by HALVEX_STUB_RECORD.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/poll.h"
#include "foundation/slavewalk.h"
#include "ipc/describe_fd.h"
#include "ipc/ipc.h"
#include "ipc/ipcstart.h"


int main(int argc, char **argv) {
  std::string record;
  record += "fd130=" + DescribeFd(130) + "\nfd131=" + DescribeFd(131) + "\n";
  std::string others;
  for (int fd = 3; fd < 1024; fd++) {
    if (fd != 130 && fd != 131 && fcntl(fd, F_GETFD) != -1) others += " " + std::to_string(fd);
  }
  record += "others=" + others + "\n";

  if (argc > 1 && strcmp(argv[1], "slave") == 0) {
    // A callback from before the start-up must not survive it.
    Poll_Init();
    Poll_CallbackRealTime([](void *) {}, nullptr, 1000000, false);
    IPCThreadDesc own, second;
    IPC_InitThreadDesc(&own, "MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, nullptr);
    IPC_InitThreadDesc(&second, "UI", IPC_THREAD_CONSOLE, IPC_ROLE_LOCAL_UI, nullptr);
    IPCThread *qel = nullptr, *ui = nullptr;
    bool ok = Slave_Init(&own, &second, &qel, &ui);
    bool fresh = ProcessGlobals_Get()->poll->lists[POLL_REALTIME] == nullptr;
    char line[200];
    snprintf(line, sizeof line, "ok=%d own=%d qel=%d ui=%d qelfd=%d uifd=%d fresh=%d\n",
             ok ? 1 : 0, IPC_GetThreadID(IPC_MyThread()), qel ? IPC_GetThreadID(qel) : -1,
             ui ? IPC_GetThreadID(ui) : -1, qel ? IPC_GetThreadSocket(qel) : -1,
             ui ? IPC_GetThreadSocket(ui) : -1, fresh ? 1 : 0);
    record += line;
  } else {
    record += "argc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; i++) record += "argv[" + std::to_string(i) + "]=" + argv[i] + "\n";
    record += "uid=" + std::to_string(getuid()) + " euid=" + std::to_string(geteuid()) + "\n";
  }
  const char *path = getenv("HALVEX_STUB_RECORD");
  if (!path) return 3;
  FILE *f = fopen(path, "w");
  if (!f) return 4;
  fputs(record.c_str(), f);
  fclose(f);
  return 0;
}
