#!/usr/bin/env bash
# Installs what is missing, builds a Debug build with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "test.sh: must run as root (the tests make network namespaces and bind UDP port 161): you are $(id -un)" >&2
  exit 1
fi

# Each phase's wall time, printed as it ends and listed again at the end.
phase_t0=$SECONDS
phase_times=()
phase_done() {
  local took=$((SECONDS - phase_t0))
  phase_times+=("$(printf '%-34s %5d s' "$1" "$took")")
  echo "test.sh: $1: ${took} s"
  phase_t0=$SECONDS
}

bash scripts/setup.sh

# The tree stays formatted as .clang-format says.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
phase_done "setup and format"

build=${CORVANE_BUILD_DIR:-build/asan}
jobs=${CORVANE_JOBS:-$(nproc)}
# Many tests wait on network time-outs rather than the CPU: run more at once.
test_jobs=${CORVANE_TEST_JOBS:-$(( jobs * 2 > 4 ? jobs * 2 : 4 ))}

# ccache keeps rebuilds of an unchanged tree cheap (CI machines may have two cores).
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# The two sanitizer builds compile each target's sources as a few combined
# files (CMake's unity build): the headers, gtest and the JSON and Boost
# templates are then parsed once per batch instead of once per file. Every
# other build compiles each file alone, so a file that leans on another's
# includes breaks there: scripts/check-alone.sh below catches that here.
# They keep line tables only (-g1): the sanitizers' reports still name files
# and lines, and the compiler and linker write a fraction of the debug
# information. No test runs the benchmarks: the ASan build leaves them out,
# and the TSan build below, which has made most of what they link already,
# builds them.
sanbuild=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF "${sanbuild[@]}" \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
phase_done "ASan build"

# Each file compiled alone (syntax only), at the lowest priority beside the
# ASan tests, which spend much of their time waiting on the network. In a
# session of its own (killed whole on a failure), whose scheduling group
# the kernel would otherwise weigh the same as the tests' whole group.
alone_log="$build/check-alone.log"
CORVANE_JOBS=$jobs setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null; exec nice -n 19 bash scripts/check-alone.sh "$1"' \
  check-alone "$build" >"$alone_log" 2>&1 &
alone_pid=$!
trap 'kill -- -"$alone_pid" 2>/dev/null || true' EXIT
alone_t0=$SECONDS

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$test_jobs" "$@"
phase_done "ASan tests"
alone_rc=0
wait "$alone_pid" || alone_rc=$?
trap - EXIT
cat "$alone_log"
echo "test.sh: each file alone (beside the tests): $((SECONDS - alone_t0)) s in all"
((alone_rc == 0))
phase_done "each file alone (rest after the tests)"

bash scripts/fuzz.sh 10
phase_done "fuzz build and runs"

# ---- ws: ThreadSanitizer build of the server link --------------------------
# The link runs a manager thread, the connection's I/O thread (whose lead a
# waiting caller may take), its connect hooks and any number of callers; this
# separate build checks them under TSan. Only the ws targets (and what they
# link) are built and only the ws tests run.
tsan_build=${CORVANE_TSAN_BUILD_DIR:-build/tsan}
cmake -S . -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=OFF -DCORVANE_BENCH=ON "${sanbuild[@]}" "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan" \
  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
# Both phases' targets and the benchmarks in one build: the libraries they
# share are built once, and both cores stay busy to the end.
cmake --build "$tsan_build" -j "$jobs" --target ws_test svc_test svc_link_test svc_netns_test svc_enrol_test \
  svc_update_test svc_api_test svc_site_test corvane_benches
phase_done "TSan build (and the benchmarks)"
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  ctest --test-dir "$tsan_build" --output-on-failure -j "$test_jobs" -R '^ws\.'
phase_done "TSan ws tests"
# ---- end ws ----------------------------------------------------------------

# ---- svc: the agent's tasks under ThreadSanitizer ----------------------------
# The main loop, the link's reader and hooks, the local API's request threads
# and the agent's tasks share the roster, the readings and the scan state.
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  ctest --test-dir "$tsan_build" --output-on-failure -j "$test_jobs" -R '^svc\.'
phase_done "TSan svc tests"
# ---- end svc ---------------------------------------------------------------

echo "test.sh: wall time per phase"
printf '  %s\n' "${phase_times[@]}"
echo "test.sh: all phases: $SECONDS s"
