#!/usr/bin/env bash
# A customer site for the agent's collection, scan and action tests, in the
# namespace pair of testing/netns/netns.sh (run from inside its agent
# namespace, 10.203.0.2/24, which sets CORVANE_NETNS and
# CORVANE_NETNS_GATEWAY_NS; the namespace name starts with cvt-site-).
#
#   site.sh start DIR printers   the printers of the site:
#       .3  ACME ColorPrint 700cdn (acme.snmprec), serial ACM7001234, its own
#           MAC 00:17:c8:a1:b2:c3 on the wire and in its interface table
#       .4  Brother HL-L6400DW (brother.snmprec), serial E73104K5N512345, MAC
#           00:80:77:31:01:07; a Latin-1 sysLocation
#       .5  port 9100 only, no SNMP: a host, not a printer
#       .9  an address where nothing listens (the silent printer tests seed
#           through printers.json: every request refused or unanswered)
#   site.sh start DIR actions    targets of device actions: ippeveprinter
#       behind 10.203.0.2:631 (this namespace); the tests serve HTTP on
#       10.203.0.2:80 themselves
#   site.sh set DIR N OID TYPE VALUE   changes one value of printer .N
#   site.sh swap DIR N SERIAL MAC      another printer at .N: the simulator
#       restarted with another serial and MAC, the wire MAC changed too
#   site.sh stop DIR                   stops what start DIR started
#
# Each printer is one snmpsimd ("public") in the gateway namespace on a
# macvlan of its own, so that the agent's ARP table sees the printer's MAC.
# Needs root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
readonly here
readonly python=/usr/bin/python3
readonly net=10.203.0
cmd=${1:-}
dir=${2:-}

die() {
  echo "site.sh: $*" >&2
  exit 1
}

[[ -n $cmd && -n $dir ]] || die "usage: site.sh start DIR printers|actions | set DIR N OID TYPE VALUE | swap DIR N SERIAL MAC | stop DIR"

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
  for f in "$dir"/*.pid; do
    [[ -e $f ]] || continue
    case $f in
    */snmpsim-*) stop_pid "$f" snmpsimd ;;
    *) stop_pid "$f" listeners.py ;;
    esac
  done
  [[ -d $dir/ipp ]] && bash "$here/../ipp/printer.sh" stop "$dir/ipp"
  if [[ -f $dir/workdirs ]]; then
    while read -r w; do [[ $w == /tmp/corvane-site-snmpsim.* ]] && rm -rf "$w"; done <"$dir/workdirs"
    rm -f "$dir/workdirs"
  fi
  exit 0
fi

[[ -n ${CORVANE_NETNS:-} && -n ${CORVANE_NETNS_GATEWAY_NS:-} ]] || die "runs inside testing/netns/netns.sh"
[[ $CORVANE_NETNS == cvt-site-* ]] || die "not a site test namespace: $CORVANE_NETNS"
gw=$CORVANE_NETNS_GATEWAY_NS
mkdir -p "$dir"
export MIBS='' MIBDIRS='' SNMPCONFPATH="$dir" SNMP_PERSISTENT_DIR="$dir"

# The simulator's data of printer N (its work folder keeps it readable by
# nobody, whom snmpsimd becomes after binding).
data_of() { echo "$(cat "$dir/work-$1")/data/public.snmprec"; }

# snmpsim N DATAFILE: printer .N serving a copy of DATAFILE.
snmpsim() {
  local n=$1 data=$2 work
  work=$(mktemp -d /tmp/corvane-site-snmpsim.XXXXXX)
  echo "$work" >>"$dir/workdirs"
  echo "$work" >"$dir/work-$n"
  mkdir -p "$work/data" "$work/cache" "$work/log"
  cp "$data" "$work/data/public.snmprec"
  chmod 0755 "$work" "$work/data"
  chmod 0644 "$work/data/public.snmprec"
  chown nobody:nogroup "$work/cache" "$work/log"
  setsid ip netns exec "$gw" "$python" /usr/bin/snmpsimd --v2c-arch "--agent-udpv4-endpoint=$net.$n:161" \
    --data-dir="$work/data" --cache-dir="$work/cache" \
    --process-user=nobody --process-group=nogroup \
    --logging-method=file:"$work/log/snmpsim.log" </dev/null >"$dir/snmpsim-$n.out" 2>&1 &
  echo $! >"$dir/snmpsim-$n.pid"
}

# Waits until printer .N answers with `want` in its sysDescr or serial.
wait_snmp() { # N [WANT]
  local i out
  for ((i = 0; i < 200; i++)); do
    out=$(snmpget -v2c -c public -t 0.5 -r 0 -On "$net.$1" .1.3.6.1.2.1.1.1.0 .1.3.6.1.2.1.43.5.1.1.17.1 2>/dev/null) &&
      [[ -z ${2:-} || $out == *"$2"* ]] && return 0
    sleep 0.1
  done
  die "snmpsim on $net.$1 does not answer; $(tail -n 5 "$dir/snmpsim-$1.out" 2>/dev/null)"
}

# A printer's own link: a macvlan with its MAC and address. Only the
# interface that holds an address answers ARP for it.
link() { # N MAC
  ip -n "$gw" link add "mv$1" link eth0 address "$2" type macvlan mode bridge
  ip -n "$gw" addr add "$net.$1/24" dev "mv$1"
  ip -n "$gw" link set "mv$1" up
}

listeners() { # NAME IN-GATEWAY(0|1) SPEC...
  local name=$1 gwside=$2 i
  shift 2
  local run=()
  ((gwside)) && run=(ip netns exec "$gw")
  setsid "${run[@]}" "$python" "$here/../scan/listeners.py" "$dir/listeners-$name.ready" "$@" \
    </dev/null >"$dir/listeners-$name.out" 2>&1 &
  echo $! >"$dir/listeners-$name.pid"
  for ((i = 0; i < 100; i++)); do
    [[ -f $dir/listeners-$name.ready ]] && return 0
    sleep 0.1
  done
  die "listeners $name did not start: $(tail -n 5 "$dir/listeners-$name.out")"
}

# Rewrites printer N's data with sed expressions and dates it ahead of
# both its last time and now: snmpsimd compares whole seconds and rebuilds
# its index only for a data file newer than the index.
edit_data() { # N SED-EXPR...
  local n=$1 f t now
  shift
  f=$(data_of "$n")
  t=$(stat -c %Y "$f")
  now=$(date +%s)
  ((now > t)) && t=$now
  local args=()
  for e in "$@"; do args+=(-e "$e"); done
  sed -i "${args[@]}" "$f"
  touch -d "@$((t + 2))" "$f"
}

case $cmd in
start)
  case ${3:-} in
  printers)
    ip netns exec "$gw" sysctl -q -w net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2
    link 3 00:17:c8:a1:b2:c3
    link 4 00:80:77:31:01:07
    ip -n "$gw" addr add "$net.5/24" dev eth0
    ip -n "$gw" addr add "$net.9/24" dev eth0
    snmpsim 3 "$here/acme.snmprec"
    snmpsim 4 "$here/brother.snmprec"
    listeners gw 1 "open:$net.5:9100"
    wait_snmp 3
    wait_snmp 4
    ;;
  actions)
    # ippeveprinter listens on loopback only (and wants ::1 as well).
    sysctl -q -w net.ipv6.conf.lo.disable_ipv6=0
    bash "$here/../ipp/printer.sh" start "$dir/ipp" 8631 >"$dir/ipp.out" 2>&1 ||
      die "ippeveprinter: $(tail -n 5 "$dir/ipp.out")"
    listeners agent 0 "relay:$net.2:631:127.0.0.1:8631"
    ;;
  *) die "unknown layout: ${3:-}" ;;
  esac
  ;;
set)
  (($# == 6)) || die "usage: site.sh set DIR N OID TYPE VALUE"
  [[ $6 != */* && $6 != *'|'* && $6 != *\\* ]] || die "a value holds no /, | or \\: $6"
  edit_data "$3" "s/^${4//./\\.}|.*/$4|$5|$6/"
  ;;
swap)
  (($# == 5)) || die "usage: site.sh swap DIR N SERIAL MAC"
  n=$3 serial=$4 mac=$5
  [[ $mac =~ ^([0-9a-f]{2}:){5}[0-9a-f]{2}$ ]] || die "bad MAC: $mac"
  stop_pid "$dir/snmpsim-$n.pid" snmpsimd
  f=$(data_of "$n")
  sed -i -e "s/^\(1\.3\.6\.1\.2\.1\.43\.5\.1\.1\.17\.1\)|.*/\1|4|$serial/" \
    -e "s/^\(1\.3\.6\.1\.2\.1\.2\.2\.1\.6\.[0-9]*\)|4x|..*/\1|4x|${mac//:/}/" "$f"
  cp "$f" "$dir/swapped-$n.snmprec"
  ip -n "$gw" link set "mv$n" down
  ip -n "$gw" link set "mv$n" address "$mac"
  ip -n "$gw" link set "mv$n" up
  # What the new printer's gratuitous ARP would do: the agent forgets the
  # old MAC at once instead of when its neighbour entry goes stale.
  ip neigh flush to "$net.$n" dev eth0 2>/dev/null || true
  snmpsim "$n" "$dir/swapped-$n.snmprec"
  wait_snmp "$n" "$serial"
  ;;
*) die "unknown command: $cmd" ;;
esac
echo "site.sh: $cmd done"
