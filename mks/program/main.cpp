// halvex-mks: the display program.
#include "mks/mksmain.h"

int main(int argc, char **argv) { return MKSMain_Main(argc, argv); }
