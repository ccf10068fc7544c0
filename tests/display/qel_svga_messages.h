// The test messages of the SVGA QEL stand-in (tests/peers/qel_svga.py, on top of
// qel_mem.py's): their ids, and the one table that registers them all on our side.
#pragma once

#include "ipc/ipc_fixture.h"

namespace qelsvga {

constexpr int kMsgReadFile = 950;   // (offset, length) -> the backing file's bytes
constexpr int kMsgWriteFile = 951;  // (offset, bytes) -> 0
constexpr int kMsgSend = 960;       // (id, args) -> the reply's values
constexpr int kMsgSeen = 961;       // () -> what came from us since the last 961
constexpr int kMsgSetField = 962;   // (field, value) -> 0, -1 for an unknown field
constexpr int kMsgGetField = 963;   // (field) -> its value
constexpr int kMsgQueue = 964;      // (words) -> 0 once the guest queued them in the FIFO
constexpr int kMsgSetRing = 965;    // (min, max) -> 0
constexpr int kMsgRing = 966;       // () -> "min,max,next,stop"

inline void RegisterMessages() {
  static const ipctest::TestRow rows[] = {
      {kMsgReadFile, "QELMem_ReadFile", ">d>d<b", QELFER_SAFE_CALL},
      {kMsgWriteFile, "QELMem_WriteFile", ">d>b<d", QELFER_SAFE_CALL},
      {kMsgSend, "QELSvga_Send", ">d>s<s", QELFER_SAFE_CALL},
      {kMsgSeen, "QELSvga_Seen", "<s", QELFER_SAFE_CALL},
      {kMsgSetField, "QELSvga_SetField", ">s>d<d", QELFER_SAFE_CALL},
      {kMsgGetField, "QELSvga_GetField", ">s<d", QELFER_SAFE_CALL},
      {kMsgQueue, "QELSvga_Queue", ">s<d", QELFER_SAFE_CALL},
      {kMsgSetRing, "QELSvga_SetRing", ">d>d<d", QELFER_SAFE_CALL},
      {kMsgRing, "QELSvga_Ring", "<s", QELFER_SAFE_CALL},
  };
  ipctest::RegisterRows(rows);
}

}  // namespace qelsvga
