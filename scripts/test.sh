#!/usr/bin/env bash
# Builds everything and runs the whole suite: unit tests, end-to-end tests of
# the built tool and the conformance cases (one ctest per group).
#   scripts/test.sh              Release build in build/
#   scripts/test.sh --sanitize   the same suite under ASan and UBSan in build-sanitize/
# QDR_BUILD_DIR overrides the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QDR_BUILD_DIR:-build}
flags=()
if [[ "${1:-}" == "--sanitize" ]]; then
  build=${QDR_BUILD_DIR:-build-sanitize}
  flags=(-DQDR_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B "$build" "${flags[@]}"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
