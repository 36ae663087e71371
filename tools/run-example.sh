#!/usr/bin/env bash
# Builds the library and its example program on this machine and runs the example.
#
#   tools/run-example.sh [DATA_FOLDER]
#
# The example keeps its database files in DATA_FOLDER (default: build/example-data), which it
# receives as its only argument.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [[ ! -f examples/CMakeLists.txt ]]; then
  echo "run-example: there is no example program yet (examples/CMakeLists.txt is missing)" >&2
  exit 1
fi

tools/install-deps.sh build

build=build
data=${1:-$build/example-data}
# The benchmarks need packages of their own (tools/deps/bench.txt); tools/bench.sh builds them.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORDA_BUILD_BENCH=OFF
targets=$(cmake --build "$build" --target help)
if ! grep -qw vorda_example <<<"$targets"; then
  echo "run-example: examples/ defines no target vorda_example" >&2
  exit 1
fi
cmake --build "$build" --target vorda_example -j"$(nproc)"

example=$(find "$build" -type f -name vorda_example -perm -u+x | head -n1)
if [[ -z $example ]]; then
  echo "run-example: vorda_example was built but cannot be found under $build" >&2
  exit 1
fi
mkdir -p "$data"
echo "run-example: $example $data"
exec "$example" "$data"
