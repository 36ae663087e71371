# Shared steps of the binary-interface check (tools/abi-check.sh, tools/abi-record.sh,
# tools/abi-selftest.sh); sourced, not run.
#
# The recorded interface of libvorda.so is tools/abi/libvorda-<arch>.abi (abidw's XML), one per
# architecture: x86_64 (the development host) and armhf (the device). What is not held is in
# tools/abi/libvorda.abignore, with the reasons.

abi_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
abi_suppressions=$abi_root/tools/abi/libvorda.abignore

# The baseline file of an architecture.
abi_baseline() {
  echo "$abi_root/tools/abi/libvorda-$1.abi"
}

# Whether the library can be built for an architecture here: always for the host; for armhf
# once its cross toolchain and libraries are installed (tools/deps/armhf.txt, which the stage
# 80-armhf installs).
abi_can_build() {
  case $1 in
    x86_64) return 0 ;;
    armhf)
      command -v arm-linux-gnueabihf-g++ >/dev/null &&
        [[ -f /usr/include/arm-linux-gnueabihf/sqlite3.h || -f /usr/include/sqlite3.h ]] &&
        compgen -G '/usr/lib/arm-linux-gnueabihf/libsqlite3.so' >/dev/null &&
        compgen -G '/usr/lib/arm-linux-gnueabihf/libboost_filesystem.so' >/dev/null
      ;;
    *) return 1 ;;
  esac
}

# abi_build ARCH SOURCE_DIR BUILD_DIR [BUILD_TYPE]: builds libvorda.so alone, with debug
# information (abidw reads it); prints the library's path last.
abi_build() {
  local arch=$1 source=$2 build=$3 type=${4:-RelWithDebInfo}
  local args=(-DCMAKE_BUILD_TYPE="$type" -DBUILD_TESTING=OFF -DVORDA_BUILD_EXAMPLES=OFF
    -DVORDA_BUILD_BENCH=OFF -DVORDA_BUILD_RELIABILITY=OFF)
  if [[ $arch == armhf ]]; then
    args+=(-DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchain-armhf.cmake")
  fi
  cmake -S "$source" -B "$build" "${args[@]}" >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log" >&2; return 1; }
  cmake --build "$build" -j"$(nproc)" --target vorda >"$build.build.log" 2>&1 ||
    { cat "$build.build.log" >&2; return 1; }
  readlink -f "$build/libvorda.so"
}

# abi_dump LIBRARY OUT: the library's interface as abidw records it, without what the
# suppressions drop and without source locations or paths (so that moving code changes nothing).
abi_dump() {
  abidw --no-show-locs --no-comp-dir-path --no-corpus-path \
    --suppressions "$abi_suppressions" "$1" >"$2"
}

# The interfaces whose virtual tables a client calls through.
abi_interfaces=(DBIntf Connection Command Reader VordaStmt)

# abi_vtables ABI_FILE: the virtual tables of the interfaces as an abidw file records them, one
# line per slot: class, slot, mangled name (which carries the parameters).
abi_vtables() {
  awk -v wanted=" ${abi_interfaces[*]} " '
    match($0, /<class-decl name=\x27[^\x27]*\x27/) {
      name = substr($0, RSTART + 18, RLENGTH - 19)
      if (index(wanted, " " name " ") && $0 !~ /is-declaration-only=\x27yes\x27/) {
        class = name
      }
    }
    class != "" && /<\/class-decl>/ { class = ""; next }
    class != "" && match($0, /vtable-offset=\x27[^\x27]*\x27/) {
      slot = substr($0, RSTART + 15, RLENGTH - 16)
    }
    class != "" && slot != "" && match($0, /mangled-name=\x27[^\x27]*\x27/) {
      print class " " slot " " substr($0, RSTART + 14, RLENGTH - 15)
      slot = ""
    }' "$1" | sort -u
}

# abi_compare BASELINE CURRENT: abidiff's report of CURRENT (an abidw file) against BASELINE,
# and a comparison of the interfaces' virtual tables. Succeeds when nothing held changed: every
# exported function and variable is there with its type, no held layout changed and every
# interface keeps its virtual table slot for slot. Added functions and variables are reported
# and pass.
abi_compare() {
  local baseline=$1 current=$2 rc verdict=0 tables
  # abidiff does not report an interface's slots through the implementation classes, whose
  # changes are not held: they are compared here.
  if ! tables=$(diff <(abi_vtables "$baseline") <(abi_vtables "$current")); then
    echo "virtual tables of the interfaces changed (< baseline, > now; class, slot, function):"
    echo "$tables"
    verdict=1
  fi
  abidiff --suppressions "$abi_suppressions" "$baseline" "$current"
  rc=$?
  if ((rc & 1 || rc & 2)); then
    echo "abidiff failed (exit $rc)" >&2
    return 1
  fi
  if [[ $rc -ne 0 ]]; then
    # The same comparison without added symbols decides: only changes and removals are left.
    if ! abidiff --suppressions "$abi_suppressions" --no-added-syms "$baseline" "$current" \
      >/dev/null; then
      verdict=1
    fi
  fi
  if [[ $verdict -ne 0 ]]; then
    echo "abidiff: the held interface changed"
    return 1
  fi
  if [[ $rc -eq 0 ]]; then
    echo "abidiff: nothing held changed"
  else
    echo "abidiff: additions only (compatible)"
  fi
}
