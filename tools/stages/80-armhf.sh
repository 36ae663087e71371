#!/usr/bin/env bash
# Builds the library, the host platform libraries, the tests and the example for 32-bit ARM and
# runs the tests under the emulator.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
BUILD_DIR=build/ci-armhf exec tools/armhf-test.sh
