#!/usr/bin/env bash
# Installs the library into a temporary prefix, checks its exports by name and signature, and
# builds and runs a client against the installed package, once through CMake and once through
# pkg-config.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root=$PWD
tools/install-deps.sh build

build=build/ci-install
jobs=$(nproc)
work=$(mktemp -d "${TMPDIR:-/tmp}/vorda-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_TESTING=OFF -DVORDA_BUILD_EXAMPLES=OFF -DVORDA_BUILD_BENCH=OFF \
  -DVORDA_BUILD_RELIABILITY=OFF
cmake --build "$build" -j"$jobs"
cmake --install "$build"

libdir=$(dirname "$(find "$prefix" -name 'libvorda.so' | head -n1)")
echo "== exports by name and signature"
tools/check-exports.sh "$libdir/libvorda.so"

echo "== client built with find_package(vorda)"
cmake -S tests/consumer -B "$work/cmake-client" -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$work/cmake-client" -j"$jobs"
mkdir -p "$work/data-cmake"
"$work/cmake-client/vorda_consumer" "$work/data-cmake"

echo "== client built with pkg-config vorda"
export PKG_CONFIG_PATH=$libdir/pkgconfig
pkg-config --exists --print-errors vorda
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -o "$work/pc-client" "$root/tests/consumer/consumer.cpp" \
  $(pkg-config --cflags --libs vorda) -Wl,-rpath,"$(pkg-config --variable=libdir vorda)"
mkdir -p "$work/data-pc"
"$work/pc-client" "$work/data-pc"
echo "install OK"
