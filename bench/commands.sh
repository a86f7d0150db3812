#!/usr/bin/env bash
# Whole-command timings of rules-backtest on .chunk + .fchunk inputs: median wall time and peak memory over a few
# runs, with and without writing the result file. Needs a Release build with -DZEPH_BENCH=ON.
# Usage: bench/commands.sh [build-dir] [bars ...]   (default: build/release-bench 1000000)
# ZEPH_BIN=path times another zeph binary (an earlier build, for a before / after ratio) on the same inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release-bench}
shift || true
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000000)
zeph=${ZEPH_BIN:-$build/zeph}
data=${ZEPH_BENCH_DATA:-/tmp/zeph-bench-commands-$(id -u)}
mkdir -p "$data"

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

for n in "${sizes[@]}"; do
  stem="$data/bars_$n"
  [ -f "$stem.chunk" ] || "$build/make_command_data" "$data" "$n"
  runs=$(( n >= 5000000 ? 3 : 7 ))
  size_mb=$(( ($(stat -c %s "$stem.chunk") + $(stat -c %s "$stem.fchunk")) / 1048576 ))
  for mode in plain output; do
    times=() rss=()
    for _ in $(seq "$runs"); do
      args=(rules-backtest --data "$stem.chunk" --features-chunk "$stem.fchunk" --rules "$data/rules.json")
      [ "$mode" = output ] && args+=(--output "$data/result_$n.json")
      /usr/bin/time -f "%e %M" -o "$data/time.txt" "$zeph" "${args[@]}" >/dev/null
      read -r t m < "$data/time.txt"
      times+=("$t") rss+=("$m")
    done
    t=$(printf '%s\n' "${times[@]}" | median)
    m=$(printf '%s\n' "${rss[@]}" | median)
    out_mb=0
    [ "$mode" = output ] && out_mb=$(( $(stat -c %s "$data/result_$n.json") / 1048576 ))
    # The memory goal of a .chunk run: its input files, its outputs and 64 MiB.
    printf 'rules-backtest %9d bars %-6s median %6.3f s over %d runs, peak RSS %5d MiB (inputs %d MiB, result %d MiB, budget %d MiB)\n' \
      "$n" "$mode" "$t" "$runs" $(( m / 1024 )) "$size_mb" "$out_mb" $(( size_mb + out_mb + 64 ))
  done
done
