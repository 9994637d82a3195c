#!/usr/bin/env bash
# Checks identifier names with clang-tidy (.clang-tidy at the root) over
# every C++ file of the build: exits non-zero when any name is out of line.
# Uses the compile commands of the test build (scripts/test.sh makes it).
# Not part of scripts/test.sh: a whole run takes about 30 minutes of CPU.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${CORVANE_BUILD_DIR:-build/asan}
[[ -f $build/compile_commands.json ]] || { echo "tidy.sh: no $build/compile_commands.json (run scripts/test.sh first)" >&2; exit 2; }
root=$(pwd)
out=$(run-clang-tidy -p "$build" -j "${CORVANE_JOBS:-$(nproc)}" -quiet \
  -header-filter="$root/(src|cmd|testing|bench)/.*" "$root/(src|cmd|testing|bench)/" 2>&1 || true)
warnings=$(grep -c 'warning: .*\[readability-identifier-naming\]' <<<"$out" || true)
grep 'warning: .*\[readability-identifier-naming\]' <<<"$out" | sort -u || true
echo "tidy.sh: $warnings naming warnings"
[[ $warnings -eq 0 ]]
