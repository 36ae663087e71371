#!/usr/bin/env bash
# Checks the dynamic symbol table of libvorda.so by name and signature: every class, operation
# and variable of tools/abi/held-interface.txt is exported, and the library's internal helpers
# are not.
#
#   tools/check-exports.sh LIBVORDA_SO
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
held=$here/abi/held-interface.txt
# Helpers internal to the library's source units.
FORBIDDEN=(_strunc lockedBackoff _printSpaceInfo printAllSpaceInfo dbStateName)

if [[ $# -ne 1 || ! -f $1 ]]; then
  echo "usage: $0 path/to/libvorda.so" >&2
  exit 2
fi
lib=$1

# The defined dynamic symbols, demangled, with the standard string's long name shortened as in
# the list (and the ABI tag, which the list leaves out).
symbols=$(nm -DC --defined-only "$lib" | cut -d' ' -f3- |
  sed -e 's/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >/std::string/g' \
    -e 's/\[abi:cxx11\]//g' | sort -u)

failed=0
missing=0
while IFS= read -r line; do
  [[ -z $line || $line == \#* ]] && continue
  if ! grep -Fxq -- "$line" <<<"$symbols"; then
    [[ $missing -eq 0 ]] && echo "check-exports: not exported (or not with this signature):" >&2
    echo "    $line" >&2
    missing=$((missing + 1))
    failed=1
  fi
done <"$held"
for name in "${FORBIDDEN[@]}"; do
  if grep -Eq "(^|[^[:alnum:]_])${name}([^[:alnum:]_]|\$)" <<<"$symbols"; then
    echo "check-exports: internal name exported: $name" >&2
    grep -E "(^|[^[:alnum:]_])${name}([^[:alnum:]_]|\$)" <<<"$symbols" | sed 's/^/    /' >&2
    failed=1
  fi
done

if [[ $failed -ne 0 ]]; then
  echo "check-exports: FAILED for $lib ($missing of the held interface missing)" >&2
  exit 1
fi
echo "check-exports: OK for $lib ($(grep -cvE '^(#|$)' "$held") exports of the held interface)"
