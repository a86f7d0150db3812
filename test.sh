#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer + UBSan and runs every test, then the fuzz targets' short
# pass: every committed input, then a few seconds of fuzzing per target, so a regression on a known input fails.
# The tests of limits the sanitizers change (tests/unsanitized: memory that runs out, descriptors that run out) run
# on a second build, configured as the release build is (clang 19, Release), so the binary users run is tested too.
# Every step runs even when an earlier one failed (a failing test must not hide the fuzz pass); the run fails at the
# end, naming the steps that failed.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
# One sanitizer build for the tests and the fuzz targets, by clang 19 as the release build: every library is
# instrumented for libFuzzer's coverage as well, and the test programs and the fuzz targets link the same objects, so
# zeph is compiled once. The benchmarks are compiled there too (not linked), so one that no longer builds fails the
# run; so does any compiler warning.
build=build/check
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 \
  -DZEPH_SANITIZE=ON -DZEPH_TESTS=ON -DZEPH_FUZZ=ON -DZEPH_BENCH_CHECK=ON -DZEPH_WERROR=ON >/dev/null
# The release configuration of ./run.sh with the tests of tests/unsanitized alone: zeph, the test support and that
# one test program are what it compiles.
release=build/release-check
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-19 \
  -DZEPH_TESTS=ON -DZEPH_TEST_DIRS=unsanitized -DZEPH_WERROR=ON >/dev/null
failed=()
# Runs a step; a failure is remembered, not fatal.
step() {
  local name=$1
  shift
  if ! "$@"; then
    failed+=("$name")
  fi
}
# -k 0: whatever does build is built, so the tests and fuzz targets that still link are run.
step build cmake --build "$build" -j"$(nproc)" -- -k 0
# The release build compiles while the sanitizer tests run, at the lowest priority: it takes the cores when the tests
# leave them (a server starting, a client waiting for an answer), and its output is shown once it is done.
release_log="$release/build.log"
nice -n 19 cmake --build "$release" -j"$(nproc)" -- -k 0 >"$release_log" 2>&1 &
release_pid=$!
# A 32 MB quarantine of freed memory, not 256: the suite's processes then reuse memory they have touched, where
# fresh pages cost a fifth of the heavy server tests' time; a use after free is still found when it follows the free
# within the next 32 MB of frees.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=32
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
step tests ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
release_built() {
  local status=0
  wait "$release_pid" || status=$?
  cat "$release_log"
  return "$status"
}
step release-build release_built
step release-tests ctest --test-dir "$release" --output-on-failure -j"$(nproc)" "$@"
step fuzz env FUZZ_BUILD="$build" scripts/fuzz.sh --ci
if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test.sh: builds, tests (sanitizer and release builds) and fuzz pass all passed"
