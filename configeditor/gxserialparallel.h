// GXSerial and GXParallel: the serial and parallel port pages of the configuration editor.
//
// Both pages are one engine over a table that says what differs (how many ports, their
// types and short names, the keys, and the parallel port's bidirectional rule). A page
// owns its record: per port a local copy of every value with one dirty flag each and the
// connection-state word (which the console's device-panel table writes), the outline
// entries under the "serial" or "parallel" group, and the panel that shows the selected
// port. Values come from the QEL process (hostile): an unknown type falls back to the
// first row, file names are cut to a bounded length.
#pragma once

#include <X11/Intrinsic.h>

#include <cstdint>

struct GuiHostState;
struct ConfigEditor;
struct ConfigPortPage;

constexpr int GXSERIAL_PORTS = 4;
constexpr int GXPARALLEL_PORTS = 2;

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
