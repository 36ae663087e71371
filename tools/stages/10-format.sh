#!/usr/bin/env bash
# Every C++ file follows .clang-format.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
tools/install-deps.sh build

dirs=()
for dir in include src platform tests examples bench reliability fuzz; do
  if [[ -d $dir ]]; then
    dirs+=("$dir")
  fi
done
files=()
if [[ ${#dirs[@]} -gt 0 ]]; then
  mapfile -t files < <(find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.hpp' \
    -o -name '*.cpp' -o -name '*.cc' \) | sort)
fi
if [[ ${#files[@]} -eq 0 ]]; then
  echo "no C++ files to check"
  exit 0
fi
echo "checking the format of ${#files[@]} files"
clang-format --dry-run --Werror "${files[@]}"
echo "format OK"
