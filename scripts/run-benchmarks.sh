#!/usr/bin/env bash
# Runs the benchmark programs of a build.
#
# Every program's `figure:`, `ratio:` and `curve:` lines go to
# bench/results/latest.txt, with the date, the machine, the load and the time
# each program took; its whole output goes to bench/results/logs/<program>.log.
# bench/RESULTS.md keeps its prose: only the block between its two `figures`
# markers is written again, from latest.txt. service_bench's curve lines are
# drawn as bench/scaling.svg (gnuplot), which that block links to.
#
# Usage: run-benchmarks.sh [build folder] [program ...]
#   Naming programs runs only those; their lines go to bench/results/partial.txt
#   and RESULTS.md and the drawing are left as they are.
set -euo pipefail
build=${1:-build}
[ $# -gt 0 ] && shift
cd "$(dirname "$0")/.."
results=bench/results
mkdir -p "$results/logs"

# The steadiest measurements first, the service's test networks last.
order=(engine_bench miop_bench relay_bench trader_bench service_bench)
all=$(find "$build/bench" -mindepth 2 -maxdepth 2 -type f -executable 2>/dev/null | sort)
programs=()
if [ $# -gt 0 ]; then
  programs=("$@")
  out=$results/partial.txt
else
  for name in "${order[@]}"; do
    grep -q "/$name\$" <<<"$all" && programs+=("$name")
  done
  for path in $all; do
    name=$(basename "$path")
    [[ " ${order[*]} " == *" $name "* ]] || programs+=("$name")
  done
  out=$results/latest.txt
fi
[ ${#programs[@]} -gt 0 ] || { echo "run-benchmarks: no benchmark programs in $build/bench" >&2; exit 1; }

# Writes the figures block of markdown file doc from results file raw (drawing:
# the curve's SVG beside doc, or ""): in place of the block between the
# markers, or after the title when there is none yet.
write_figures_block() {
  local raw=$1 drawing=$2 doc=$3 block
  block=$(mktemp)
  {
    echo "$begin_marker"
    awk '
      /^# total:/ { if (open) print "```"; open = 0; print ""; sub(/^# /, "- "); print; next }
      /^# / { sub(/^# /, "- "); print; next }
      /^## / { if (open) print "```"; sub(/^## /, ""); print ""; print "## " $0; print ""; print "```"; open = 1; next }
      { print }
      END { if (open) print "```" }' "$raw"
    if [ -n "$drawing" ]; then
      echo
      echo "The scaling curve of service_bench: [$drawing]($drawing)"
      echo
      echo "![service_bench: memory, CPU share and join time by simulated hosts]($drawing)"
    fi
    echo "$end_marker"
  } >"$block"
  if grep -qF "$begin_marker" "$doc" 2>/dev/null; then
    awk -v block="$block" -v b="$begin_marker" -v e="$end_marker" '
      $0 == b { while ((getline line < block) > 0) print line; skip = 1; next }
      $0 == e { skip = 0; next }
      !skip { print }' "$doc" >"$doc.new"
  else
    { head -n 1 "$doc" 2>/dev/null || echo "# Benchmark results"; echo; cat "$block"; echo
      tail -n +2 "$doc" 2>/dev/null || true; } >"$doc.new"
  fi
  mv "$doc.new" "$doc"
  rm -f "$block"
}
begin_marker="<!-- figures: written by make bench from bench/results/latest.txt; edit outside this block -->"
end_marker="<!-- figures end -->"

started=$SECONDS
type=$(grep -E '^CMAKE_BUILD_TYPE' "$build/CMakeCache.txt" 2>/dev/null | cut -d= -f2 || true)
{
  echo "# date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "# machine: $(uname -srm), $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)"
  echo "# cpu: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)"
  echo "# build: ${type:-RelWithDebInfo, the project default}"
  echo "# load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$out"
status=0
for name in "${programs[@]}"; do
  program=$(grep "/$name\$" <<<"$all" | head -n 1 || true)
  if [ -z "$program" ]; then
    echo "run-benchmarks: $name is not built in $build/bench" >&2
    status=1
    continue
  fi
  echo "--- $name"
  log=$results/logs/$name.log
  begin=$SECONDS
  verdict=""
  if ! "$program" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "benchmark $name failed (its figures are kept, marked failed)" >&2
    verdict=", failed"
    status=1
  fi
  lines=$(grep -E '^(figure|ratio|curve):' "$log" || true)
  [ -n "$lines" ] && echo "$lines" | grep -v '^curve:' || true
  {
    echo "## $name ($((SECONDS - begin)) s$verdict)"
    echo "${lines:-(no figures)}"
  } >>"$out"
done
echo "# total: $((SECONDS - started)) s, load at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out"
echo "wrote $out"

if [ "$out" = "$results/latest.txt" ]; then
  # The curve: hosts, copies, resident bytes, CPU %, mean and maximum
  # replication ms, join s.
  grep -E '^curve:' "$out" | cut -d' ' -f2- >"$results/curve.dat" || true
  svg=""
  if [ -s "$results/curve.dat" ] && ! command -v gnuplot >/dev/null; then
    echo "run-benchmarks: gnuplot is not installed (scripts/install-deps.sh); the curve is not drawn" >&2
  elif [ -s "$results/curve.dat" ]; then
    if gnuplot -e "data='$results/curve.dat'; out='bench/scaling.svg'" bench/scaling.gp; then
      svg=scaling.svg
      echo "drew bench/scaling.svg"
    else
      echo "run-benchmarks: gnuplot failed; the curve is not drawn" >&2
    fi
  fi
  write_figures_block "$out" "$svg" bench/RESULTS.md
  echo "updated the figures of bench/RESULTS.md"
fi
echo "benchmarks took $((SECONDS - started)) s"
exit $status
