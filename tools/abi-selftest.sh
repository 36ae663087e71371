#!/usr/bin/env bash
# Tests the binary-interface check itself: on a copy of the sources, each deliberate change
# below is built and compared with the unchanged library, exactly as tools/abi-check.sh compares
# with the baseline (same suppressions, same verdict). Changes that break clients must fail the
# check; those that clients cannot see, and additions, must pass it.
#
#   tools/abi-selftest.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/abi-common.sh
source "$here/abi-common.sh"
"$here/install-deps.sh" build abi

work=$abi_root/build/abi-selftest
rm -rf "$work"
mkdir -p "$work/src" "$work/pristine"
for item in CMakeLists.txt cmake include platform src; do
  cp -r "$abi_root/$item" "$work/src/"
  cp -r "$abi_root/$item" "$work/pristine/"
done
src=$work/src
# Debug: quicker to build again, and the changed builds are compared with a reference of the
# same kind.
library=$(abi_build x86_64 "$src" "$work/build" Debug | tail -n1)
abi_dump "$library" "$work/reference.abi"

# Each case: its expected verdict (fail or pass), what it changes, then the edits: pairs of a
# file and a perl substitution over it, each of which must match.
cases=(
  "fail|an exported function removed (Schema::getTables made internal)|include/vorda/schema.h|s/^(\s+)(std::list<std::string> getTables\(\) const;)/\$1VORDA_INTERNAL \$2/m"
  "fail|an operation's statement taken by reference instead of by value (SQLiteDB::runStatement)|include/vorda/sqlitedb.h|s/int runStatement\(boost::shared_ptr<VordaStmt> stmt\);/int runStatement(const boost::shared_ptr<VordaStmt>\& stmt);/|src/vorda_sqlitedb.cpp|s/SQLiteDB::runStatement\(boost::shared_ptr<VordaStmt> stmt\)/SQLiteDB::runStatement(const boost::shared_ptr<VordaStmt>\& stmt)/"
  "fail|two virtuals of an interface in the other order (Connection::commitTransaction, rollbackTransaction)|include/vorda/connection.h|s/(\s+virtual int commitTransaction\(\) = 0;)(\s+virtual int rollbackTransaction\(\) = 0;)/\$2\$1/"
  "fail|a field added to krGuard|include/vorda/krguard.h|s/^(\s+int notHeld_;.*)$/\$1\n    int added_ = 0;/m"
  "fail|a field added to Schema|include/vorda/schema.h|s/^(\s+SchemaImpl\* impl_;)$/\$1\n    int added_ = 0;/m"
  "pass|a field added to ConnectionImpl|include/vorda/connection_impl.h|s/^(\s+const boost::shared_ptr<TransactionState> transaction_;)$/\$1\n    int added_ = 0;/m"
  "pass|a field added to SQLiteDB's private section|include/vorda/sqlitedb.h|s/^(\s+FullReports fullReports_[^;]*;)$/\$1\n    int added_ = 0;/m"
  "pass|a function added to Schema|include/vorda/schema.h|s/^(\s+int getSchemaVersion\(\) const;)$/\$1\n    int added() const;/m|src/vorda_schema.cpp|s/\z/\nint zo::vorda::Schema::added() const { return 0; }\n/"
)

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r -a fields <<<"$entry"
  expected=${fields[0]}
  what=${fields[1]}
  echo
  echo "=================================================================================="
  echo "== $what: the check must $expected"
  cp -r "$work/pristine/." "$src/"
  for ((i = 2; i < ${#fields[@]}; i += 2)); do
    file=${fields[i]}
    edit=${fields[i + 1]}
    perl -0pi -e "\$n += $edit; END { exit(\$n ? 0 : 1) }" "$src/$file" ||
      { echo "abi-selftest: the edit does not match $file any more: $edit" >&2; exit 1; }
  done
  library=$(abi_build x86_64 "$src" "$work/build" Debug | tail -n1)
  abi_dump "$library" "$work/changed.abi"
  if abi_compare "$work/reference.abi" "$work/changed.abi"; then verdict=pass; else verdict=fail; fi
  if [[ $verdict == "$expected" ]]; then
    echo "abi-selftest: as expected, the check did $verdict: $what"
  else
    echo "abi-selftest: WRONG, the check did $verdict: $what" >&2
    failures=$((failures + 1))
  fi
done
cp -r "$work/pristine/." "$src/"

echo
if [[ $failures -ne 0 ]]; then
  echo "abi-selftest: FAILED, $failures of ${#cases[@]} cases judged wrongly" >&2
  exit 1
fi
echo "abi-selftest: OK, all ${#cases[@]} cases judged as expected"
