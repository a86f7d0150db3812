#!/usr/bin/env bash
# Functions the fuzz targets reach, per src/ folder: replays each target's corpora with libFuzzer's
# -print_coverage=1 and counts the functions it reports as covered. A folder's total is every function of its
# files that any of the targets reports (libFuzzer lists the functions of the files it reached), so a folder that
# no target touches is missing. "server/conn" is the connection code (sessions, listener, event streams).
#
#   fuzz/support/coverage_by_folder.sh BUILD TARGET...    e.g. build/check fuzz_routes fuzz_session
# Each target replays fuzz/corpus/<target> and, when present, BUILD/corpus/<target> (what scripts/fuzz.sh found).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="$1"
shift
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
symbolizer="$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)"
for t in "$@"; do
  corpora=("fuzz/corpus/$t")
  [ -d "$build/corpus/$t" ] && corpora+=("$build/corpus/$t")
  ASAN_OPTIONS=detect_leaks=0 ASAN_SYMBOLIZER_PATH="$symbolizer" nice -n 10 "$build/$t" -runs=0 -timeout=60 \
    -print_coverage=1 "${corpora[@]}" 2>&1 | grep -a 'COVERED_FUNC' | sed "s#^#$t #" >"$out/$t.txt" || true
done
# "<target> [UN]COVERED_FUNC: hits: N edges: a/b <function> <file>:<line>": key each function by file and line.
cat "$out"/*.txt | awk '
  {
    file = $NF; sub(/:[0-9]+$/, "", file)
    if (match(file, /src\/[a-z_]+\//) == 0) next
    folder = substr(file, RSTART + 4, RLENGTH - 5)
    key = substr($NF, RSTART)
    # The connection code apart from the rest of the server folder.
    if (file ~ /src\/server\/(session|session_answers|server|client_watch|response_head|event_stream)\.(cpp|h)$/)
      folder = "server/conn"
    all[folder, key] = 1
    if ($2 == "COVERED_FUNC:") { hit[folder, key] = 1; by[$1, folder, key] = 1 }
  }
  END {
    for (k in all) { split(k, p, SUBSEP); total[p[1]]++ }
    for (k in hit) { split(k, p, SUBSEP); reached[p[1]]++ }
    for (k in by) { split(k, p, SUBSEP); per[p[1], p[2]]++; targets[p[1]] = 1 }
    printf "%-14s %9s", "(folder)", "reached"
    for (t in targets) printf " %22s", t
    printf "\n"
    for (f in total) {
      printf "%-14s %4d/%-4d", f, reached[f] + 0, total[f]
      for (t in targets) printf " %22d", per[t, f] + 0
      printf "\n"
    }
  }' | sort
