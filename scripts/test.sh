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
git ls-files -z '*.cpp' '*.h' | xargs -0 -n 40 -P "$(nproc)" clang-format --dry-run -Werror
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
# information. Their programs are not position-independent: each test starts
# a program of a few hundred megabytes, which would otherwise apply millions
# of relocations first. No test runs the benchmarks: the ASan build leaves
# them out, and the TSan build, which has made most of what they link
# already, builds them.
sanbuild=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF "${sanbuild[@]}" \
  -DCMAKE_EXE_LINKER_FLAGS=-no-pie "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
phase_done "ASan build"

# ctest starts the longest tests first when it knows how long each took;
# a new build folder learns that from a run of the whole suite kept here.
seed_costs() {
  local costs="$1/Testing/Temporary/CTestCostData.txt"
  [[ -f $costs ]] && return 0
  mkdir -p "$(dirname "$costs")"
  cp testing/ctest-costs.txt "$costs"
}

# The fuzz targets, the TSan build and each file compiled alone, built
# beside the ASan tests at the lowest priority, in a session of their own
# (killed whole on a failure) whose scheduling group the kernel would
# otherwise weigh the same as the tests' whole group. Raised to the normal
# priority when the tests end.
tsan_build=${CORVANE_TSAN_BUILD_DIR:-build/tsan}
side_log="$build/side-builds.log"
side_sid="$build/side-builds.sid"
rm -f "$side_sid"
CORVANE_JOBS=$jobs setsid -w bash -c 'echo $$ >"$1"; echo 19 >/proc/self/autogroup 2>/dev/null
  exec nice -n 19 bash scripts/side-builds.sh "$2" "$3"' side-builds "$side_sid" "$build" "$tsan_build" \
  >"$side_log" 2>&1 &
side_pid=$!
side_kill() {
  local sid
  sid=$(cat "$side_sid" 2>/dev/null) || return 0
  # ninja runs each command in a process group of its own: signal every
  # process of the session.
  ps -o pid= --sid "$sid" | xargs -r kill 2>/dev/null || true
}
trap side_kill EXIT
side_t0=$SECONDS

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
seed_costs "$build"
ctest --test-dir "$build" --output-on-failure -j "$test_jobs" "$@"
phase_done "ASan tests"

# The side builds now get the whole machine.
if sid=$(cat "$side_sid" 2>/dev/null); then
  # The session may have ended already (on a machine with more cores).
  { echo 0 >"/proc/$sid/autogroup"; } 2>/dev/null || true
  ps -o pid= --sid "$sid" | xargs -r renice -n 0 -p >/dev/null 2>&1 || true
fi
side_rc=0
wait "$side_pid" || side_rc=$?
trap - EXIT
cat "$side_log"
echo "test.sh: side builds: $((SECONDS - side_t0)) s in all"
((side_rc == 0))
phase_done "side builds (rest after the tests)"

bash scripts/fuzz.sh 10
phase_done "fuzz runs"

seed_costs "$tsan_build"
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  ctest --test-dir "$tsan_build" --output-on-failure -j "$test_jobs" -R '^ws\.'
phase_done "TSan ws tests"
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  ctest --test-dir "$tsan_build" --output-on-failure -j "$test_jobs" -R '^svc\.'
phase_done "TSan svc tests"

echo "test.sh: wall time per phase"
printf '  %s\n' "${phase_times[@]}"
echo "test.sh: all phases: $SECONDS s"
