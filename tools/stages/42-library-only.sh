#!/usr/bin/env bash
# A recipe's library-only build on a machine without GoogleTest: configured with the standard
# switches while the test, benchmark and tooling packages are hidden (tools/without-packages.sh),
# it builds the library and the host platform libraries and nothing else, installs, and a client
# builds against the installed package and runs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root=$PWD
tools/install-deps.sh build

build=$root/build/ci-library-only
work=$(mktemp -d "${TMPDIR:-/tmp}/vorda-library-only-XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$build"

# Everything in tools/deps/ that the library itself does not need.
hidden=(googletest libgtest-dev libgmock-dev libbenchmark-dev libsqlitecpp-dev valgrind
  pkg-config pkgconf pkgconf-bin clang-format clang-14 qemu-user-static doxygen)

tools/without-packages.sh "${hidden[@]}" -- bash -euo pipefail -c '
  root=$1 build=$2 work=$3
  if [[ -e /usr/include/gtest/gtest.h ]]; then
    echo "library-only: GoogleTest is still visible" >&2
    exit 1
  fi
  if command -v doxygen >/dev/null; then
    echo "library-only: Doxygen is still visible" >&2
    exit 1
  fi
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX="$work/prefix" -DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF
  cmake --build "$build" -j"$(nproc)"
  cmake --install "$build"

  echo "== built: only the library and the host platform libraries"
  built=$(find "$build" -path "$build/CMakeFiles" -prune -o -type f \
    \( -name "*.so*" -o -name "*.a" -o -perm -u+x \) -print | sed "s|^$build/||" | sort)
  echo "$built"
  # The library under the full version of the project.
  version=$(sed -n "s/^CMAKE_PROJECT_VERSION:STATIC=//p" "$build/CMakeCache.txt")
  expected=$(printf "%s\n" libvek-debug.so libvek-osal-common.so librozevir2.so \
    "libvorda.so.$version" | sort)
  if [[ $(sed "s|.*/||" <<<"$built" | sort) != "$expected" ]]; then
    echo "library-only: the build made more or other files than the libraries" >&2
    exit 1
  fi

  echo "== client built with find_package(vorda)"
  cmake -S "$root/tests/consumer" -B "$work/client" -DCMAKE_PREFIX_PATH="$work/prefix"
  cmake --build "$work/client"
  mkdir "$work/data"
  "$work/client/vorda_consumer" "$work/data"
' library-only "$root" "$build" "$work"
echo "library-only OK"
