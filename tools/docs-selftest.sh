#!/usr/bin/env bash
# Tests the documentation check itself: on a copy of the sources, each case below takes the
# comment off one public declaration, and the docs target, built with warnings as errors as the
# stage 15-docs builds it, must fail and name that declaration. The unchanged copy must pass.
#
#   tools/docs-selftest.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
"$here/install-deps.sh" build docs

work=$root/build/docs-selftest
rm -rf "$work"
mkdir -p "$work/src" "$work/pristine"
for item in CMakeLists.txt LICENSE cmake include platform src; do
  cp -r "$root/$item" "$work/src/"
  cp -r "$root/$item" "$work/pristine/"
done
src=$work/src
cmake -S "$src" -B "$work/build" -DBUILD_TESTING=OFF -DVORDA_BUILD_EXAMPLES=OFF \
  -DVORDA_DOCS_WARNINGS_AS_ERRORS=ON >/dev/null

# Runs the docs target on the copy; its output in $work/docs.log.
docs() {
  cmake --build "$work/build" --target docs >"$work/docs.log" 2>&1
}

if ! docs; then
  cat "$work/docs.log"
  echo "docs-selftest: the unchanged copy does not pass" >&2
  exit 1
fi
echo "docs-selftest: as expected, the unchanged copy passes"

# Each case: what loses its comment, the file, a perl substitution over it that must match, and
# the text the failure must show. A comment before a declaration is the run of /// lines above
# it; one after it is its ///< part.
above='(?:^[ \t]*\/\/\/[^\n]*\n)+'
cases=(
  "a member function (Schema::getSchemaVersion)|include/vorda/schema.h|s/$above(?=[ \t]*int getSchemaVersion\(\) const;)//m|getSchemaVersion() const (function) of class zo::vorda::Schema is not documented"
  "an operation of an interface (DBIntf::closedb)|include/vorda/db_intf.h|s/$above(?=[ \t]*virtual int closedb\(\) = 0;)//m|closedb()=0 (function) of class zo::vorda::DBIntf is not documented"
  "a class (Factory)|include/vorda/factory.h|s/$above(?=class VORDA_EXPORT Factory )//m|Compound zo::vorda::Factory is not documented"
  "a field (VordaResult::value)|include/vorda/result.h|s/(long long value;)[ \t]*\/\/\/<[^\n]*/\$1/|value (variable) of struct zo::vorda::VordaResult is not documented"
  "an enumerator (SYNC_OFF)|include/vorda/types.h|s/(SYNC_OFF = 1,)[ \t]*\/\/\/<[^\n]*/\$1/|enumerator SYNC_OFF of zo::vorda::syncMode_t is not documented"
  "a free function (stateText)|include/vorda/type_texts.h|s/$above(?=VORDA_EXPORT const char\* stateText\()//m|stateText(int state) (function) of namespace zo::vorda is not documented"
  "a macro (VORDA_INTERNAL)|include/vorda/export.h|s/$above(?=#define VORDA_INTERNAL )//m|VORDA_INTERNAL (macro definition) of file export.h is not documented"
)

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r what file edit expected <<<"$entry"
  cp -r "$work/pristine/." "$src/"
  perl -0pi -e "\$n += $edit; END { exit(\$n ? 0 : 1) }" "$src/$file" ||
    { echo "docs-selftest: the edit does not match $file any more: $edit" >&2; exit 1; }
  if docs; then
    echo "docs-selftest: WRONG, the docs target passed without the comment of $what" >&2
    failures=$((failures + 1))
  elif ! grep -qF "$expected" "$work/docs.log"; then
    cat "$work/docs.log"
    echo "docs-selftest: WRONG, the failure without the comment of $what does not say:" \
      "$expected" >&2
    failures=$((failures + 1))
  else
    echo "docs-selftest: as expected, the docs target fails without the comment of $what"
  fi
done
cp -r "$work/pristine/." "$src/"

if [[ $failures -ne 0 ]]; then
  echo "docs-selftest: FAILED, $failures of ${#cases[@]} cases judged wrongly" >&2
  exit 1
fi
echo "docs-selftest: OK, all ${#cases[@]} cases judged as expected"
