#!/usr/bin/env bash
# Runs every benchmark program of the build and writes bench/RESULTS.md with
# the machine, the date and each program's `figure:` and `ratio:` lines.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
out=bench/RESULTS.md
{
  echo "# Benchmark results"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "- machine: $(uname -srm), $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)"
  echo "- cpu: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)"
  type=$(grep -E '^CMAKE_BUILD_TYPE' "$build/CMakeCache.txt" | cut -d= -f2)
  echo "- build: ${type:-RelWithDebInfo, the project default}"
  echo
} >"$out"
status=0
shopt -s nullglob
for program in $(find "$build/bench" -mindepth 2 -maxdepth 2 -type f -executable 2>/dev/null | sort); do
  [ -x "$program" ] || continue
  name=$(basename "$program")
  echo "--- $name"
  if ! lines=$("$program" 2>&1); then
    echo "$lines" | tail -n 20 >&2
    echo "benchmark $name failed" >&2
    status=1
    continue
  fi
  echo "$lines" | grep -E '^(figure|ratio):' || true
  {
    echo "## $name"
    echo
    echo '```'
    echo "$lines" | grep -E '^(figure|ratio):' || echo "(no figures)"
    echo '```'
    echo
  } >>"$out"
done
echo "wrote $out"
exit $status
