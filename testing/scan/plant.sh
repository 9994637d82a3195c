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
cmd=${1:-}
dir=${2:-}
layout=${3:-}
[[ ($cmd == start || $cmd == stop) && -n $dir ]] || { echo "usage: plant.sh start DIR hosts|bench | stop DIR" >&2; exit 2; }

readonly me=plant.sh net=10.203.0 work_prefix=/tmp/corvane-scan-snmpsim
# shellcheck source=SCRIPTDIR/../netns/hosts.sh
source "$here/../netns/hosts.sh"

if [[ $cmd == stop ]]; then
  stop_hosts
  exit 0
fi

enter_netns cvt-scan- scan

wait_snmp() { # IP
  snmp_answers "$1" "" .1.3.6.1.2.1.1.1.0 ||
    die "snmpsim on $1 does not answer; $(cat "$dir"/snmpsim-*.out 2>/dev/null | tail -n 5)"
}

case $layout in
hosts)
  for n in 3 4 5 6; do ip -n "$gw" addr add "$net.$n/24" dev eth0; done
  snmpsim printer "$here/printer.snmprec" "$net.3"
  snmpsim nas "$here/nas.snmprec" "$net.6"
  listeners gw 1 "open:$net.4:515" "open:$net.5:9100" "http:$net.5:80:$here/router.html"
  ipp_printer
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
