#!/usr/bin/env bash
# A private CUPS with one network printer, for a test that runs inside the
# namespace pair of testing/netns/netns.sh:
# - cupsd in this (the agent's) namespace, in the foreground, with its own
#   configuration, spool, cache, state and logs under DIR, listening on the
#   socket DIR/cups.sock only (clients: CUPS_SERVER=DIR/cups.sock);
# - an IPP Everywhere printer (ippeveprinter, its jobs kept in DIR/printer)
#   on PRINTER_IP:631 in the gateway namespace, so it is reached over the
#   link like a printer on the site's network. ippeveprinter needs a DNS-SD
#   daemon: a private D-Bus and an Avahi without network, as
#   testing/ipp/printer.sh starts them.
#
#   cups.sh start DIR PRINTER_IP
#   cups.sh stop DIR
#
# Never the machine's own cupsd: its configuration, socket and port stay
# untouched. Needs root.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
usage() { echo "usage: $0 start DIR PRINTER_IP | stop DIR" >&2; exit 2; }
[[ ($cmd == start || $cmd == stop) && -n $dir ]] || usage
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=../ipp/daemons.sh
source "$here/../ipp/daemons.sh"

stop_all() {
  stop_one "$dir/cupsd.pid" cupsd
  stop_one "$dir/ippeveprinter.pid" ippeveprinter
  stop_one "$dir/avahi.pid" avahi-daemon
  stop_one "$dir/dbus.pid" dbus-daemon
  rm -f "$dir/bus" "$dir/cups.sock"
}

fail() {
  echo "cups.sh: $*" >&2
  for f in dbus avahi ippeveprinter log/error_log; do
    [[ -s $dir/$f ]] && { echo "--- $f" >&2; tail -n 20 "$dir/$f" >&2; }
    [[ -s $dir/$f.log ]] && { echo "--- $f.log" >&2; tail -n 20 "$dir/$f.log" >&2; }
  done
  stop_all
  exit 1
}

if [[ $cmd == stop ]]; then
  [[ -d $dir ]] && stop_all
  exit 0
fi

ip=${3:-}
[[ $ip =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || usage
gw=${CORVANE_NETNS_GATEWAY_NS:-}
[[ -n $gw ]] || fail "runs inside testing/netns/netns.sh (CORVANE_NETNS_GATEWAY_NS is not set)"
stop_all # leftovers of an earlier run that was killed
# Whatever step fails, nothing started stays behind.
ready=0
trap '((ready)) || stop_all' EXIT

# cupsd runs its back ends as lp: they must reach the spool below DIR.
mkdir -p "$dir"/{etc,spool/tmp,cache,state,log,printer}
chmod 0755 "$dir"
cat >"$dir/etc/cups-files.conf" <<CONF
ServerRoot $dir/etc
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
SystemGroup root
CONF
cat >"$dir/etc/cupsd.conf" <<CONF
Listen $dir/cups.sock
LogLevel debug
Browsing No
WebInterface No
<Location />
  Order allow,deny
  Allow all
</Location>
CONF
setsid cupsd -f -c "$dir/etc/cupsd.conf" -s "$dir/etc/cups-files.conf" </dev/null >"$dir/cupsd.log" 2>&1 &
echo $! >"$dir/cupsd.pid"

start_dnssd

# ippeveprinter listens on the addresses of its host name for IPv4 and for
# IPv6 alike and gives up when one is missing: the printer gets a private
# IPv6 address as well (namespaces may start with IPv6 off), and in a mount
# namespace of its own a hosts file names both. (::1 would not do: for IPv4
# the C library reads it as 127.0.0.1.)
ip -n "$gw" addr add "$ip/24" dev eth0
ip netns exec "$gw" sysctl -q -w net.ipv6.conf.eth0.disable_ipv6=0
ip -n "$gw" addr add fd00:cb7::21/64 dev eth0 nodad
printf '%s cvt-printer\nfd00:cb7::21 cvt-printer\n' "$ip" >"$dir/hosts"
DBUS_SYSTEM_BUS_ADDRESS=$bus setsid ip netns exec "$gw" unshare --mount --propagation private \
  sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$dir/hosts" \
  ippeveprinter -n cvt-printer -p 631 -k -d "$dir/printer" -M Brother -m "HL-L8360CDW" "Corvane CUPS Test" \
  </dev/null >"$dir/ippeveprinter.log" 2>&1 &
echo $! >"$dir/ippeveprinter.pid"

wait_for 600 test -S "$dir/cups.sock" || fail "cupsd does not listen on $dir/cups.sock"
wait_for 600 env CUPS_SERVER="$dir/cups.sock" lpstat -r >/dev/null 2>&1 || fail "cupsd does not answer"
printer_answers() {
  timeout 5 ipptool -q -T 3 "ipp://$ip:631/ipp/print" "$here/../ipp/ready.test" >/dev/null 2>&1
}
wait_for 600 printer_answers || fail "ippeveprinter does not answer on $ip:631"
ready=1
echo "cups.sh: cupsd on $dir/cups.sock (pid $(<"$dir/cupsd.pid")), ippeveprinter on $ip:631"
