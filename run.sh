#!/usr/bin/env bash
# Installs what is missing, makes a release build when the sources changed and runs zeph with the given arguments.
# Without arguments it runs the demo backtest that the README's "Quick start" walks through.
# For repeated use call the binary directly: build/release/zeph.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
ZEPH_SKIP_TEST_DEPS=1 "$here/scripts/install-deps.sh"
build="$here/build/release"
message="Building zeph (the first build takes about 10 minutes on two cores, less on more)…"
# Build progress goes to standard error, so the command's own output can still be piped or redirected.
# A tree that an earlier version configured with g++ is made again: its cache would keep that compiler.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-19$' "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
if [ ! -f "$build/build.ninja" ]; then
  echo "$message" >&2
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-19 \
    -DZEPH_TESTS=OFF >&2
  message=""
fi
# The line is printed only when there is something to build: an up-to-date tree costs a fraction of a second.
# mawk (Debian's awk) reads a pipe in large blocks, which holds the progress back for minutes; told it is
# interactive it reads and writes line by line.
filter=(awk)
if awk -W version 2>&1 | grep -q mawk; then filter=(awk -W interactive); fi
cmake --build "$build" -j"$(nproc)" --target zeph 2>&1 |
  "${filter[@]}" -v msg="$message" '/Re-checking globbed directories|^ninja: no work to do/ { next }
    !shown && msg != "" { print msg; shown = 1 } { print; fflush() }' >&2
if [ $# -eq 0 ]; then
  echo "Demo: zeph backtest --data examples/sp500_signals.csv (README, \"Quick start\", explains the result)" >&2
  set -- backtest --data "$here/examples/sp500_signals.csv"
fi
exec "$build/zeph" "$@"
