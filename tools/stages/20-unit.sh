#!/usr/bin/env bash
# Builds the library, its unit tests and the example program, and runs them.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
tools/install-deps.sh build

build=build/ci-unit
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DVORDA_BUILD_EXAMPLES=ON -DVORDA_BUILD_BENCH=OFF -DVORDA_BUILD_RELIABILITY=OFF
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" -L '^(unit|example)$' --output-on-failure -j"$jobs"
