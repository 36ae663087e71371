#!/usr/bin/env bash
# The binary-interface check of libvorda.so: builds the library for each architecture it can be
# built for here, checks its exports by name and signature (tools/check-exports.sh) and compares
# its interface with the recorded baseline (tools/abi/libvorda-<arch>.abi) through abidiff. Any
# removed or changed exported function or variable, and any change in a held layout or in the
# virtual table of an interface, fails with abidiff's report; additions are reported and pass.
# armhf is checked where its cross toolchain is installed and skipped, saying so, elsewhere.
#
#   tools/abi-check.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/abi-common.sh
source "$here/abi-common.sh"
"$here/install-deps.sh" build abi

status=0
for arch in x86_64 armhf; do
  if ! abi_can_build "$arch"; then
    echo "abi-check: $arch: skipped, its toolchain is not installed" \
      "(tools/install-deps.sh $arch; the stage 80-armhf installs it)"
    continue
  fi
  baseline=$(abi_baseline "$arch")
  if [[ ! -f $baseline ]]; then
    echo "abi-check: $arch: FAILED, no baseline $baseline (tools/abi-record.sh records it)" >&2
    status=1
    continue
  fi
  build=$abi_root/build/ci-abi-$arch
  mkdir -p "$build"
  echo "== $arch: building libvorda.so in $build"
  library=$(abi_build "$arch" "$abi_root" "$build" | tail -n1)
  echo "== $arch: exports by name and signature"
  if ! "$here/check-exports.sh" "$library"; then
    status=1
  fi
  echo "== $arch: abidiff against $(realpath --relative-to="$abi_root" "$baseline")"
  abi_dump "$library" "$build/libvorda.abi"
  if abi_compare "$baseline" "$build/libvorda.abi"; then
    echo "abi-check: $arch: OK"
  else
    echo "abi-check: $arch: FAILED: the interface changed. A change on purpose records the" \
      "baseline again (tools/abi-record.sh) in the same commit, which says whether it is" \
      "compatible or not (README, \"Changing the interface\")." >&2
    status=1
  fi
done
exit $status
