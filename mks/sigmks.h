// SigMKS: the display program's signal hooks for a power-on.
//
// While powered on, a crash or core dump first gives the input back to the user (a
// crashed program must not keep the keyboard and pointer grabbed), and SIGINT and SIGHUP
// are logged and ignored.
#pragma once

bool SigMKS_PowerOn(void);
void SigMKS_PowerOff(void);
