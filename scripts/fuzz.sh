#!/usr/bin/env bash
# Builds the fuzz targets and runs each for SECONDS (default 600), nproc targets at a time, niced.
#
#   scripts/fuzz.sh [SECONDS]        fuzz every target; new inputs go to build/fuzz/corpus/<target>
#   scripts/fuzz.sh --ci [SECONDS]   every committed input first, then a short run each (default 4 s); for CI
#   FUZZ_JOBS=4 FUZZ_TARGETS="fuzz_csv fuzz_http" scripts/fuzz.sh 60
#   FUZZ_BUILD=build/check scripts/fuzz.sh --ci   the targets of a build configured with -DZEPH_FUZZ=ON already
#
# With clang 19 the targets are libFuzzer binaries (coverage-guided, AddressSanitizer + UBSan); without it they
# are built by the default compiler around a plain mutation driver, a much weaker fallback. A target that crashes,
# leaks, hits undefined behaviour or times out fails the script; its log and the input that did it are printed.
set -euo pipefail
cd "$(dirname "$0")/.."

ci=0
if [ "${1:-}" = "--ci" ]; then
  ci=1
  shift
fi
seconds="${1:-$([ $ci = 1 ] && echo 4 || echo 600)}"
jobs="${FUZZ_JOBS:-$(nproc)}"
build="${FUZZ_BUILD:-}"

if [ -n "$build" ]; then
  # ./test.sh's sanitizer build compiles the targets beside the tests from the same objects: no second build.
  cache="$build/CMakeCache.txt"
  if ! grep -q '^ZEPH_FUZZ:BOOL=ON$' "$cache" 2>/dev/null; then
    echo "FUZZ_BUILD=$build is not a build configured with -DZEPH_FUZZ=ON" >&2
    exit 2
  fi
  libfuzzer=0
  grep -q '^ZEPH_LIBFUZZER:INTERNAL=ON$' "$cache" && libfuzzer=1
else
  build=build/fuzz
  if command -v clang++-19 >/dev/null; then
    compiler=clang++-19
    libfuzzer=1
  else
    echo "clang++-19 not found: building the fallback mutation driver (scripts/install-deps.sh installs clang-19)" >&2
    compiler="${CXX:-g++}"
    libfuzzer=0
  fi
  # -O1, as libFuzzer's documentation builds its targets, with line tables only (-g1): the reports keep file and
  # line, and this build, which compiles all of zeph a second time, takes a fifth less than at -O2 with full -g.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$compiler" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DZEPH_FUZZ=ON -DZEPH_TESTS=OFF -DZEPH_BENCH=OFF >/dev/null
fi
targets="${FUZZ_TARGETS:-$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//' | tr '\n' ' ')}"
# shellcheck disable=SC2086
nice -n 10 cmake --build "$build" -j"$jobs" --target $targets

mkdir -p "$build/logs" "$build/artifacts"
export build seconds ci libfuzzer
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=0}"
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-19 llvm-symbolizer; do
    if command -v "$s" >/dev/null; then export ASAN_SYMBOLIZER_PATH="$(command -v "$s")"; break; fi
  done
fi
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_one() {
  local t="$1" seeds="fuzz/corpus/$1" work="$build/corpus/$1" log="$build/logs/$1.log" art="$build/artifacts/$1/"
  mkdir -p "$work" "$art" "$seeds"
  local status=0
  if [ "$libfuzzer" = 1 ]; then
    # New inputs land in the work folder only; the committed seeds are read, never written. In CI the work
    # folder starts empty, so the run replays exactly what is committed before it mutates.
    [ "$ci" = 1 ] && rm -rf "$work" && mkdir -p "$work"
    local dict=()
    [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
    nice -n 10 "$build/$t" "${dict[@]}" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -max_len=16384 \
      -artifact_prefix="$art" -print_final_stats=1 "$work" "$seeds" >"$log" 2>&1 || status=$?
  else
    nice -n 10 "$build/$t" -seconds="$seconds" "$seeds" >"$log" 2>&1 || status=$?
  fi
  if [ "$status" = 0 ]; then
    local runs
    runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+|[0-9]+ runs in' "$log" | grep -Eo '[0-9]+' | head -1)
    printf '%-20s ok    %12s runs\n' "$t" "${runs:-?}"
  else
    printf '%-20s FAILED (status %s), log %s\n' "$t" "$status" "$log"
    tail -n 60 "$log" | sed "s#^#  $t | #"
    ls "$art" 2>/dev/null | sed "s#^#  $t | input: $art#"
    return 1
  fi
}
export -f run_one

echo "fuzzing $(echo "$targets" | wc -w) targets for ${seconds}s each, $jobs at a time"
# shellcheck disable=SC2086
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}
