// This program's handler bindings and the forwarders that the foundation leaves open for
// IPC: the barriers' messages, the "prefqel." preferences and the shared-memory questions.
#include <cstring>

#include "ipc/appstate.h"
#include "foundation/log.h"
#include "foundation/mem.h"
#include "foundation/msg.h"
#include "foundation/preference.h"
#include "foundation/slavewalk.h"
#include "ipc/catalog.h"
#include "ipc/ipc.h"

namespace {

constexpr int kBindersPerProgram = 8;
constexpr int kProgramCount = 3;

struct CatalogBinders {
  IPCCatalogBinder binders[kProgramCount][kBindersPerProgram];
  int count[kProgramCount];
};
CatalogBinders catalogBinders;

// Set by IPCCatalog_SetProgram; -1 until then.
int catalogProgram = -1;

// --- Forwarders of the barriers (messages 460-463) ---
// Without a QEL process there is nobody to meet: the barrier is passed at once, as the
// walk does when no sender is installed.

bool CatalogBarrierHasQEL(void) {
  if (IPC_QELConnected()) {
    return true;
  }
  BarrierDone(1);
  return false;
}
void CatalogBarrierFirst(const char *walkName, int32_t threadId) {
  if (CatalogBarrierHasQEL()) QELfer_Send(460, nullptr, walkName, threadId);
}
void CatalogBarrierLast(const char *walkName, int32_t threadId) {
  if (CatalogBarrierHasQEL()) QELfer_Send(461, nullptr, walkName, threadId);
}
void CatalogBarrierBarrier(const char *walkName, const char *pointName, int32_t threadId) {
  if (CatalogBarrierHasQEL()) QELfer_Send(462, nullptr, walkName, pointName, threadId);
}
void CatalogBarrierFail(const char *walkName) {
  if (IPC_QELConnected()) QELfer_Send(463, nullptr, walkName);
}

// --- Forwarders of the "prefqel." preferences (messages 650-657) ---
// Without a QEL process (or without its answer) a get keeps the caller's default and a
// set is dropped: the value lives nowhere else.

bool CatalogPrefGetBool(bool defaultValue, const char *key) {
  uint8_t value = defaultValue ? 1 : 0;
  if (IPC_QELConnected()) QELfer_Send(653, nullptr, (int32_t)defaultValue, key, &value);
  return value != 0;
}
int32_t CatalogPrefGetTriState(int32_t defaultValue, const char *key) {
  int32_t value = defaultValue;
  if (IPC_QELConnected()) QELfer_Send(654, nullptr, defaultValue, key, &value);
  return value;
}
int32_t CatalogPrefGetLong(int32_t defaultValue, const char *key) {
  int32_t value = defaultValue;
  if (IPC_QELConnected()) QELfer_Send(655, nullptr, defaultValue, key, &value);
  return value;
}
char *CatalogPrefGetString(const char *defaultValue, const char *key) {
  char *value = nullptr;
  if (!IPC_QELConnected() || QELfer_Send(656, nullptr, defaultValue, key, &value) != QELFER_OK) {
    return defaultValue != nullptr ? strdup(defaultValue) : nullptr;
  }
  return value;
}
void CatalogPrefSetBool(bool value, const char *key) {
  if (IPC_QELConnected()) QELfer_Send(650, nullptr, (int32_t)value, key);
}
void CatalogPrefSetLong(int32_t value, const char *key) {
  if (IPC_QELConnected()) QELfer_Send(651, nullptr, value, key);
}
void CatalogPrefSetString(const char *value, const char *key) {
  if (IPC_QELConnected()) QELfer_Send(652, nullptr, value, key);
}
void CatalogPrefResetHints(void) {
  if (IPC_QELConnected()) QELfer_Send(657, nullptr);
}

// --- Forwarders of the shared-memory questions (messages 260, 261, 550) ---
// The QEL process is named explicitly: sending by type with nobody of that type
// connected would be fatal in the message layer, and a missing peer is not our bug.

IPCThread *CatalogMemQEL(const char *what) {
  IPCThread *qel = IPC_LookupThreadByType(IPC_TYPE_QEL);
  if (!qel) Log_Warning("Mem: no QEL process to ask for %s\n", what);
  return qel;
}
bool CatalogMemAnswered(const char *what, QELferStatus status) {
  if (status != QELFER_OK) Log_Warning("Mem: no answer for %s (status %d)\n", what, (int)status);
  return status == QELFER_OK;
}
bool CatalogMemBackingFile(char **fileName, int32_t *number) {
  IPCThread *qel = CatalogMemQEL("the backing file");
  return qel && CatalogMemAnswered("the backing file", QELfer_Send(260, qel, fileName, number));
}
bool CatalogMemRegionOffset(const char *name, int32_t *offset) {
  IPCThread *qel = CatalogMemQEL("a region offset");
  return qel && CatalogMemAnswered("a region offset", QELfer_Send(261, qel, name, offset));
}
bool CatalogMemSharedAreaOffset(const char *name, uint32_t size, int32_t *offset) {
  IPCThread *qel = CatalogMemQEL("a block offset");
  return qel && CatalogMemAnswered("a block offset",
                                   QELfer_Send(550, qel, name, (int32_t)size, offset));
}

// --- Log handlers (660-662): local peers only, see IPCCatalog_CallerIsLocal ---

void CatalogLogSwitchFileStart(void) { (void)LogSlaveSwitchFileStart(); }
void CatalogLogSwitchFile(const char *name, int32_t removeOld) {
  if (name == nullptr || name[0] == '\0') {
    Log_Warning("IPC: LogSlaveSwitchFile without a file name ignored\n");
    return;
  }
  Log_SwitchFile(name, removeOld != 0);
}
void CatalogLogUpdateState(int32_t logging, int32_t append) {
  LogUpdateState(logging != 0, append != 0);
}

void InstallForwarders(void) {
  // The barrier waits in IPC passes and names us by our IPC thread id.
  SlaveBarrierHooks barrier = {CatalogBarrierFirst, CatalogBarrierLast, CatalogBarrierBarrier,
                               CatalogBarrierFail,  QELfer_WaitStep,    IPC_GetCurrentThreadID};
  Slave_SetBarrierHooks(&barrier);

  PreferenceHooks pref = {IPC_MyThreadType,     IPC_MyThreadRoleSet,  CatalogPrefGetBool,
                          CatalogPrefGetTriState, CatalogPrefGetLong, CatalogPrefGetString,
                          CatalogPrefSetBool,   CatalogPrefSetLong,   CatalogPrefSetString,
                          CatalogPrefResetHints};
  Preference_SetHooks(&pref);

  MemQELHooks mem = {CatalogMemBackingFile, CatalogMemRegionOffset, CatalogMemSharedAreaOffset};
  Mem_SetQELHooks(&mem);
}

// The IPC layer's own messages and the log and barrier ends, in every program.
void BindCommon(void) {
  IPCCatalog_Bind(3, IPC_Version);
  IPCCatalog_Bind(4, IPC_Farewell);
  IPCCatalog_Bind(250, QELferPrintIPCStats);
  IPCCatalog_Bind(270, QELfer_NOP);
  IPCCatalog_Bind(271, IPC_CallerID);
  IPCCatalog_Bind(272, IPC_GetCurrentThreadID);
  IPCCatalog_Bind(273, IPC_GetThreadIDUsername);
  IPCCatalog_Bind(464, BarrierDone);
  IPCCatalog_BindLocalOnly<660, CatalogLogSwitchFileStart>();
  IPCCatalog_BindLocalOnly<661, CatalogLogSwitchFile>();
  IPCCatalog_BindLocalOnly<662, CatalogLogUpdateState>();
}

void BindConsole(void) {
  IPCCatalog_Bind(240, IPCTest_AtomicIn);
  IPCCatalog_Bind(241, IPCTest_AtomicOut);
  IPCCatalog_Bind(242, IPCTest_AtomicMixed1);
  IPCCatalog_Bind(243, IPCTest_AtomicMixed2);
  IPCCatalog_Bind(244, IPCTest_ArrayMixed1);
  IPCCatalog_Bind(245, IPCTest_ArrayMixed2);
  IPCCatalog_Bind(246, IPCTest_ArrayMixed3);
  IPCCatalog_Bind(247, IPCTest_ReturnInt);
  IPCCatalog_Bind(248, IPCTest_ReturnDouble);
  IPCCatalog_Bind(249, IPCTest_ReturnString);
  IPCCatalog_Bind(350, AppState_SetState);
  IPCCatalog_Bind(420, Msg_PostBlocking);
  IPCCatalog_Bind(421, Msg_PostRemote);
  IPCCatalog_Bind(422, Msg_ChooseFile);
  IPCCatalog_Bind(423, Msg_QuestionRemote);
  IPCCatalog_Bind(424, Msg_ProgressRemote);
  IPCCatalog_Bind(425, Msg_HintRemote);
}

}  // namespace

void IPCCatalog_BindProgram(IPCCatalogProgram program) {
  BindCommon();
  if (program == IPCCATALOG_PROGRAM_CONSOLE) {
    BindConsole();
  }
  int p = (int)program;
  if (p >= 0 && p < kProgramCount) {
    for (int i = 0; i < catalogBinders.count[p]; i++) {
      catalogBinders.binders[p][i]();
    }
  }
}

void IPCCatalog_SetProgram(IPCCatalogProgram program) { catalogProgram = (int)program; }

bool IPCCatalog_Init(void) {
  IPCCatalogProgram program = catalogProgram >= 0
                                  ? (IPCCatalogProgram)catalogProgram
                                  : IPCCatalog_ProgramOfThreadType(IPC_MyThreadType());
  IPCCatalog_RegisterAll();
  IPCCatalog_BindProgram(program);
  InstallForwarders();
  return true;
}

bool IPCCatalog_AddBinder(IPCCatalogProgram program, IPCCatalogBinder binder) {
  int p = (int)program;
  if (p < 0 || p >= kProgramCount || binder == nullptr ||
      catalogBinders.count[p] >= kBindersPerProgram) {
    return false;
  }
  catalogBinders.binders[p][catalogBinders.count[p]++] = binder;
  return true;
}
