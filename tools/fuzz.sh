#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (FUZZ_SECONDS, default 60) on its seed corpus.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
seconds=${FUZZ_SECONDS:-60}
cmake --preset fuzz
cmake --build --preset fuzz
shopt -s nullglob
for exe in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$exe")
  # Absolute: a target may change its working directory.
  corpus="$here/build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
  seed="build/fuzz/fuzz/${name%_fuzz}_seed"
  [ -x "$seed" ] && "$seed" "$corpus"
  echo "=== fuzz $name for ${seconds}s"
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$here/build/fuzz/" "$corpus"
done
