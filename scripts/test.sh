#!/usr/bin/env bash
# Installs what is missing, builds a Debug build with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=${CORVANE_BUILD_DIR:-build/asan}
jobs=${CORVANE_JOBS:-$(nproc)}
# Many tests wait on network time-outs rather than the CPU: run more at once.
test_jobs=${CORVANE_TEST_JOBS:-$(( jobs * 2 > 4 ? jobs * 2 : 4 ))}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$test_jobs" "$@"
bash scripts/fuzz.sh 10

