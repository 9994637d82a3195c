#!/usr/bin/env bash
# A simulated site for agent_collect_bench's "site" rounds, in a namespace
# pair of testing/netns/netns.sh: N printers of 3,000-value MIBs served by
# snmpsimd in the gateway namespace (50 addresses to each simulator), every
# seventh without an SNMP serial; nothing listens on their IPP, web and mDNS
# ports, so the probes for a missing serial are refused. Up to 250 printers
# share the agent's link (10.203.0.3 ...); more are routed behind the gateway
# (10.204.0.1 ..., through the agent's default route), which keeps the
# kernel's neighbour table, shared by every namespace of the machine, far
# from its limit. The gateway answers every
# datagram to a closed port with its port unreachable (no ICMP rate limit),
# as many separate printers would. Needs root.
#
#   agent_site_bench.sh PATH/TO/agent_collect_bench N [later rounds, default 1]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ ${1:-} != --inside ]]; then
  bin=$(realpath "${1:?usage: agent_site_bench.sh PATH/TO/agent_collect_bench N [later rounds]}")
  exec bash "$here/../testing/netns/netns.sh" run --prefix cvt-agentsite -- \
    bash "$here/agent_site_bench.sh" --inside "$bin" "${2:-50}" "${3:-1}"
fi
bin=$2 n=$3 later=$4
me=agent_site_bench.sh
net=10.203.0
work_prefix=/tmp/corvane-agent-site-snmpsim
dir=$(mktemp -d /tmp/corvane-agent-site.XXXXXX)
# shellcheck source=SCRIPTDIR/../testing/netns/hosts.sh
source "$here/../testing/netns/hosts.sh"
enter_netns cvt-agentsite- agent-site
trap 'stop_hosts; rm -rf "$dir"' EXIT

ip netns exec "$gw" sysctl -q -w net.ipv4.icmp_ratelimit=0
ip netns exec "$gw" sysctl -q -w net.ipv4.icmp_msgs_per_sec=100000 2>/dev/null || true

# The laser's 116 records and generated integers after them: 3,000 values.
laser=$here/../src/collector/testdata/snmprec/laser.snmprec
{
  cat "$laser"
  seq 1 $((3000 - $(wc -l <"$laser"))) | awk '{ printf "1.3.6.1.4.1.99999.5.1.%d|2|%d\n", $1, $1 % 1000 }'
} >"$dir/full.snmprec"
grep -v '^1\.3\.6\.1\.2\.1\.43\.5\.1\.1\.17\.1|' "$dir/full.snmprec" >"$dir/noserial.snmprec"

ips=() full=() bare=()
for ((i = 0; i < n; i++)); do
  if ((n <= 250)); then a=$net.$((i + 3)); else a=10.204.$((i / 250)).$((i % 250 + 1)); fi
  ips+=("$a")
  if ((i % 7 == 6)); then bare+=("$a"); else full+=("$a"); fi
done
printf 'addr add %s/32 dev eth0\n' "${ips[@]}" | ip -n "$gw" -batch -
printf '%s\n' "${ips[@]}" >"$dir/printers"

start_group() { # NAME DATAFILE IP...
  local name=$1 data=$2
  shift 2
  local k=0
  while (($#)); do
    local chunk=("${@:1:50}")
    shift $((${#chunk[@]}))
    snmpsim "$name-$k" "$data" "${chunk[@]}"
    k=$((k + 1))
  done
}
start_group full "$dir/full.snmprec" "${full[@]}"
((${#bare[@]})) && start_group bare "$dir/noserial.snmprec" "${bare[@]}"
for a in "${ips[@]}"; do
  snmp_answers "$a" "" .1.3.6.1.2.1.1.1.0 || die "snmpsimd on $a does not answer"
done
echo "$me: $n printers up (${#bare[@]} without a serial)" >&2
"$bin" site "$dir/printers" "$later"
