#!/usr/bin/env bash
# Installs what is missing, makes a release build and runs zeph with the given arguments.
# Without arguments it runs a demo backtest on the bundled S&P 500 data.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps.sh"
build="$here/build/release"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEPH_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target zeph >/dev/null
if [ $# -eq 0 ]; then
  set -- backtest --data "$here/examples/sp500_signals.csv"
fi
exec "$build/zeph" "$@"
