#!/usr/bin/env bash
# Every C++ file follows .clang-format.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
tools/install-deps.sh build

dirs=()
for dir in include src platform tests examples bench reliability fuzz; do
  [[ -d $dir ]] && dirs+=("$dir")
done
mapfile -t files < <(find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' \
  -o -name '*.cc' \) | sort)
echo "checking the format of ${#files[@]} files"
clang-format --dry-run --Werror "${files[@]}"
echo "format OK"
