// Kurno: the kernel monitor device and the I/O privilege level.
//
// Owns the descriptor of the host's kernel monitor device "/dev/kurno" (a driver of the
// virtual machine monitor, outside this system), its interface-version check, the few
// requests this process makes of it (the physical page of an address, permission to dump
// core, the self-test count), and the "IOPL" start-up row that probes for a hypervisor
// guest channel and raises the I/O privilege level.
//
// Both the device and the privilege calls sit behind one table of functions, so tests
// answer the driver's commands with a fake and never raise I/O privilege for real.
#pragma once

#include <cstdint>

// The driver's commands that the system relies on.
constexpr uint32_t KURNO_CMD_VERSION = 201;
constexpr uint32_t KURNO_CMD_SELFTEST_MARK = 202;
constexpr uint32_t KURNO_CMD_SELFTEST_COUNT = 205;
constexpr uint32_t KURNO_CMD_USER_ADDR_TO_PAGE = 209;
constexpr uint32_t KURNO_CMD_ALLOW_CORE_DUMP = 223;
constexpr uint32_t KURNO_CMD_CACHED = 222;
// The interface version required: major 3, minor 0.
constexpr int32_t KURNO_VERSION = 0x30000;

// The seam. Every slot is required when a table is installed.
struct KurnoSeams {
  // Opens path read-write with the effective user id 0 for the call; fd or -1 (errno).
  int (*openDevice)(const char *path);
  int (*closeDevice)(int fd);
  // 0, or -1 (errno).
  int (*setCloseOnExec)(int fd);
  // The driver's answer to command with argument; -1 (errno) when the call fails.
  int (*ioctl)(int fd, uint32_t command, unsigned long argument);
  // Raises the I/O privilege level with the effective user id 0 for the call.
  int (*raiseIOPL)(int level);
  // The guarded read of the hypervisor guest channel (Hostinfo_ProbeGuestPort).
  uint32_t (*probeGuestPort)(void);
};
// Copies the table; NULL restores the real device and privilege calls.
void Kurno_SetSeams(const KurnoSeams *seams);
// A device of our own for machines that have no kernel monitor device (a demonstration
// server, the tests of the whole road): it answers the version check, grants nothing
// (no core dumps, no I/O privilege) and opens /dev/null in its
// place. Installed only where the setting "kurno.standIn" asks for it.
const KurnoSeams *Kurno_StandInSeams(void);

// Module-table init "Kurno"; FALSE (error posted) when the device does not open.
bool Kurno_Init(void);
// Module-table exit: Kurno_Close.
void Kurno_Exit(void);
bool Kurno_Open(void);
void Kurno_Close(void);
// Close and open again; a failure to open is fatal.
void Kurno_Reopen(void);
const char *Kurno_DevicePath(void);  // "/dev/kurno"
int Kurno_GetFd(void);               // -1 when closed
// The physical page number of a user address (command 209); 0 or below is fatal.
uint32_t Kurno_UserAddrToPage(uintptr_t address);
// Whether this process may dump core (command 223). Fills the signal module's hook.
bool Kurno_AllowCoreDump(void);
// -1 (message appended) when the driver's count does not grow by exactly one for a
// second descriptor, else the first count.
int32_t Kurno_SelfTest(void);

// The thin operations on the commands 202-236 that nothing in the system sends: the
// argument is passed as the command's row says (0, the caller's, its low byte, or
// none); bool rows give 0 or 1; command 216 stores its answer into *stored and gives 0;
// command 222 is asked once and then answered from the cache. -1 (logged) for a command
// outside the table or with the device closed.
int32_t Kurno_Command(uint32_t command, uint32_t argument, int32_t *stored);

// Module-table init "IOPL": the guest-channel probe, then I/O privilege level 3; TRUE.
bool IOPL_Init(void);
// Whether the guest-channel probe answered at the last IOPL_Init.
bool IOPL_ProbeAnswered(void);

