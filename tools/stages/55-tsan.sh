#!/usr/bin/env bash
# The threads scenario under ThreadSanitizer: sixteen threads on one database object must show
# no data race, no lock-order inversion and no deadlock.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
tools/install-deps.sh build sanitize

build=build/ci-tsan
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DVORDA_SANITIZE=thread -DVORDA_BUILD_TESTS=ON \
  -DVORDA_BUILD_RELIABILITY=ON -DVORDA_BUILD_EXAMPLES=OFF -DVORDA_BUILD_BENCH=OFF
cmake --build "$build" -j"$jobs" --target threads_test

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0"
"$build/reliability/threads_test"
