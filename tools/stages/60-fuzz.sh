#!/usr/bin/env bash
# The API fuzzer (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer): first every kept
# regression input and the seed corpus once, then new inputs for a few minutes. A crash, a
# sanitizer report, a leak or a hang fails the stage; the input that did it is kept in
# build/ci-fuzz/artifacts/ and belongs in fuzz/regressions/ once the library is mended. The
# library is built with Clang's thread-safety analysis, whose findings fail the build.
#
#   FUZZ_SECONDS   how long to fuzz (default 180)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root=$PWD
tools/install-deps.sh build fuzz

build=build/ci-fuzz
jobs=$(nproc)
cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DVORDA_THREAD_SAFETY_ANALYSIS=ON
cmake --build "$build" -j"$jobs" --target api_fuzzer

fuzzer=$root/$build/api_fuzzer
artifacts=$root/$build/artifacts
work=$(mktemp -d "${TMPDIR:-/tmp}/vorda-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts" "$work/corpus"
cp fuzz/corpus/* "$work/corpus/"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The fuzzer runs in a directory of its own: whatever files an input makes stay there.
cd "$work"
echo "== regressions and seeds"
"$fuzzer" -timeout=20 -rss_limit_mb=2048 "$root"/fuzz/regressions/* "$root"/fuzz/corpus/*
echo "== fuzzing for ${FUZZ_SECONDS:-180} s"
# One process: the first crash, sanitizer report, leak or hang ends it with a failure.
"$fuzzer" -max_total_time="${FUZZ_SECONDS:-180}" -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 "$work/corpus"
