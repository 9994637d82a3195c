#!/usr/bin/env bash
# Starts or stops the IPP test printer: CUPS ippeveprinter on 127.0.0.1:631
# and [::1]:631 (-n localhost binds loopback only) with the attributes of
# printer.conf.
#
# ippeveprinter will not start without a DNS-SD daemon, so it gets a private
# D-Bus (a session bus standing in for the system bus) and an Avahi daemon
# inside a network namespace of its own, which holds only a downed lo: no
# daemon here can touch a real network. A tmpfs over /run in Avahi's mount
# namespace keeps its pid file off the host.
#
# Usage: printer.sh start|stop DIR [PORT CONF]
#   DIR keeps sockets, logs and pid files. PORT (default 631; 0 picks a free
#   one, written to DIR/port) and CONF (default printer.conf) start another
#   printer beside this one, with other attributes.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[[ ($cmd == start || $cmd == stop) && -n $dir ]] || { echo "usage: $0 start|stop DIR [PORT CONF]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
port=${3:-631}
conf=${4:-$here/printer.conf}
[[ $port =~ ^[0-9]+$ ]] || { echo "usage: $0 start|stop DIR [PORT CONF]" >&2; exit 2; }
name="Corvane Test Printer"

# shellcheck source=daemons.sh
source "$here/daemons.sh"

stop_all() {
  stop_one "$dir/ippeveprinter.pid" ippeveprinter
  stop_one "$dir/avahi.pid" avahi-daemon
  stop_one "$dir/dbus.pid" dbus-daemon
  rm -f "$dir/bus"
}

fail() {
  echo "printer.sh: $*" >&2
  for f in dbus avahi ippeveprinter; do
    [[ -s $dir/$f.log ]] && { echo "--- $f.log" >&2; tail -n 20 "$dir/$f.log" >&2; }
  done
  stop_all
  exit 1
}

port_open() { timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; }

printer_answers() {
  timeout 5 ipptool -q -T 3 "ipp://127.0.0.1:$port/ipp/print" "$here/ready.test" >/dev/null 2>&1
}

if [[ $cmd == stop ]]; then
  [[ -d $dir ]] && stop_all
  exit 0
fi

mkdir -p "$dir/spool"
stop_all  # leftovers of an earlier run that was killed
if ((port == 0)); then
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fi
echo "$port" >"$dir/port"
if port_open; then
  fail "something already listens on 127.0.0.1:$port"
fi
start_dnssd

DBUS_SYSTEM_BUS_ADDRESS=$bus setsid ippeveprinter -n localhost -p "$port" -a "$conf" \
  -d "$dir/spool" "$name" </dev/null >"$dir/ippeveprinter.log" 2>&1 &
echo $! >"$dir/ippeveprinter.pid"
# The process ended (or is a zombie): its name is not checked, as it may not
# have become ippeveprinter yet.
exited() {
  local stat
  read -r stat 2>/dev/null </proc/"$1"/stat || return 0
  stat=${stat##*) }
  [[ ${stat%% *} == Z ]]
}
listening_or_gone() { port_open || exited "$(<"$dir/ippeveprinter.pid")"; }
wait_for 600 listening_or_gone && port_open || fail "ippeveprinter does not listen on 127.0.0.1:$port"
wait_for 600 printer_answers || fail "ippeveprinter does not answer Get-Printer-Attributes"
echo "printer.sh: ippeveprinter answers on 127.0.0.1:$port (pid $(<"$dir/ippeveprinter.pid"))"
