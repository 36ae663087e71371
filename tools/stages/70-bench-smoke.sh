#!/usr/bin/env bash
# Smoke run of both benchmark modes on a few thousand rows, so that they keep building and
# running: fails when a workload reads or writes the wrong data or the program crashes, never
# on the ratios. The open workloads run on the files of up to 2 MB only; the full runs make and
# open the larger ones.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

export VORDA_BENCH_BUILD=build/ci-bench
tools/bench.sh --rows=3000 --opens=10 --repetitions=1 --max-file-mb=2
tools/bench-callgrind.sh --rows=3000 --opens=10 --max-file-mb=2
