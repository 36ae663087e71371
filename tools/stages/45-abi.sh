#!/usr/bin/env bash
# The binary interface of libvorda.so: its exports by name and signature and abidiff against
# the recorded baseline (tools/abi-check.sh; armhf too where its cross toolchain is installed),
# then the test of that check itself (tools/abi-selftest.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
tools/abi-check.sh
tools/abi-selftest.sh
