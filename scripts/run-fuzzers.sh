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

status=0
shopt -s nullglob
for entry in "$build"/fuzzers/*.txt; do
  read -r binary corpus <"$entry"
  name=$(basename "$binary")
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "--- fuzz $name for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 "$binary" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$build/$name-" "$work" >"$build/$name.log" 2>&1; then
    echo "FUZZ FAILURE: $name (log: $build/$name.log)" >&2
    tail -n 40 "$build/$name.log" >&2
    status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "$build/$name.log" | tail -n 2 || true
  fi
  rm -rf "$work"
done
exit $status
