// halvex-console: the remote console of a virtual machine.
#include "console/guimain.h"

int main(int argc, char **argv) { GuiMain_Main(argc, argv); }
