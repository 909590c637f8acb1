#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS on a copy
# of its seed corpus (the repository's corpus is never written). Fails when a
# target crashes, leaks or trips a sanitizer.
set -euo pipefail
seconds=${1:-60}
build=${FUZZ_BUILD:-build-fuzz}
cd "$(dirname "$0")/.."

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DTALIX_FUZZ=ON \
  -DTALIX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzzers

# fuzz_one BINARY CORPUS: one target for SECONDS on a scratch copy of its corpus;
# its log stays in the build folder.
fuzz_one() {
  local binary=$1 corpus=$2 name work status=0
  name=$(basename "$binary")
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  if ! ASAN_OPTIONS=detect_leaks=1 "$binary" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$build/$name-" "$work" >"$build/$name.log" 2>&1; then
    status=1
  fi
  rm -rf "$work"
  return $status
}

# Each target is single-threaded: run as many at once as there are cores.
jobs=$(nproc)
status=0
declare -A running=()
# report PID EXIT-STATUS
report() {
  local pid=$1 name=${running[$1]}
  if [ "$2" -eq 0 ]; then
    echo "--- fuzz $name for ${seconds}s: passed"
    grep -E 'stat::number_of_executed_units|Done' "$build/$name.log" | tail -n 2 || true
  else
    echo "FUZZ FAILURE: $name (log: $build/$name.log)" >&2
    tail -n 40 "$build/$name.log" >&2
    status=1
  fi
  unset "running[$pid]"
}
shopt -s nullglob
for entry in "$build"/fuzzers/*.txt; do
  read -r binary corpus <"$entry"
  while [ ${#running[@]} -ge "$jobs" ]; do
    rc=0
    wait -n -p done_pid "${!running[@]}" || rc=$?
    report "$done_pid" "$rc"
  done
  fuzz_one "$binary" "$corpus" &
  running[$!]=$(basename "$binary")
done
for pid in "${!running[@]}"; do
  rc=0
  wait "$pid" || rc=$?
  report "$pid" "$rc"
done
exit $status
