#!/usr/bin/env bash
# Sets up, builds the default preset and installs the programs into PREFIX
# (default: ./install). The console program is started from here once it exists.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
prefix=${PREFIX:-$here/install}
bash tools/setup.sh
cmake --preset default -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --build --preset default
cmake --install build/default --prefix "$prefix"
echo "Built and installed into $prefix: bin/halvex-mks (halvex-console does not exist yet)."
