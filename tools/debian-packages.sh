#!/usr/bin/env bash
# Builds the Debian packages of the library (cmake/packaging.cmake) for this machine or, given
# armhf, with the project's cross toolchain (cmake/toolchain-armhf.cmake), checks that each
# package holds what belongs in it and nothing else (dpkg -c), and runs lintian on them: an
# error fails, warnings are printed. The packages stay in the build directory.
#
#   tools/debian-packages.sh [armhf]      build directory: build/debian-ARCH, or $BUILD_DIR
#
# It installs nothing but what it needs to build (tools/deps/build.txt, packages.txt, and for
# armhf tools/deps/armhf.txt, which changes the machine: see the README).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD

target=${1:-native}
toolchain=()
case $target in
  native)
    tools/install-deps.sh build packages
    arch=$(dpkg --print-architecture)
    ;;
  armhf)
    tools/install-deps.sh build packages armhf
    arch=armhf
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake")
    ;;
  *)
    echo "usage: $0 [armhf]" >&2
    exit 2
    ;;
esac
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
build=${BUILD_DIR:-$root/build/debian-$arch}

fail() {
  echo "debian-packages: $*" >&2
  exit 1
}

rm -rf "$build"
# The multiarch library folder is given: CMake chooses it by itself for a native build only.
cmake -S . -B "$build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$triplet" -DBUILD_TESTING=OFF \
  -DBUILD_EXAMPLES=OFF
cmake --build "$build" -j"$(nproc)"
(cd "$build" && cpack -G DEB)

version=$(sed -n 's/^project(vorda VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
lib=usr/lib/$triplet
doc='usr/share/doc/%s/(copyright|changelog\.gz)'
# What each package holds: every file matches one of its patterns, every pattern a file.
declare -A contents
# shellcheck disable=SC2059
contents[libvorda1]="$lib/libvorda\\.so\\.1
$lib/libvorda\\.so\\.$version
$(printf "$doc" libvorda1)"
# shellcheck disable=SC2059
contents[libvorda-dev]="usr/include/vorda/[a-z0-9_]+\\.h
$lib/libvorda\\.so
$lib/cmake/vorda/vordaConfig\\.cmake
$lib/cmake/vorda/vordaConfigVersion\\.cmake
$lib/cmake/vorda/vordaTargets\\.cmake
$lib/cmake/vorda/vordaTargets-[a-z]+\\.cmake
$lib/pkgconfig/vorda\\.pc
$(printf "$doc" libvorda-dev)"
# shellcheck disable=SC2059
contents[vorda-host-platform]="$lib/vorda/host-platform/lib(vek-debug|vek-osal-common|rozevir2)\\.so
usr/include/vorda/host-platform/(vek_debug|vek_osal|kemo2_media)\\.h
$(printf "$doc" vorda-host-platform)"

for package in libvorda1 libvorda-dev vorda-host-platform; do
  deb=$build/${package}_${version}_$arch.deb
  [[ -f $deb ]] || fail "no $deb"
  echo "== $package"
  dpkg-deb -f "$deb" Package Version Architecture Depends Section
  dpkg -c "$deb"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$package is not for $arch"
  # Files and links, without the leading "./".
  files=$(dpkg -c "$deb" | awk '$1 !~ /^d/ { print substr($6, 3) }')
  while read -r file; do
    matched=0
    while read -r pattern; do
      [[ $file =~ ^${pattern}$ ]] && matched=1 && break
    done <<<"${contents[$package]}"
    [[ $matched -eq 1 ]] || fail "$package holds $file, which does not belong in it"
  done <<<"$files"
  while read -r pattern; do
    grep -Eq "^${pattern}\$" <<<"$files" || fail "$package lacks a file matching $pattern"
  done <<<"${contents[$package]}"
done

# The development package's headers are the source's public headers and the generated one.
expected=$( (cd include && ls vorda/*.h && echo vorda/version.h) | sort)
actual=$(dpkg -c "$build/libvorda-dev_${version}_$arch.deb" |
  awk '{ print substr($6, 3) }' | sed -n 's|^usr/include/||p' | grep '\.h$' | sort)
[[ $actual == "$expected" ]] || fail "libvorda-dev's headers differ from include/vorda"

# The library's own dependencies were computed (dpkg-shlibdeps), for the right architecture.
depends=$(dpkg-deb -f "$build/libvorda1_${version}_$arch.deb" Depends)
for needed in libsqlite3-0 libboost-filesystem libstdc++6 libc6 vorda-host-platform; do
  grep -q "$needed" <<<"$depends" || fail "libvorda1 does not depend on $needed: $depends"
done
unpacked=$(mktemp -d "${TMPDIR:-/tmp}/vorda-deb-XXXXXX")
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$build/libvorda1_${version}_$arch.deb" "$unpacked"
file -L "$unpacked/$lib/libvorda.so.1"

echo "== lintian"
# Errors fail; warnings and notes are printed for the record.
lintian --fail-on error --tag-display-limit 0 "$build"/*_"${version}_$arch.deb" ||
  fail "lintian reports errors"
echo "debian-packages OK for $arch: $(ls "$build"/*.deb | xargs -n1 basename | tr '\n' ' ')"
