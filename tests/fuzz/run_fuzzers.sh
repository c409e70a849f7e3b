#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a fixed time
# over its seed corpus in tests/fuzz/corpus/NAME; a crash, a sanitizer
# report, a hang or a failed check of a target fails the run. New inputs go
# to a scratch folder, so the committed corpus is only read.
#   tests/fuzz/run_fuzzers.sh [SECONDS]    seconds per target (default 30)
# QDR_FUZZ_BUILD_DIR overrides the build folder (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-30}
build=${QDR_FUZZ_BUILD_DIR:-build-fuzz}
targets=()
for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DQDR_FUZZ=ON -DQDR_BUILD_BENCH=OFF
cmake --build "$build" -j 8 --target "${targets[@]/#/fuzz_}"

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for t in "${targets[@]}"; do
  echo "== fuzz_$t: ${seconds}s over tests/fuzz/corpus/$t"
  mkdir -p "$scratch/$t"
  # -timeout: one input running this long counts as a hang.
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$t-" "$scratch/$t" "tests/fuzz/corpus/$t"
done
