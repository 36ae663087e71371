#!/usr/bin/env bash
# The Debian packages for this machine's architecture (tools/debian-packages.sh: built, their
# contents checked, lintian), then installed with apt, a client built against the installed
# packages alone (with CMake and with pkg-config, outside every build tree) and run, and the
# packages removed again, also when a step fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root=$PWD

arch=$(dpkg --print-architecture)
build=$root/build/ci-debian-$arch
BUILD_DIR=$build tools/debian-packages.sh

packages=(libvorda1 libvorda-dev vorda-host-platform)
work=$(mktemp -d "${TMPDIR:-/tmp}/vorda-debian-XXXXXX")
apt_get() {
  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q "$@"
}
cleanup() {
  echo "== removing ${packages[*]}"
  apt_get purge "${packages[@]}" >/dev/null || echo "debian: could not remove the packages" >&2
  rm -rf "$work"
}
trap cleanup EXIT

echo "== apt-get install ./*.deb"
(cd "$build" && apt_get install ./*.deb)
dpkg-query -W "${packages[@]}"

# The client's sources alone, copied out of the source tree.
cp tests/consumer/CMakeLists.txt tests/consumer/consumer.cpp "$work/"

echo "== client built with find_package(vorda) from the installed packages"
cmake -S "$work" -B "$work/cmake-client"
cmake --build "$work/cmake-client"
mkdir "$work/data-cmake"
"$work/cmake-client/vorda_consumer" "$work/data-cmake"
ldd "$work/cmake-client/vorda_consumer" | grep -E 'vorda|vek|rozevir'

echo "== client built with pkg-config vorda from the installed packages"
pkg-config --exists --print-errors vorda
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -o "$work/pc-client" "$work/consumer.cpp" \
  $(pkg-config --cflags --libs vorda)
mkdir "$work/data-pc"
"$work/pc-client" "$work/data-pc"

# Nothing of a build tree was used.
if ldd "$work/cmake-client/vorda_consumer" "$work/pc-client" | grep -F "$root"; then
  echo "debian: a client runs with a library of the source tree" >&2
  exit 1
fi
echo "debian packages OK"
