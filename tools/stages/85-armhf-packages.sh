#!/usr/bin/env bash
# The Debian packages for 32-bit ARM (armhf), cross-built with the project's toolchain, their
# contents checked and lintian run (tools/debian-packages.sh armhf). The library alone needs no
# emulator: the build runs with qemu-user-static's files hidden. They are not installed here;
# the native stage installs and uses the same packages for this machine's architecture.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
tools/install-deps.sh build packages armhf

build=$PWD/build/ci-debian-armhf
tools/without-packages.sh qemu-user-static -- bash -euo pipefail -c '
  if command -v qemu-arm-static >/dev/null; then
    echo "armhf-packages: the emulator is still visible" >&2
    exit 1
  fi
  BUILD_DIR=$1 tools/debian-packages.sh armhf
  grep -q "^VORDA_ARMHF_EMULATOR:FILEPATH=VORDA_ARMHF_EMULATOR-NOTFOUND" "$1/CMakeCache.txt"
' armhf-packages "$build"
