#!/usr/bin/env bash
# The builds test.sh runs beside the ASan tests, which spend much of their
# time waiting on the network: the fuzz targets, the ThreadSanitizer build
# (with the benchmarks) and each file compiled alone, one after another.
# test.sh starts this at the lowest priority and raises it when the tests
# end. Every build is tried; prints the wall time of each and exits non-zero
# when any failed.
# Usage: scripts/side-builds.sh ASAN_BUILD_DIR TSAN_BUILD_DIR
set -uo pipefail
cd "$(dirname "$0")/.."

asan_build=$1 tsan_build=$2
jobs=${CORVANE_JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

failed=()
step() {
  local name=$1 t0=$SECONDS rc=0
  shift
  echo "side-builds: $name"
  "$@" || rc=$?
  echo "side-builds: $name: $((SECONDS - t0)) s$( ((rc == 0)) || echo ", FAILED (exit $rc)")"
  ((rc == 0)) || failed+=("$name")
}

# ThreadSanitizer build of the server link and the agent's tasks: the link
# runs a manager thread, the connection's I/O thread (whose lead a waiting
# caller may take), its connect hooks and any number of callers; the agent's
# main loop, the link's reader and hooks, the local API's request threads
# and its tasks share the roster, the readings and the scan state. Only the
# ws and svc tests (and what they link) are built, and the benchmarks, which
# no test runs but which must keep building: most of what they link is made
# here already. Unity batches and line tables only, as in the ASan build;
# not position-independent, so the test programs start without millions of
# relocations.
tsan() {
  cmake -S . -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=OFF -DCORVANE_BENCH=ON \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 "${launcher[@]}" \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan" \
    -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread -no-pie" >/dev/null &&
    cmake --build "$tsan_build" -j "$jobs" --target ws_test svc_test svc_link_test svc_netns_test svc_enrol_test \
      svc_update_test svc_api_test svc_site_test corvane_benches
}

step "fuzz build" env CORVANE_JOBS="$jobs" bash scripts/fuzz.sh --build-only
step "TSan build (and the benchmarks)" tsan
# A file that is the first of its batch in any of the three builds was
# compiled alone there.
step "each file alone" env CORVANE_JOBS="$jobs" bash scripts/check-alone.sh "$asan_build" "$tsan_build" \
  "${CORVANE_FUZZ_BUILD_DIR:-build/fuzz}"

if ((${#failed[@]})); then
  echo "side-builds: failed: ${failed[*]}"
  exit 1
fi
