#!/usr/bin/env bash
# Runs every stage in tools/stages/ in name order and stops at the first that fails.
#
#   tools/test.sh [PATTERN]     only stages whose file name contains PATTERN
#
# Each stage is an executable script run from the top of the source tree; it installs what it
# needs through tools/install-deps.sh.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1
pattern=${1:-}

stages=()
for stage in tools/stages/*; do
  [[ -f $stage && -x $stage ]] || continue
  [[ -z $pattern || $(basename "$stage") == *"$pattern"* ]] || continue
  stages+=("$stage")
done
if [[ ${#stages[@]} -eq 0 ]]; then
  echo "test.sh: no stages to run" >&2
  exit 1
fi

summary=()
started=$SECONDS
status=0
for stage in "${stages[@]}"; do
  name=$(basename "$stage")
  echo
  echo "=================================================================================="
  echo "== stage $name"
  echo "=================================================================================="
  begin=$SECONDS
  "$stage"
  rc=$?
  took=$((SECONDS - begin))
  if [[ $rc -eq 0 ]]; then
    summary+=("  passed  $name (${took}s)")
  else
    summary+=("  FAILED  $name (${took}s, exit $rc)")
    status=1
    break
  fi
done

echo
echo "=================================================================================="
echo "== summary ($((SECONDS - started))s)"
printf '%s\n' "${summary[@]}"
for stage in "${stages[@]:${#summary[@]}}"; do
  echo "  skipped $(basename "$stage")"
done
if [[ $status -eq 0 ]]; then
  echo "== all ${#stages[@]} stages passed"
else
  echo "== FAILED"
fi
[[ $status -eq 0 ]] && failed=0 || failed=1
echo "stages: $((${#summary[@]} - failed)) passed, $failed failed"
exit $status
