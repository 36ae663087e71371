#!/usr/bin/env bash
# Installs the Debian packages of one or more groups that are not installed yet.
#
#   tools/install-deps.sh GROUP...
#
# A group's packages are listed in tools/deps/GROUP.txt, one per line ('#' starts a comment).
# The package lists are refreshed only when something is missing. Runs apt-get through sudo
# when not root.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
deps=$here/deps

if [[ $# -eq 0 ]]; then
  echo "usage: $0 GROUP..." >&2
  groups=("$deps"/*.txt)
  groups=("${groups[@]##*/}")
  echo "groups: ${groups[*]%.txt}" >&2
  exit 2
fi

packages=()
for group in "$@"; do
  list=$deps/$group.txt
  if [[ ! -f $list ]]; then
    echo "install-deps: no such group: $group (no $list)" >&2
    exit 2
  fi
  while read -r line; do
    line=${line%%#*}
    for package in $line; do
      packages+=("$package")
    done
  done <"$list"
done

native=$(dpkg --print-architecture)

# Whether a package is installed: "name:arch" for that architecture, a bare name for the
# machine's own architecture (or as an architecture-independent package).
installed() {
  local name=${1%%:*} want=$native
  [[ $1 == *:* ]] && want=${1##*:}
  dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$name" 2>/dev/null |
    grep -Eq "^installed ($want|all)\$"
}

missing=()
for package in "${packages[@]}"; do
  if ! installed "$package"; then
    missing+=("$package")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "install-deps: $* already installed"
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: not root and no sudo; install these yourself: ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi

# Packages of a foreign architecture (name:arch) need that architecture enabled first.
for package in "${missing[@]}"; do
  if [[ $package == *:* ]]; then
    arch=${package##*:}
    if ! dpkg --print-foreign-architectures | grep -qx "$arch" &&
      [[ $arch != "$native" ]]; then
      "${sudo[@]}" dpkg --add-architecture "$arch"
    fi
  fi
done

echo "install-deps: installing ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends \
  "${missing[@]}"
