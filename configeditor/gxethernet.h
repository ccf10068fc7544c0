// GXNet: the Ethernet adapters page of the configuration editor.
//
// Owns the page record: the three adapters with a local copy and a dirty flag of each
// value (installed, connection type, custom network), their outline entries under the
// "ethernet" group, and the panel "ethernet" that shows the selected adapter. The panel
// is editable only while the virtual machine is powered off; the connection types offered
// depend on the kind of QEL process. Values come from the QEL process (hostile): an
// unknown connection type falls back to the first row and network names are cut.
#pragma once

#include <X11/Intrinsic.h>

#include <cstdint>

struct GuiHostState;
struct ConfigEditor;
struct ConfigNetPage;

constexpr int GXNET_ADAPTERS = 3;

ConfigNetPage *GXNet_CreatePage(GuiHostState *host, ConfigEditor *editor, Widget container, Widget parentEntry,
                                Widget detail, Widget dialog);
bool GXNet_IsModified(const ConfigNetPage *page);
// Rebuilds the connection-type list for a QEL process of that type (the monitor device is
// offered only by type 2). The page also follows the console's type on its own each time
// it shows an adapter.
void GXNet_SetQELType(int32_t type);
