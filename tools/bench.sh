#!/usr/bin/env bash
# Time mode of the benchmarks: libvorda against the SQLite C API and SQLiteCpp on the same
# workloads, each pass repeated (median of 5), with the time per row and the ratio to SQLite.
#
#   tools/bench.sh [OPTION...]      passed to vorda_bench, for instance --rows=20000,
#                                   --repetitions=3, --benchmark_filter=scan
#
# Times on a shared machine are noisy; tools/bench-callgrind.sh counts instructions instead.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
tools/install-deps.sh build bench

build=${VORDA_BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORDA_BUILD_BENCH=ON \
  -DBUILD_TESTING=OFF -DVORDA_BUILD_EXAMPLES=OFF -DVORDA_BUILD_RELIABILITY=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target vorda_bench
"$build/bench/vorda_bench" --benchmark_color=false "$@"
