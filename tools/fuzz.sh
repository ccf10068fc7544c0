#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them on their seed corpora, one per
# core at the same time (at most 8), each for a bounded time (FUZZ_SECONDS, default 60).
# Each target's output goes to build/fuzz/logs/<name>.log; the script fails, naming every
# target that failed, when any of them does.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
seconds=${FUZZ_SECONDS:-60}
jobs=$(nproc)
(( jobs > 8 )) && jobs=8
cmake --preset fuzz
cmake --build --preset fuzz
logs="$here/build/fuzz/logs"
mkdir -p "$logs"
shopt -s nullglob

# Seeds first, one after the other: they are quick, and a target must not start on a
# half-written corpus.
targets=()
for exe in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$exe")
  # Absolute: a target may change its working directory.
  corpus="$here/build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
  seed="build/fuzz/fuzz/${name%_fuzz}_seed"
  [ -x "$seed" ] && "$seed" "$corpus"
  targets+=("$name")
done

declare -A running=()  # pid -> target
failed=()

# Waits for one target to end and records how it went.
reap() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local name=${running[$pid]}
  unset "running[$pid]"
  if (( status == 0 )); then
    echo "=== fuzz $name: ok"
  else
    echo "=== fuzz $name: FAILED (status $status), last lines of $logs/$name.log:"
    tail -n 20 "$logs/$name.log" || true
    failed+=("$name")
  fi
}

echo "=== fuzzing ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
for name in "${targets[@]}"; do
  while (( ${#running[@]} >= jobs )); do reap; done
  "build/fuzz/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$here/build/fuzz/$name-" "$here/build/fuzz/corpus/$name" \
    > "$logs/$name.log" 2>&1 &
  running[$!]=$name
done
while (( ${#running[@]} > 0 )); do reap; done

if (( ${#failed[@]} > 0 )); then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
echo "=== every fuzz target ran ${seconds}s without a finding"
