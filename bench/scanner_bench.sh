#!/usr/bin/env bash
# Runs scanner_bench in a namespace pair of its own with the "bench" hosts of
# testing/scan/plant.sh, and checks the hosts' JSON against
# scanner_bench.golden.json.  Usage: scanner_bench.sh PATH/TO/scanner_bench
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:?usage: scanner_bench.sh PATH/TO/scanner_bench}")
exec bash "$here/../testing/netns/netns.sh" run --prefix cvt-scan-bench -- bash -c '
  d=$(mktemp -d /tmp/corvane-scan-bench.XXXXXX)
  trap "bash \"$0/plant.sh\" stop \"$d\"; rm -rf \"$d\"" EXIT
  bash "$0/plant.sh" start "$d" bench >"$d/plant.log" 2>&1 || { cat "$d/plant.log"; exit 1; }
  "$1" "$2"
' "$here/../testing/scan" "$bin" "$here/scanner_bench.golden.json"
