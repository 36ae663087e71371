#!/usr/bin/env bash
# Checks the dynamic symbol table of libvorda.so: the library's interface is exported, its
# internal helpers are not.
#
#   tools/check-exports.sh LIBVORDA_SO
#
# Every REQUIRED name must be exported and no FORBIDDEN name may be.
set -euo pipefail

# Classes (matched as "Name::member" or their type information) and variables.
REQUIRED=(
  Factory DBIntf Connection Command Reader VordaStmt
  DBIntfImpl ConnectionImpl CommandImpl ReaderImpl VordaStmtImpl
  Schema SQLiteDB VordaKEMO2 krGuard krMutex krConditionMutex rowTime stepTime
)
# Free functions of the namespace zo::vorda.
REQUIRED_FUNCTIONS=(libraryVersion resultText stateText)
# Helpers internal to the library.
FORBIDDEN=(_strunc lockedBackoff _printSpaceInfo printAllSpaceInfo dbStateName)

if [[ $# -ne 1 || ! -f $1 ]]; then
  echo "usage: $0 path/to/libvorda.so" >&2
  exit 2
fi
lib=$1

symbols=$(nm -DC --defined-only "$lib" | cut -d' ' -f3-)

exported() {
  local name=$1
  # A class shows as "Name::member" or "typeinfo for ...Name"; a variable as its bare name.
  grep -Eq "(^|[^[:alnum:]_])${name}::|^(typeinfo|vtable) for (zo::vorda::)?${name}\$|^${name}\$" \
    <<<"$symbols"
}

failed=0
for name in "${REQUIRED[@]}"; do
  if ! exported "$name"; then
    echo "check-exports: not exported: $name" >&2
    failed=1
  fi
done
for name in "${REQUIRED_FUNCTIONS[@]}"; do
  if ! grep -q "^zo::vorda::${name}(" <<<"$symbols"; then
    echo "check-exports: not exported: zo::vorda::$name" >&2
    failed=1
  fi
done
for name in "${FORBIDDEN[@]}"; do
  if grep -Eq "(^|[^[:alnum:]_])${name}([^[:alnum:]_]|\$)" <<<"$symbols"; then
    echo "check-exports: internal name exported: $name" >&2
    grep -E "(^|[^[:alnum:]_])${name}([^[:alnum:]_]|\$)" <<<"$symbols" | sed 's/^/    /' >&2
    failed=1
  fi
done

if [[ $failed -ne 0 ]]; then
  echo "check-exports: FAILED for $lib" >&2
  exit 1
fi
echo "check-exports: OK for $lib"
