#!/usr/bin/env bash
# Sets up, builds the default preset, installs the programs into PREFIX (default:
# ./install) and runs the demonstration: halvex-console showing a guest screen served by
# halvex-mks -S -g, against a server made of stand-ins (tests/peers/demo.py says which).
# Without $DISPLAY (or with --xvfb) it runs under a private Xvfb, writes a picture of the
# console window, prints its path and ends everything it started; on a display it leaves
# the console to the user (--wait does the same under Xvfb). Options go to demo.py.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
prefix=${PREFIX:-$here/install}
bash tools/setup.sh
cmake --preset default -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build --preset default -j "${JOBS:-6}"
cmake --install build/default --prefix "$prefix" >/dev/null
# The stand-in server: Python peers written for the tests, not a server of this system.
standins="$prefix/lib/halvex/standin-server"
install -d "$standins"
# All of them: the demo's peers import one another, and a list here went stale each time
# one of them started importing a new module.
for peer in tests/peers/*.py; do
  install -m 0644 "$peer" "$standins/$(basename "$peer")"
done
echo "Installed into $prefix: bin/halvex-console, bin/halvex-mks; the stand-in server in $standins."
exec /usr/bin/python3 "$standins/demo.py" --prefix "$prefix" --out "$prefix" "$@"
