#!/usr/bin/env bash
# The unit tests and every reliability scenario under ThreadSanitizer: a data race, a lock-order
# inversion or a deadlock it reports fails the test that showed it. The scenarios' worker
# processes are built with it too. Unit tests that replace the global operator new cannot link
# with its runtime and are left out of this build (see tests/CMakeLists.txt). The library is
# built with Clang's thread-safety analysis, whose findings fail the build.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
tools/install-deps.sh build sanitize

build=build/ci-tsan
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DVORDA_SANITIZE=thread -DBUILD_TESTING=ON \
  -DVORDA_THREAD_SAFETY_ANALYSIS=ON \
  -DVORDA_BUILD_RELIABILITY=ON -DVORDA_BUILD_EXAMPLES=OFF -DVORDA_BUILD_BENCH=OFF
cmake --build "$build" -j"$jobs"

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0"
# The power-cut scenario runs one single-threaded writer after another and checks each cut: it
# has no thread to race and forks thousands of children, which the sanitizer makes slow. A few
# cuts per combination show that it runs clean; the native stage runs its full count.
export VORDA_REL_POWER_CUT_CUTS=20
# In parallel, but the scenarios whose processes contend on purpose run alone (RUN_SERIAL).
ctest --test-dir "$build" -L '^(unit|reliability)$' --output-on-failure -j"$jobs"
