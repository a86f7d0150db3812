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

# From CSV: the whole run reading the CSV (bars and features in one pass) against the two conversions and the
# .chunk run together, on the same rows. The result file: the time a run with --output takes beyond the same run
# without it, against dd writing the same bytes with an fsync, each into a file that did not exist.
for n in "${sizes[@]}"; do
  stem="$data/bars_$n"
  [ -f "$stem.csv" ] || "$build/make_command_data" "$data" "$n"
  runs=$(( n >= 5000000 ? 3 : 5 ))
  csv=() conv=() bconv=() fconv=() crun=() plain=() output=() ddw=()
  # dd copies one cached file made here, and runs before the result-file run, so that what it costs does not
  # depend on the binary under test: a result written with direct I/O is not in the page cache, and the memory
  # a run has just freed makes the next program's page cache cheaper to fill on this machine.
  [ -f "$data/result_$n.json" ] || "$zeph" rules-backtest --data "$stem.chunk" --features-chunk "$stem.fchunk" \
    --rules "$data/rules.json" --output "$data/result_$n.json" >/dev/null
  cp "$data/result_$n.json" "$data/dd_source_$n.json"
  cat "$data/dd_source_$n.json" >/dev/null
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%e" -o "$data/t1" "$zeph" rules-backtest --data "$stem.csv" --rules "$data/rules.json" >/dev/null
    csv+=("$(cat "$data/t1")")
    # The three commands one after the other, each timed, so the note can say where the baseline's time goes.
    /usr/bin/time -f "%e" -o "$data/t2a" "$zeph" convert -i "$stem.csv" -o "$data/conv_$n.chunk" >/dev/null
    /usr/bin/time -f "%e" -o "$data/t2b" "$zeph" convert-features -i "$stem.csv" -o "$data/conv_$n.fchunk" >/dev/null
    /usr/bin/time -f "%e" -o "$data/t2c" "$zeph" rules-backtest --data "$data/conv_$n.chunk" \
      --features-chunk "$data/conv_$n.fchunk" --rules "$data/rules.json" >/dev/null
    bconv+=("$(cat "$data/t2a")") fconv+=("$(cat "$data/t2b")") crun+=("$(cat "$data/t2c")")
    conv+=("$(awk -v a="$(cat "$data/t2a")" -v b="$(cat "$data/t2b")" -v c="$(cat "$data/t2c")" 'BEGIN { print a + b + c }')")
    /usr/bin/time -f "%e" -o "$data/t3" "$zeph" rules-backtest --data "$stem.chunk" --features-chunk "$stem.fchunk" \
      --rules "$data/rules.json" >/dev/null
    plain+=("$(cat "$data/t3")")
    # Both writes start from no file: replacing a file first frees the old one's blocks (~0.1 s per 200 MB on
    # this disk), which neither side should be charged for.
    rm -f "$data/dd_$n.json"
    /usr/bin/time -f "%e" -o "$data/t5" dd if="$data/dd_source_$n.json" of="$data/dd_$n.json" bs=4M conv=fsync \
      status=none
    ddw+=("$(cat "$data/t5")")
    rm -f "$data/result_$n.json"
    /usr/bin/time -f "%e" -o "$data/t4" "$zeph" rules-backtest --data "$stem.chunk" --features-chunk "$stem.fchunk" \
      --rules "$data/rules.json" --output "$data/result_$n.json" >/dev/null
    output+=("$(cat "$data/t4")")
  done
  cmp -s "$data/result_$n.json" "$data/dd_source_$n.json" || echo "warning: the result file changed between runs"
  rm -f "$data/dd_source_$n.json" "$data/dd_$n.json"
  c=$(printf '%s\n' "${csv[@]}" | median)
  v=$(printf '%s\n' "${conv[@]}" | median)
  p=$(printf '%s\n' "${plain[@]}" | median)
  o=$(printf '%s\n' "${output[@]}" | median)
  d=$(printf '%s\n' "${ddw[@]}" | median)
  awk -v n="$n" -v c="$c" -v v="$v" -v r="$runs" 'BEGIN { printf "rules-backtest %9d bars from CSV: median %.3f s; convert + convert-features + .chunk run %.3f s: %.2fx (target >= 2) over %d runs\n", n, c, v, v / c, r }'
  printf '  the baseline by command (medians): convert %s s, convert-features %s s, .chunk run %s s\n' \
    "$(printf '%s\n' "${bconv[@]}" | median)" "$(printf '%s\n' "${fconv[@]}" | median)" "$(printf '%s\n' "${crun[@]}" | median)"
  awk -v n="$n" -v p="$p" -v o="$o" -v d="$d" -v mb=$(( $(stat -c %s "$data/result_$n.json") / 1048576 )) 'BEGIN { w = o - p; printf "--output %9d bars (%d MiB): %.3f s beyond the run without it; dd + fsync of the same bytes %.3f s: %.2fx (target <= 1.3)\n", n, mb, w, d, (d > 0 ? w / d : 0) }'
done
