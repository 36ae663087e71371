#!/usr/bin/env bash
# Runs a command as if some Debian packages were not installed on this machine: in a private
# mount namespace whose /usr is an overlay that hides every file of those packages. Nothing
# outside the command sees a change, and nothing is removed. Mounting needs root: run by another
# user, it takes root through sudo and runs the command as that user again.
#
#   tools/without-packages.sh PACKAGE... -- COMMAND [ARGUMENT...]
#
# A package that is not installed has nothing to hide. Only files under /usr are hidden (with
# the merged /usr of Debian, /bin, /lib and /sbin are in it); a folder stays, emptied of the
# hidden packages' files.
set -euo pipefail

packages=()
while [[ $# -gt 0 && $1 != -- ]]; do
  packages+=("$1")
  shift
done
if [[ $# -lt 2 || ${#packages[@]} -eq 0 ]]; then
  echo "usage: $0 PACKAGE... -- COMMAND [ARGUMENT...]" >&2
  exit 2
fi
shift
if [[ $(id -u) -ne 0 ]]; then
  exec sudo -- "$0" "${packages[@]}" -- "$@"
fi

layer=$(mktemp -d "${TMPDIR:-/tmp}/vorda-without-XXXXXX")
trap 'rm -rf "$layer"' EXIT
mkdir "$layer/upper" "$layer/work"

# The upper layer holds a whiteout (a 0:0 character device) for every file to hide.
hidden=0
for package in "${packages[@]}"; do
  # Every installed instance: a multiarch package may be there for several architectures.
  mapfile -t instances < <(dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' \
    "$package" 2>/dev/null | sed -n 's/^installed //p')
  [[ ${#instances[@]} -gt 0 ]] || continue
  while read -r listed; do
    [[ -e $listed || -L $listed ]] || continue
    [[ -d $listed && ! -L $listed ]] && continue
    path="$(readlink -f "$(dirname "$listed")")/$(basename "$listed")"
    [[ $path == /usr/* ]] || continue
    relative=${path#/usr/}
    [[ -e $layer/upper/$relative ]] && continue
    mkdir -p "$layer/upper/$(dirname "$relative")"
    mknod "$layer/upper/$relative" c 0 0
    hidden=$((hidden + 1))
  done < <(dpkg-query -L "${instances[@]}" | grep '^/')
done
echo "without-packages: ${packages[*]}: $hidden files hidden"

# The command runs as the user who called sudo, if that is how this script became root.
as_caller=()
if [[ -n ${SUDO_UID:-} && -n ${SUDO_GID:-} ]]; then
  as_caller=(setpriv --reuid="$SUDO_UID" --regid="$SUDO_GID" --init-groups --)
fi
unshare --mount --propagation private -- bash -c '
  set -e
  mount -t overlay overlay -o "lowerdir=/usr,upperdir=$1/upper,workdir=$1/work" /usr
  shift
  exec "$@"' without-packages "$layer" "${as_caller[@]}" "$@"
