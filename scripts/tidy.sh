#!/usr/bin/env bash
# Checks identifier names with clang-tidy (.clang-tidy at the root) over
# every C++ file of the build: exits non-zero when any name is out of line.
# Uses the compile commands of a configuration of its own (build/tidy, not
# built): the test build compiles unity batches, whose commands name no
# source file. Not part of scripts/test.sh: a whole run takes about 30
# minutes of CPU.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${CORVANE_TIDY_BUILD_DIR:-build/tidy}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_UNITY_BUILD=OFF >/dev/null
root=$(pwd)
out=$(run-clang-tidy -p "$build" -j "${CORVANE_JOBS:-$(nproc)}" -quiet \
  -header-filter="$root/(src|cmd|testing|bench)/.*" "$root/(src|cmd|testing|bench)/" 2>&1 || true)
warnings=$(grep -c 'warning: .*\[readability-identifier-naming\]' <<<"$out" || true)
grep 'warning: .*\[readability-identifier-naming\]' <<<"$out" | sort -u || true
echo "tidy.sh: $warnings naming warnings"
[[ $warnings -eq 0 ]]
