#!/usr/bin/env bash
# The unit tests under AddressSanitizer and UndefinedBehaviorSanitizer: any report fails. The
# library is built with Clang's thread-safety analysis, whose findings fail the build.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
tools/install-deps.sh build sanitize

build=build/ci-sanitize
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DVORDA_SANITIZE=address,undefined -DBUILD_TESTING=ON \
  -DVORDA_THREAD_SAFETY_ANALYSIS=ON \
  -DVORDA_BUILD_EXAMPLES=OFF -DVORDA_BUILD_BENCH=OFF -DVORDA_BUILD_RELIABILITY=OFF
cmake --build "$build" -j"$jobs"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir "$build" -L unit --output-on-failure -j"$jobs"
