#!/usr/bin/env bash
# The command line as whole processes beside the least a process can do for the same work, alternating run by run
# (bench/tools/process_timings): `zeph --version` and `zeph info --data examples/sp500.csv` beside a one-line C++
# program, and a 1 M-bar rules-backtest of .chunk + .fchunk inputs beside a program that reads the same two files,
# checks every bar and sums the closes (bench/tools/read_baseline). The inputs are made here: a random walk with an
# "rsi" column (RSI 14 of the closes) written as CSV, then converted with zeph's own convert and convert-features.
# Needs a Release build with -DZEPH_BENCH=ON.
# Usage: bench/startup.sh [build-dir] [rounds]   (default: build/release-bench 41)
# ZEPH_BASE=path/to/zeph adds the same commands of another build, labelled "…@base", with each ratio to it; the
# run from CSV is then timed too (it has no baseline program of its own).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release-bench}
rounds=${2:-41}
zeph=$build/zeph
base=${ZEPH_BASE:-}
n=${ZEPH_BENCH_BARS:-1000000}
data=${ZEPH_BENCH_DATA:-/tmp/zeph-bench-startup-$(id -u)}
stem=$data/rsi-$n
if [ ! -f "$stem.fchunk" ]; then
  "$build/make_rsi_data" "$data" "$n"
  "$zeph" convert -i "$stem.csv" -o "$stem.chunk" >/dev/null
  "$zeph" convert-features -i "$stem.csv" -o "$stem.fchunk" >/dev/null
fi
width=$(( $(stat -c %s "$stem.fchunk") / 8 / n ))
timings=$build/process_timings

with_base() {  # label, then the arguments of zeph
  local label=$1
  shift
  printf '%s\n' "::" "$label" "$zeph" "$@"
  if [ -n "$base" ]; then printf '%s\n' "::" "$label@base" "$base" "$@"; fi
}
run() { mapfile -t args; "$timings" "$rounds" "${args[@]:1}"; echo; }

run < <(printf '%s\n' "::" "baseline one-line C++" "$build/hello_line"; with_base "zeph --version" --version)
run < <(printf '%s\n' "::" "baseline one-line C++" "$build/hello_line"; with_base "zeph info sp500.csv" info --data examples/sp500.csv)
backtest=(rules-backtest -d "$stem.chunk" --features-chunk "$stem.fchunk" -r "$data/rsi.json" --commission 0.001)
run < <(printf '%s\n' "::" "baseline read()" "$build/read_baseline" "$stem.chunk" "$stem.fchunk" "$width" read
        printf '%s\n' "::" "baseline mmap" "$build/read_baseline" "$stem.chunk" "$stem.fchunk" "$width" map
        with_base "rules-backtest .chunk" "${backtest[@]}")
if [ -n "$base" ]; then
  csv=(rules-backtest -d "$stem.csv" -r "$data/rsi.json" --commission 0.001)
  run < <(with_base "rules-backtest .csv" "${csv[@]}")
fi
