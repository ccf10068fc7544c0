#!/usr/bin/env bash
# Sets up, builds both presets (default and asan) and runs every test of both.
# Exits non-zero on the first failure.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash tools/setup.sh
for preset in default asan; do
  echo "=== preset $preset: configure and build"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  echo "=== preset $preset: tests"
  ctest --preset "$preset"
done
