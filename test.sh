#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer + UBSan and runs every test, then the fuzz targets' short
# pass: every committed input, then a few seconds of fuzzing per target, so a regression on a known input fails.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
if command -v clang++-19 >/dev/null; then
  # One sanitizer build for the tests and the fuzz targets: every library is instrumented for libFuzzer's coverage
  # as well, and the test programs and the fuzz targets link the same objects, so zeph is compiled once. The
  # benchmarks are compiled there too (not linked), so one that no longer builds fails the run.
  build=build/check
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 \
    -DZEPH_SANITIZE=ON -DZEPH_TESTS=ON -DZEPH_FUZZ=ON -DZEPH_BENCH_CHECK=ON >/dev/null
else
  build=build/asan
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEPH_SANITIZE=ON -DZEPH_TESTS=ON \
    -DZEPH_BENCH_CHECK=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
if [ "$build" = build/check ]; then
  FUZZ_BUILD="$build" scripts/fuzz.sh --ci
fi
