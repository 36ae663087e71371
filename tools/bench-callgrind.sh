#!/usr/bin/env bash
# Instruction mode of the benchmarks: every variant's measured pass runs once under callgrind
# (20,000 rows unless told otherwise), one process per variant; the table gives instructions
# per row and the ratio to the SQLite C API. On a shared, noisy machine these are the figures
# to quote. The thread workloads are measured in time only (callgrind runs one thread at a
# time).
#
#   tools/bench-callgrind.sh [OPTION...]   passed to vorda_bench, for instance --rows=5000 or
#                                          --max-file-mb=2
#
# The dumps stay in build/bench/callgrind/ for a per-function profile:
#   callgrind_annotate --inclusive=yes build/bench/callgrind/scan_vorda-pointers.callgrind.1
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
tools/install-deps.sh build bench

build=${VORDA_BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORDA_BUILD_BENCH=ON \
  -DBUILD_TESTING=OFF -DVORDA_BUILD_EXAMPLES=OFF -DVORDA_BUILD_RELIABILITY=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target vorda_bench

bench=$build/bench/vorda_bench
out=$build/callgrind
rm -rf "$out"
mkdir -p "$out"

measure() {
  local variant=$1
  shift
  local base
  base=$out/$(echo "$variant" | tr '/:' '_-')
  if ! valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no \
    --callgrind-out-file="$base.callgrind" --log-file="$base.log" \
    "$bench" --callgrind --variant="$variant" --rows=20000 --opens=50 "$@" >"$base.txt" 2>&1; then
    echo "FAILED: $variant" >&2
    cat "$base.txt" "$base.log" >&2
    return 1
  fi
  grep -E "^measured" "$base.txt" || true
}

status=0
pids=()
jobs=$(nproc)
for variant in $("$bench" --list --callgrind "$@"); do
  measure "$variant" "$@" &
  pids+=($!)
  if [[ ${#pids[@]} -ge $jobs ]]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done

"$bench" --callgrind-report "$out"/*.callgrind.* || status=1
exit $status
