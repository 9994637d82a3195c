#!/usr/bin/env bash
# Builds every libFuzzer target in a clang configuration of its own
# (build/fuzz: -fsanitize=fuzzer with AddressSanitizer and UBSan) and runs
# each for SECONDS (default 60). Exits non-zero when a target crashes.
# --build-only builds them and runs none (test.sh builds them beside the
# ASan tests and runs them later, each with a core of its own).
# Usage: scripts/fuzz.sh [--build-only | SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=0
if [[ ${1:-} == --build-only ]]; then
  build_only=1
  shift
fi
seconds=${1:-60}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: $0 [--build-only | SECONDS]" >&2; exit 2; }
build=${CORVANE_FUZZ_BUILD_DIR:-build/fuzz}

# Line tables only: a crash's report still names files and lines, and the
# build writes a fraction of the debug information. Combined files (unity
# build) as in the sanitizer builds: the headers are parsed once a batch.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCORVANE_FUZZ=ON -DCORVANE_BENCH=OFF >/dev/null
cmake --build "$build" --target corvane_fuzz ${CORVANE_JOBS:+-j "$CORVANE_JOBS"}
((build_only)) && exit 0

shopt -s nullglob
targets=()
for t in "$build"/fuzz/*; do
  [[ -f $t && -x $t ]] && targets+=("$t")
done
if ((${#targets[@]} == 0)); then
  echo "fuzz: no fuzz targets were built" >&2
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Each target runs on one core: as many run at once as there are cores
# (CORVANE_JOBS), each to its own log; the results are reported in order.
parallel=${CORVANE_JOBS:-$(nproc)}
artifacts="$build/artifacts"
mkdir -p "$artifacts"
run_target() {
  local t=$1 name corpus log
  name=$(basename "$t")
  # The corpus grows across runs in the build folder; crashes are kept there too.
  corpus="$build/corpus/$name"
  log="$build/$name.log"
  mkdir -p "$corpus"
  # Seeds (the package's test data) and a dictionary of its keys, when the
  # target has them; new inputs go to the corpus, never to the seeds.
  local extra=() seeds=()
  [[ -f $t.dict ]] && extra+=("-dict=$t.dict")
  [[ -d $t.seeds ]] && seeds+=("$t.seeds")
  local rc=0
  "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${extra[@]}" \
    -artifact_prefix="$artifacts/$name-" "$corpus" "${seeds[@]}" >"$log" 2>&1 || rc=$?
  echo "$rc" >"$log.rc"
}
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  echo "fuzz: $(basename "$t") for ${seconds}s"
  rm -f "$build/$(basename "$t").log.rc"
  run_target "$t" &
done
wait
failed=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  log="$build/$name.log"
  if [[ $(cat "$log.rc" 2>/dev/null) == 0 ]]; then
    # Executions per second and coverage (edges "cov", features "ft") of the run.
    grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)' "$log" | sed "s/^/fuzz: $name: /" || true
    grep -E '#[0-9]+[[:space:]]+(DONE|pulse|REDUCE|NEW|INITED)' "$log" | tail -n 1 | sed "s/^/fuzz: $name: last: /" || true
  else
    echo "fuzz: $name FAILED (log $log, artifacts in $artifacts):" >&2
    tail -n 60 "$log" >&2
    failed=1
  fi
done
exit "$failed"
