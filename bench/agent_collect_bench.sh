#!/usr/bin/env bash
# Runs agent_collect_bench: the rounds over the 50 simulated printers on
# loopback, then the scan in a namespace pair of its own with the "bench"
# hosts of testing/scan/plant.sh.  Usage: agent_collect_bench.sh PATH/TO/agent_collect_bench
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:?usage: agent_collect_bench.sh PATH/TO/agent_collect_bench}")
"$bin" rounds
exec bash "$here/../testing/netns/netns.sh" run --prefix cvt-scan-agentbench -- bash -c '
  d=$(mktemp -d /tmp/corvane-agent-scan-bench.XXXXXX)
  trap "bash \"$0/plant.sh\" stop \"$d\"; rm -rf \"$d\"" EXIT
  bash "$0/plant.sh" start "$d" bench >"$d/plant.log" 2>&1 || { cat "$d/plant.log"; exit 1; }
  "$1" scan
' "$here/../testing/scan" "$bin"
