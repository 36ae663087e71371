#!/usr/bin/env bash
# The library built against the platform's own libraries (VORDA_PLATFORM=system). The host
# platform libraries, installed into a prefix of their own in the layout of a platform SDK
# (lib/, include/), play the SDK. The system build must find them there, link them, build and
# install none of its own, and export nothing of the platform; clients build against the
# installed library and the SDK, with CMake and with pkg-config, and run. A host build installed
# without its host platform libraries, as a recipe for the device leaves them out, must work
# against the SDK as well.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root=$PWD
tools/install-deps.sh build

jobs=$(nproc)
host_build=$root/build/ci-system-host
system_build=$root/build/ci-system
work=$(mktemp -d "${TMPDIR:-/tmp}/vorda-system-XXXXXX")
trap 'rm -rf "$work"' EXIT
sdk=$work/sdk
rm -rf "$host_build" "$system_build"

fail() {
  echo "system-platform: $*" >&2
  exit 1
}

# Runs the consumer against an installed library: built with find_package(vorda) and with
# pkg-config vorda, linked and run with the SDK's libraries where the device has them (in the
# loader's path), never with anything of a build tree.
clients() {
  local name=$1 prefix=$2
  echo "== $name: client built with find_package(vorda)"
  cmake -S tests/consumer -B "$work/$name-cmake" -DCMAKE_PREFIX_PATH="$prefix;$sdk"
  cmake --build "$work/$name-cmake"
  mkdir -p "$work/$name-data-cmake"
  LD_LIBRARY_PATH=$sdk/lib "$work/$name-cmake/vorda_consumer" "$work/$name-data-cmake"

  echo "== $name: client built with pkg-config vorda"
  local libdir
  libdir=$(dirname "$(find "$prefix" -name libvorda.so | head -n1)")
  # shellcheck disable=SC2046
  g++ -std=c++17 -Wall -Wextra -o "$work/$name-pc" tests/consumer/consumer.cpp \
    $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs vorda) -I"$sdk/include" \
    -Wl,-rpath,"$libdir" -Wl,-rpath-link,"$sdk/lib"
  mkdir -p "$work/$name-data-pc"
  LD_LIBRARY_PATH=$sdk/lib "$work/$name-pc" "$work/$name-data-pc"
}

echo "== the host platform libraries as a platform SDK in $sdk"
cmake -S . -B "$host_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DVORDA_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX="$work/host"
cmake --build "$host_build" -j"$jobs"
cmake --install "$host_build"
mkdir -p "$sdk/lib" "$sdk/include"
cp -a "$work"/host/lib/vorda/host-platform/*.so "$sdk/lib/"
cp -a "$work"/host/include/vorda/host-platform/*.h "$sdk/include/"
ls -l "$sdk/lib" "$sdk/include"

echo "== system build against the SDK, with the default switches"
cmake -S . -B "$system_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORDA_PLATFORM=system \
  -DCMAKE_PREFIX_PATH="$sdk" -DCMAKE_INSTALL_PREFIX="$work/system"
cmake --build "$system_build" -j"$jobs"
if find "$system_build" -name 'lib*.so*' ! -name 'libvorda.so*' | grep .; then
  fail "the system build made libraries of its own besides libvorda.so"
fi

cmake --install "$system_build"
library=$(readlink -f "$(find "$work/system" -name libvorda.so | head -n1)")
readelf -d "$library" | grep -E 'NEEDED|RUNPATH|RPATH'
for needed in libvek-debug.so libvek-osal-common.so librozevir2.so; do
  readelf -d "$library" | grep -q "NEEDED.*\[$needed\]" || fail "libvorda.so does not need $needed"
done
# On the device the loader finds the platform's libraries in its own paths.
if readelf -d "$library" | grep -Eq 'RUNPATH|RPATH'; then
  fail "the installed libvorda.so of the system build has a run path"
fi
tools/check-exports.sh "$library"
find "$work/system" -type f -o -type l | sed "s|^$work/system/||" | sort
if find "$work/system" \( -name 'libvek*' -o -name 'librozevir*' -o -name 'vek_*.h' \
  -o -name 'kemo2_media*.h' -o -name host-platform \) | grep .; then
  fail "the system build installed a part of the host platform"
fi
targets=$(grep -ho 'add_library([^ ]*' "$work"/system/lib*/cmake/vorda/vordaTargets.cmake)
[[ $targets == "add_library(vorda::vorda" ]] || fail "the package exports more than vorda::vorda: $targets"
clients system "$work/system"

echo "== host build installed without its host platform libraries, against the SDK"
rm -rf "$work"/host/lib/vorda/host-platform "$work"/host/include/vorda/host-platform
clients host-without-stand-ins "$work/host"
echo "system-platform OK"
