#!/usr/bin/env bash
# The reliability scenarios against libvorda.so: processes in contention, killed writers, power
# cuts, I/O errors, damaged files, a full file system, a rebuild under open clients, racing
# threads. Each scenario prints one figures line; they are repeated at the end.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.." || exit 1
tools/install-deps.sh build || exit 1

build=build/ci-reliability
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DVORDA_BUILD_RELIABILITY=ON -DVORDA_BUILD_EXAMPLES=OFF -DVORDA_BUILD_BENCH=OFF || exit 1
cmake --build "$build" -j"$jobs" --target vorda_reliability || exit 1

# One scenario at a time: several start processes that contend on purpose.
log=$build/reliability.log
ctest --test-dir "$build/reliability" -L reliability --output-on-failure -V -j1 >"$log" 2>&1
status=$?
grep -E '(Passed|Failed|Skipped|\*\*\*)' "$log" | grep -E '^ *[0-9]+/[0-9]+ Test' || true
if [[ $status -ne 0 ]]; then
  echo "== output of the failed scenarios"
  sed -n '/The following tests FAILED/,$p' "$log"
  grep -E -B2 -A40 'Failure$|FAILED  \]' "$log" | head -400
fi
echo "== figures"
grep -E '^[0-9]+: (contention|crash|damaged|full disk [A-Z]+:|threads|rebuild under|power cut)' "$log" |
  sed -E 's/^[0-9]+: //'
grep -E '^[0-9]+: (concurrent masters|killed rebuild|bound values|io faults|recovery listener)' "$log" |
  sed -E 's/^[0-9]+: //'
# A scenario that could not run says why, once. The full-disk scenarios skip only without root
# (no small file system could be mounted); as root the same thing fails them.
grep -E '^[0-9]+: [a-z ]+: (skipped|failed), ' "$log" | sed -E 's/^[0-9]+: //' | sort -u || true
exit $status
