#!/usr/bin/env bash
# Checks that g++, the compiler of the release build (./run.sh), accepts every source of zeph with the release
# build's flags. ./test.sh compiles with clang 19, which takes some code that g++ 12 rejects; the front end alone
# (-fsyntax-only, templates still instantiated) finds that at a fraction of a build's time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/gxx-check"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DZEPH_TESTS=OFF >/dev/null
cd "$build"
# The compile commands of the release binary, as its build would run them, without object or dependency files.
ninja -t commands zeph | grep -F -- " -c $root/src/" |
  sed -E 's/ -o [^ ]+ -c / -fsyntax-only -c /; s/ -MD -MT [^ ]+ -MF [^ ]+//' |
  xargs -d '\n' -P "$(nproc)" -I{} sh -c '{}'
