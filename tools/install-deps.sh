#!/usr/bin/env bash
# Installs the Debian packages of one or more groups that are not installed yet.
#
#   tools/install-deps.sh GROUP...
#
# A group's packages are listed in tools/deps/GROUP.txt, one per line ('#' starts a comment).
# The package lists are refreshed only when something is missing. Runs apt-get through sudo
# when not root. While another apt or dpkg run (an automatic update, another install) holds the
# package manager's locks, it waits for them, up to ten minutes, saying so.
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

# The package manager's locks are /var/lib/dpkg/lock-frontend, /var/lib/dpkg/lock,
# /var/lib/apt/lists/lock and /var/cache/apt/archives/lock. apt-get waits for the first two
# itself (DPkg::Lock::Timeout) but fails at once on the others, and dpkg never waits: a command
# that failed on a lock is run again every few seconds until the deadline.
lock_wait_seconds=600
lock_retry_seconds=5
lock_errors='Could not get lock|Unable to (lock|acquire the dpkg)|locked by another process'
deadline=$((SECONDS + lock_wait_seconds))
output=$(mktemp)
trap 'rm -f "$output"' EXIT

# Runs a package manager command as root, non-interactively, waiting for the locks it needs.
as_root() {
  while true; do
    if "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive "$@" 2>&1 | tee "$output"; then
      return 0
    fi
    if ! grep -Eq "$lock_errors" "$output"; then
      return 1
    fi
    if ((SECONDS >= deadline)); then
      echo "install-deps: the package manager stayed locked for ${lock_wait_seconds} s;" \
        "giving up" >&2
      return 1
    fi
    echo "install-deps: the package manager is locked by another run (see above);" \
      "trying again in ${lock_retry_seconds} s, for $((deadline - SECONDS)) s more" >&2
    sleep "$lock_retry_seconds"
  done
}

apt_get() {
  as_root apt-get -o DPkg::Lock::Timeout="$lock_wait_seconds" "$@"
}

# Packages of a foreign architecture (name:arch) need that architecture enabled first.
for package in "${missing[@]}"; do
  if [[ $package == *:* ]]; then
    arch=${package##*:}
    if ! dpkg --print-foreign-architectures | grep -qx "$arch" &&
      [[ $arch != "$native" ]]; then
      as_root dpkg --add-architecture "$arch"
    fi
  fi
done

echo "install-deps: installing ${missing[*]}"
apt_get update -q
apt_get install -y -q --no-install-recommends "${missing[@]}"
