#!/usr/bin/env bash
# Builds everything and runs the whole suite: unit tests, end-to-end tests of
# the built tool and the conformance cases (one ctest per group).
#   scripts/test.sh              Release build in build/
#   scripts/test.sh --sanitize   the same suite under ASan and UBSan in build-sanitize/
# QDR_BUILD_DIR overrides the build folder, QDR_JOBS the number of parallel jobs.
#
# The options the suite needs are set on every run, whatever an earlier
# configure of the same folder chose (a tool-only build of build/, say), so the
# tests that run are always the ones this run built.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QDR_BUILD_DIR:-build}
flags=(-DQDR_BUILD_TESTS=ON -DQDR_FUZZ=OFF)
case "${1:-}" in
  "")
    flags+=(-DCMAKE_BUILD_TYPE=Release -DQDR_SANITIZE=OFF -DQDR_BUILD_BENCH=ON)
    ;;
  --sanitize)
    build=${QDR_BUILD_DIR:-build-sanitize}
    # The benchmarks are built and checked by the plain build; nothing runs them
    # under the sanitizers.
    flags+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQDR_SANITIZE=ON -DQDR_BUILD_BENCH=OFF)
    ;;
  *)
    echo "Usage: $0 [--sanitize]" >&2
    exit 1
    ;;
esac
jobs=${QDR_JOBS:-$(nproc 2>/dev/null || echo 2)}

cmake -S . -B "$build" "${flags[@]}"
cmake --build "$build" -j "$jobs"
# --no-tests=error: a folder whose tests were never configured fails instead of
# passing with nothing run.
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs"

# ctest counts a skipped group as passed; say so plainly when the independent
# conformance cases were not there to run.
cases=$(sed -n 's/^QDR_CONFORMANCE_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
if [[ ! -f "$cases/index.json" ]]; then
  echo
  echo "NOTE: the conformance cases were NOT run: there are none at $cases."
  echo "      Only the project's own tests passed. Put the cases at ../shared/conformance"
  echo "      next to the repository (or configure -DQDR_CONFORMANCE_DIR=...) and run again."
fi
