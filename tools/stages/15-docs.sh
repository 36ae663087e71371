#!/usr/bin/env bash
# The reference documentation of the public headers (the docs target: Doxygen) with warnings as
# errors: a public declaration without a comment, an enumerator's included, or a comment that
# Doxygen cannot read fails the stage. Then the test of that check (tools/docs-selftest.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
tools/install-deps.sh build docs

build=build/ci-docs
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DVORDA_BUILD_EXAMPLES=OFF -DVORDA_DOCS_WARNINGS_AS_ERRORS=ON
cmake --build "$build" --target docs
echo "docs OK: $build/docs/html/index.html"

tools/docs-selftest.sh
