#!/usr/bin/env bash
# The library, its tests and the example built for 32-bit ARM and tested under the emulator.
set -euo pipefail
exec "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tools/armhf-test.sh"
