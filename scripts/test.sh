#!/usr/bin/env bash
# Builds everything and runs the whole suite: unit tests, end-to-end tests of
# the built tool and the conformance cases (one ctest per group).
#   scripts/test.sh              Release build in build/
#   scripts/test.sh --sanitize   the same suite under ASan and UBSan in build-sanitize/
# QDR_BUILD_DIR overrides the build folder, QDR_JOBS the number of parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QDR_BUILD_DIR:-build}
flags=()
if [[ "${1:-}" == "--sanitize" ]]; then
  build=${QDR_BUILD_DIR:-build-sanitize}
  # The benchmarks are built and checked by the plain build; nothing runs them
  # under the sanitizers.
  flags=(-DQDR_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQDR_BUILD_BENCH=OFF)
fi
jobs=${QDR_JOBS:-$(nproc 2>/dev/null || echo 2)}

cmake -S . -B "$build" "${flags[@]}"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

# ctest counts a skipped group as passed; say so plainly when the independent
# conformance cases were not there to run.
cases=$(sed -n 's/^QDR_CONFORMANCE_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
if [[ ! -f "$cases/index.json" ]]; then
  echo
  echo "NOTE: the conformance cases were NOT run: there are none at $cases."
  echo "      Only the project's own tests passed. Put the cases at ../shared/conformance"
  echo "      next to the repository (or configure -DQDR_CONFORMANCE_DIR=...) and run again."
fi
