// GXSerial and GXParallel: the serial and parallel port pages of the configuration editor.
//
// Both pages are one engine over a table that says what differs (how many ports, their
// types and short names, the keys, and the parallel port's bidirectional rule). A page
// owns its record: per port a local copy of every value with one dirty flag each and the
// connection-state word, the outline entries under the "serial" or "parallel" group, and
// the panel that shows the selected port. Values come from the QEL process (hostile): an
// unknown type falls back to the first row, file names are cut to a bounded length.
#pragma once

#include <X11/Intrinsic.h>

#include <cstdint>

struct GuiHostState;
struct ConfigEditor;
struct ConfigPortPage;

constexpr int GXSERIAL_PORTS = 4;
constexpr int GXPARALLEL_PORTS = 2;

// The connection-state word of a port: what the running virtual machine says of it.
enum GXPortConnState : int32_t {
  GXPORT_CONNECTED = 0,     // connected to a host resource: the panel cannot be edited
  GXPORT_DISCONNECTED = 1,  // registered but not connected: editable but for presence
  GXPORT_UNKNOWN = 2,       // not registered by a running machine: everything editable
};

ConfigPortPage *GXSerial_CreatePage(GuiHostState *host, ConfigEditor *editor, Widget container, Widget parentEntry,
                                    Widget detail, Widget dialog);
ConfigPortPage *GXParallel_CreatePage(GuiHostState *host, ConfigEditor *editor, Widget container,
                                      Widget parentEntry, Widget detail, Widget dialog);
// TRUE when any dirty flag of any port is set.
bool GXSerial_IsModified(const ConfigPortPage *page);
bool GXParallel_IsModified(const ConfigPortPage *page);

// The default of "parallel%d.bidirectional" on a host kernel of that version: hosts from
// 2.2 on drive a parallel port both ways.
bool GXParallel_BidirectionalDefault(int32_t major, int32_t minor);
// The connection-state word after a change of application state machine (0 power, 1
// suspension) to newState, given the power state before it (a GuiAppState value, 0 when
// unknown) and whether the machine is suspended to disk or checkpointed.
int32_t GXPort_StateWordAfter(int machine, int32_t newState, int32_t powerBefore, bool suspendedOrCheckpointed,
                              int32_t word);
