#!/usr/bin/env bash
# A private two-host network for one test: an "agent" namespace and a
# "gateway" namespace joined by a veth pair, with the agent's default route
# through the gateway. Runs one command inside the agent namespace and
# removes both namespaces afterwards, whatever the command did.
#
#   netns.sh run [--prefix P] [--net A.B.C] [--gw-mac MAC] [--agent-mac MAC] -- COMMAND [ARGS...]
#   netns.sh sweep [--prefix P]     remove namespaces of P left by runs that died
#
#   --prefix P     namespace names are P-<pid>-a (agent) and P-<pid>-g (gateway);
#                  P must start with "cvt-" (default cvt-netns)
#   --net A.B.C    the link's /24 (default 10.203.0): gateway A.B.C.1, agent A.B.C.2
#   --gw-mac MAC   the gateway's MAC (default 02:00:00:00:00:01)
#   --agent-mac M  the agent's MAC (default 02:00:00:00:00:02)
#
# Both ends are "eth0" inside their namespaces and nothing is created in the
# caller's namespace: the host's interfaces, routes and neighbour table are
# never touched, and the link reaches nothing but the other namespace.
# The command sees:
#   CORVANE_NETNS            the agent namespace (where it runs)
#   CORVANE_NETNS_GATEWAY_NS the gateway namespace (tests may add addresses to
#                            its eth0 and run peers there with `ip netns exec`)
#   CORVANE_NETNS_DEVICE     eth0
#   CORVANE_NETNS_AGENT_IP, CORVANE_NETNS_AGENT_MAC,
#   CORVANE_NETNS_GATEWAY_IP, CORVANE_NETNS_GATEWAY_MAC, CORVANE_NETNS_PREFIX_LEN (24)
# The exit code is the command's; 125 when the network could not be built.
# Needs root.
set -euo pipefail

readonly dev=eth0
readonly up_limit=30 # seconds the link gets to come up

die() {
  echo "netns.sh: $*" >&2
  exit 125
}

usage() {
  sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 125
}

prefix=cvt-netns
net=10.203.0
gw_mac=02:00:00:00:00:01
agent_mac=02:00:00:00:00:02

parse_options() {
  while (($#)); do
    case $1 in
    --prefix) prefix=${2:?}; shift 2 ;;
    --net) net=${2:?}; shift 2 ;;
    --gw-mac) gw_mac=${2:?}; shift 2 ;;
    --agent-mac) agent_mac=${2:?}; shift 2 ;;
    --) shift; rest=("$@"); return 0 ;;
    *) usage ;;
    esac
  done
  rest=()
}

check_options() {
  [[ $prefix =~ ^cvt-[a-z0-9-]{1,20}$ ]] || die "prefix must be cvt-<lower-case letters, digits, dashes>: $prefix"
  [[ $net =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$ ]] || die "--net wants A.B.C: $net"
  local mac_re='^([0-9a-f]{2}:){5}[0-9a-f]{2}$'
  [[ $gw_mac =~ $mac_re && $agent_mac =~ $mac_re ]] || die "MACs are six lower-case hex pairs joined by ':'"
}

# Namespaces of our prefix whose run is gone: the pid in the name no longer
# runs this script (a run killed with SIGKILL cannot clean up after itself).
sweep() {
  local ns pid
  while read -r ns _; do
    [[ $ns =~ ^${prefix}-([0-9]+)-[ag]$ ]] || continue
    pid=${BASH_REMATCH[1]}
    if [[ -r /proc/$pid/cmdline ]] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q 'netns\.sh'; then
      continue
    fi
    ip netns delete "$ns" 2>/dev/null || true
  done < <(ip netns list 2>/dev/null)
}

ns_a=
ns_g=
cleanup() {
  [[ -n $ns_a ]] && ip netns delete "$ns_a" 2>/dev/null || true
  [[ -n $ns_g ]] && ip netns delete "$ns_g" 2>/dev/null || true
}

build() {
  ns_a=$prefix-$$-a
  ns_g=$prefix-$$-g
  ip netns add "$ns_a" || die "cannot create namespace $ns_a"
  ip netns add "$ns_g" || die "cannot create namespace $ns_g"
  # Made inside the agent namespace, its peer straight into the gateway's.
  ip -n "$ns_a" link add "$dev" address "$agent_mac" type veth peer name "$dev" netns "$ns_g" address "$gw_mac" ||
    die "cannot create the veth pair"
  local ns
  for ns in "$ns_a" "$ns_g"; do
    # No IPv6 chatter (router solicitations, DAD) on the link.
    ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 >/dev/null 2>&1 || true
    ip -n "$ns" link set lo up
    ip -n "$ns" link set "$dev" up
  done
  ip -n "$ns_g" addr add "$net.1/24" dev "$dev"
  ip -n "$ns_a" addr add "$net.2/24" dev "$dev"
  local i state
  for ((i = 0; i < up_limit * 20; i++)); do
    state=$(ip -n "$ns_a" -o link show "$dev" 2>/dev/null || true)
    [[ $state == *"state UP"* ]] && break
    sleep 0.05
  done
  [[ $state == *"state UP"* ]] || die "link in $ns_a did not come up within ${up_limit}s"
  ip -n "$ns_a" route add default via "$net.1" dev "$dev" || die "cannot add the default route"
}

cmd=${1:-}
(($#)) && shift
rest=()
parse_options "$@"
check_options
[[ $(id -u) -eq 0 ]] || die "needs root"
command -v ip >/dev/null || die "ip (iproute2) not installed"

case $cmd in
sweep)
  sweep
  ;;
run)
  ((${#rest[@]})) || usage
  sweep
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  build
  set +e
  ip netns exec "$ns_a" env \
    CORVANE_NETNS="$ns_a" CORVANE_NETNS_GATEWAY_NS="$ns_g" CORVANE_NETNS_DEVICE="$dev" \
    CORVANE_NETNS_AGENT_IP="$net.2" CORVANE_NETNS_AGENT_MAC="$agent_mac" \
    CORVANE_NETNS_GATEWAY_IP="$net.1" CORVANE_NETNS_GATEWAY_MAC="$gw_mac" CORVANE_NETNS_PREFIX_LEN=24 \
    "${rest[@]}"
  rc=$?
  set -e
  exit "$rc"
  ;;
*)
  usage
  ;;
esac
