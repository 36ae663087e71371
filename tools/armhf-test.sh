#!/usr/bin/env bash
# Builds libvorda, the host platform libraries, the unit and reliability tests and the example
# for 32-bit ARM (arm-linux-gnueabihf) and runs them all under qemu-arm-static with ctest; the
# reliability scenarios get time limits that suit emulation (reliability/CMakeLists.txt).
# Installs what it needs first (Debian packages, armhf through multiarch).
#
# Usage: tools/armhf-test.sh            build directory: build-armhf in the source tree
#        BUILD_DIR=/some/dir tools/armhf-test.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-armhf}"
jobs="$(nproc)"
started=$SECONDS

# Enables the armhf architecture in dpkg when a package of it is missing.
"$root/tools/install-deps.sh" armhf
installed=$SECONDS

# A format mismatch that is harmless on 64 bits (a 64-bit value for %ld, a size_t for %u)
# corrupts the argument list on this target, so such warnings fail the build here.
cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-Werror=format" \
  -DBUILD_TESTING=ON -DVORDA_BUILD_RELIABILITY=ON -DVORDA_BUILD_EXAMPLES=ON \
  -DVORDA_BUILD_BENCH=OFF
cmake --build "$build" -j "$jobs"

# Every test of this build runs under the emulator with VORDA_UNDER_EMULATION=1 and
# VORDA_TEST_EMULATOR in its environment (set as test properties by the CMake files): one that
# starts a child executable starts it through the emulator, one that needs what the emulator
# cannot give skips and says why. The scenarios whose processes contend on purpose run alone
# (RUN_SERIAL), everything else in parallel.
ctest --test-dir "$build" -L '^(unit|example|reliability)$' -j "$jobs" --output-on-failure

library="$(readlink -f "$build/libvorda.so")"
readelf -h "$library"
if ! readelf -h "$library" | grep -q 'Class:[[:space:]]*ELF32' ||
  ! readelf -h "$library" | grep -q 'Machine:[[:space:]]*ARM'; then
  echo "armhf-test: $library is not a 32-bit ARM library" >&2
  exit 1
fi
echo "armhf-test: install $((installed - started)) s, build and tests $((SECONDS - installed)) s"
