// Shared set-up of the shared-memory tests: our IPC layer with the catalog, declared as
// a display program, and the QEL stand-in of tests/peers/qel_mem.py on a socket pair,
// owning the backing file in a fresh directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/mem.h"
#include "foundation/monaction.h"
#include "foundation/msg.h"
#include "foundation/slavewalk.h"
#include "ipc/catalog.h"
#include "tests/ipc/ipc_fixture.h"

namespace memtest {

// The stand-in's defaults (see qel_mem.py).
constexpr int64_t kAreaOffset = 0x10000;
constexpr int64_t kActionBlock = 8192;
constexpr int64_t kActionsInFile = kAreaOffset + kActionBlock;

// The stand-in's test messages.
constexpr int kMsgReadFile = 950;
constexpr int kMsgWriteFile = 951;
constexpr int kMsgBarriers = 952;

class QELStandIn {
 public:
  ipctest::Env env;
  IPCThread *qel = nullptr;
  pid_t pid = -1;
  std::string dir;

  // Starts our side and the stand-in with extra arguments (e.g. "--offset",
  // "SharedArea=-4096").
  void Start(const std::vector<std::string> &args = {}) {
    env.Start("MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS);
    IPCCatalog_Init();
    static const ipctest::TestRow rows[] = {
        {kMsgReadFile, "QELMem_ReadFile", ">d>d<b", QELFER_SAFE_CALL},
        {kMsgWriteFile, "QELMem_WriteFile", ">d>b<d", QELFER_SAFE_CALL},
        {kMsgBarriers, "QELMem_Barriers", "<s", QELFER_SAFE_CALL},
    };
    ipctest::RegisterRows(rows);
    Msg_Reset(false);
    qel = env.StartStandIn("qel_mem.py", "halvex-mem-test", args, &pid, &dir);
    ASSERT_NE(qel, nullptr);
  }

  // Everything of ours goes down; the stand-in sees the socket close and must end with
  // status 0 (anything else means it saw a message it did not expect).
  void Stop() {
    MonitorAction_Exit();
    SharedArea_Exit();
    Mem_Exit();
    env.StopStandIn(&pid, &dir);
    Msg_Reset(false);
  }

  // Bytes of the backing file as the stand-in reads them.
  std::vector<uint8_t> FileBytes(int64_t offset, int32_t length) {
    QELferOwnedBlob blob = {};
    EXPECT_EQ(QELfer_Send(kMsgReadFile, qel, (int32_t)offset, length, &blob), QELFER_OK);
    std::vector<uint8_t> out(static_cast<uint8_t *>(blob.data),
                             static_cast<uint8_t *>(blob.data) + blob.size);
    free(blob.data);
    return out;
  }

  // Writes bytes into the backing file through the stand-in.
  void PokeFile(int64_t offset, const std::vector<uint8_t> &bytes) {
    int32_t done = -1;
    EXPECT_EQ(QELfer_Send(kMsgWriteFile, qel, (int32_t)offset,
                          QELferBlob{bytes.data(), (uint32_t)bytes.size()}, &done),
              QELFER_OK);
    EXPECT_EQ(done, 0);
  }

  std::string Barriers() {
    char *text = nullptr;
    EXPECT_EQ(QELfer_Send(kMsgBarriers, qel, &text), QELFER_OK);
    std::string out = text ? text : "";
    free(text);
    return out;
  }
};

// Little-endian words as bytes.
inline std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; i++) out.push_back((uint8_t)(w >> (8 * i)));
  }
  return out;
}

}  // namespace memtest
