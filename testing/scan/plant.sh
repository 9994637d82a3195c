#!/usr/bin/env bash
# Plants the hosts of a subnet-scan test in the namespace pair of
# testing/netns/netns.sh (run from inside its agent namespace, which sets
# CORVANE_NETNS and CORVANE_NETNS_GATEWAY_NS), and removes them again.
#
#   plant.sh start DIR hosts     the /28 of the scan tests (10.203.0.0/28):
#       .2  (this namespace)  ippeveprinter behind 631 only: an IPP-only printer
#       .3  snmpsim printer, every TCP port closed
#       .4  port 515 only, no SNMP
#       .5  ports 9100 and 80, a router login page that mentions printers
#       .6  snmpsim NAS (Synology), every TCP port closed: not found
#       .1 (the gateway) and .7-.14 have nothing
#   plant.sh start DIR bench     10 snmpsim printers with port 9100 on .11-.20
#   plant.sh stop DIR            stop what start DIR started
#
# Every peer but ippeveprinter runs in the gateway namespace. Needs root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
readonly here
readonly python=/usr/bin/python3
cmd=${1:-}
dir=${2:-}
layout=${3:-}
[[ ($cmd == start || $cmd == stop) && -n $dir ]] || { echo "usage: plant.sh start DIR hosts|bench | stop DIR" >&2; exit 2; }

die() {
  echo "plant.sh: $*" >&2
  exit 1
}

# Stops the process in a pid file if its command line still holds token.
stop_pid() {
  local f=$1 token=$2 pid i
  [[ -f $f ]] || return 0
  pid=$(tr -dc '0-9' <"$f")
  rm -f "$f"
  [[ -n $pid && -r /proc/$pid/cmdline ]] || return 0
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$token" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

if [[ $cmd == stop ]]; then
  [[ -d $dir ]] || exit 0
  stop_pid "$dir/listeners-gw.pid" listeners.py
  stop_pid "$dir/listeners-agent.pid" listeners.py
  for f in "$dir"/snmpsim-*.pid; do [[ -e $f ]] && stop_pid "$f" snmpsimd; done
  [[ -d $dir/ipp ]] && bash "$here/../ipp/printer.sh" stop "$dir/ipp"
  if [[ -f $dir/workdirs ]]; then
    while read -r w; do [[ $w == /tmp/corvane-scan-snmpsim.* ]] && rm -rf "$w"; done <"$dir/workdirs"
    rm -f "$dir/workdirs"
  fi
  exit 0
fi

[[ -n ${CORVANE_NETNS:-} && -n ${CORVANE_NETNS_GATEWAY_NS:-} ]] || die "runs inside testing/netns/netns.sh"
[[ $CORVANE_NETNS == cvt-scan-* ]] || die "not a scan test namespace: $CORVANE_NETNS"
gw=$CORVANE_NETNS_GATEWAY_NS
mkdir -p "$dir"
net=10.203.0

in_gw() { ip netns exec "$gw" "$@"; }

# snmpsim NAME DATAFILE IP...: one snmpsimd serving DATAFILE as community
# "public" on every IP. It drops to nobody after binding: data, cache and log
# live under /tmp where nobody can read them.
snmpsim() {
  local name=$1 data=$2 work ep=()
  shift 2
  work=$(mktemp -d /tmp/corvane-scan-snmpsim.XXXXXX)
  echo "$work" >>"$dir/workdirs"
  mkdir -p "$work/data" "$work/cache" "$work/log"
  cp "$data" "$work/data/public.snmprec"
  chmod 0755 "$work" "$work/data"
  chmod 0644 "$work/data/public.snmprec"
  chown nobody:nogroup "$work/cache" "$work/log"
  local ip
  for ip in "$@"; do ep+=("--agent-udpv4-endpoint=$ip:161"); done
  setsid ip netns exec "$gw" "$python" /usr/bin/snmpsimd --v2c-arch "${ep[@]}" \
    --data-dir="$work/data" --cache-dir="$work/cache" \
    --process-user=nobody --process-group=nogroup \
    --logging-method=file:"$work/log/snmpsim.log" </dev/null >"$dir/snmpsim-$name.out" 2>&1 &
  echo $! >"$dir/snmpsim-$name.pid"
}

wait_snmp() { # IP
  local i
  for ((i = 0; i < 200; i++)); do
    snmpget -v2c -c public -t 0.5 -r 0 -On "$1" .1.3.6.1.2.1.1.1.0 >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  die "snmpsim on $1 does not answer; $(cat "$dir"/snmpsim-*.out 2>/dev/null | tail -n 5)"
}

listeners() { # NAME IN-GATEWAY(0|1) SPEC...
  local name=$1 gwside=$2 i
  shift 2
  rm -f "$dir/listeners-$name.ready"
  local run=()
  ((gwside)) && run=(ip netns exec "$gw")
  setsid "${run[@]}" "$python" "$here/listeners.py" "$dir/listeners-$name.ready" "$@" \
    </dev/null >"$dir/listeners-$name.out" 2>&1 &
  echo $! >"$dir/listeners-$name.pid"
  for ((i = 0; i < 100; i++)); do
    [[ -f $dir/listeners-$name.ready ]] && return 0
    sleep 0.1
  done
  die "listeners $name did not start: $(tail -n 5 "$dir/listeners-$name.out")"
}

export MIBS= MIBDIRS= SNMPCONFPATH="$dir" SNMP_PERSISTENT_DIR="$dir"
case $layout in
hosts)
  for n in 3 4 5 6; do ip -n "$gw" addr add "$net.$n/24" dev eth0; done
  snmpsim printer "$here/printer.snmprec" "$net.3"
  snmpsim nas "$here/nas.snmprec" "$net.6"
  listeners gw 1 "open:$net.4:515" "open:$net.5:9100" "http:$net.5:80:$here/router.html"
  # ippeveprinter listens on loopback only (and wants ::1 as well).
  sysctl -q -w net.ipv6.conf.lo.disable_ipv6=0
  bash "$here/../ipp/printer.sh" start "$dir/ipp" 8631 >"$dir/ipp.out" 2>&1 || die "ippeveprinter: $(tail -n 5 "$dir/ipp.out")"
  listeners agent 0 "relay:$net.2:631:127.0.0.1:8631"
  wait_snmp "$net.3"
  wait_snmp "$net.6"
  ;;
bench)
  ips=()
  for n in $(seq 11 20); do
    ip -n "$gw" addr add "$net.$n/24" dev eth0
    ips+=("$net.$n")
  done
  snmpsim printers "$here/printer.snmprec" "${ips[@]}"
  specs=()
  for a in "${ips[@]}"; do specs+=("open:$a:9100"); done
  listeners gw 1 "${specs[@]}"
  for a in "${ips[@]}"; do wait_snmp "$a"; done
  ;;
*)
  die "unknown layout: $layout"
  ;;
esac
echo "plant.sh: $layout planted"
