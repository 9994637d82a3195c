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
readonly me=site.sh net=10.203.0 work_prefix=/tmp/corvane-site-snmpsim
cmd=${1:-}
dir=${2:-}
# shellcheck source=SCRIPTDIR/../netns/hosts.sh
source "$here/../netns/hosts.sh"

[[ -n $cmd && -n $dir ]] || die "usage: site.sh start DIR printers|actions | set DIR N OID TYPE VALUE | swap DIR N SERIAL MAC | stop DIR"

if [[ $cmd == stop ]]; then
  stop_hosts
  exit 0
fi

enter_netns cvt-site- site

# The simulator's data of printer N (its work folder keeps it readable by
# nobody, whom snmpsimd becomes after binding).
data_of() { echo "$(cat "$dir/work-$1")/data/public.snmprec"; }

# printer N DATAFILE: printer .N serving a copy of DATAFILE.
printer() {
  snmpsim "$1" "$2" "$net.$1"
  echo "$snmpsim_work" >"$dir/work-$1"
}

# Waits until printer .N answers with `want` in its sysDescr or serial.
wait_snmp() { # N [WANT]
  snmp_answers "$net.$1" "${2:-}" .1.3.6.1.2.1.1.1.0 .1.3.6.1.2.1.43.5.1.1.17.1 ||
    die "snmpsim on $net.$1 does not answer; $(tail -n 5 "$dir/snmpsim-$1.out" 2>/dev/null)"
}

# A printer's own link: a macvlan with its MAC and address. Only the
# interface that holds an address answers ARP for it.
link() { # N MAC
  ip -n "$gw" link add "mv$1" link eth0 address "$2" type macvlan mode bridge
  ip -n "$gw" addr add "$net.$1/24" dev "mv$1"
  ip -n "$gw" link set "mv$1" up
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
    printer 3 "$here/acme.snmprec"
    printer 4 "$here/brother.snmprec"
    listeners gw 1 "open:$net.5:9100"
    wait_snmp 3
    wait_snmp 4
    ;;
  actions)
    ipp_printer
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
  printer "$n" "$dir/swapped-$n.snmprec"
  wait_snmp "$n" "$serial"
  ;;
*) die "unknown command: $cmd" ;;
esac
echo "site.sh: $cmd done"
