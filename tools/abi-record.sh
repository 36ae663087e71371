#!/usr/bin/env bash
# Records the binary interface of libvorda.so as the new baseline: builds the library for each
# architecture it can be built for here (x86_64; armhf where the cross toolchain of
# tools/deps/armhf.txt is installed), checks that it exports the held interface
# (tools/check-exports.sh), and writes tools/abi/libvorda-<arch>.abi.
#
#   tools/abi-record.sh
#
# Run it in the commit that changes the interface on purpose, and say in that commit which kind
# of change it is (README, "Changing the interface").
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/abi-common.sh
source "$here/abi-common.sh"
"$here/install-deps.sh" build abi

status=0
for arch in x86_64 armhf; do
  if ! abi_can_build "$arch"; then
    echo "abi-record: $arch: not recorded, its toolchain is not installed" \
      "(tools/install-deps.sh $arch; the stage 80-armhf installs it); its baseline stays as it is"
    continue
  fi
  build=$abi_root/build/abi-record-$arch
  mkdir -p "$build"
  echo "== $arch: building libvorda.so in $build"
  library=$(abi_build "$arch" "$abi_root" "$build" | tail -n1)
  if ! "$here/check-exports.sh" "$library"; then
    echo "abi-record: $arch: not recorded, the library does not export the held interface" >&2
    status=1
    continue
  fi
  baseline=$(abi_baseline "$arch")
  abi_dump "$library" "$baseline"
  echo "abi-record: $arch: recorded $(realpath --relative-to="$abi_root" "$baseline")"
done
exit $status
