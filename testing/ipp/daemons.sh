# Sourced by the scripts that start ippeveprinter (printer.sh here and
# ../cups/cups.sh). They set `dir` (pid files, sockets, logs) and define
# `fail MESSAGE` before calling start_dnssd.

# True when pid runs `comm` and is not a zombie (nothing may reap our
# daemons once the script has exited).
alive() {
  local pid=$1 comm=$2 name stat
  # read, not $(<file): under set -e a vanished /proc entry inside $(<...)
  # ends the whole script, and the process may exit between the two reads.
  read -r name 2>/dev/null </proc/$pid/comm || return 1
  [[ $name == "$comm" ]] || return 1
  read -r stat 2>/dev/null </proc/$pid/stat || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

# Stops the process recorded in pidfile, only if it still is `comm`.
stop_one() {
  local pidfile=$1 comm=$2 pid i
  [[ -f $pidfile ]] || return 0
  pid=$(<"$pidfile")
  rm -f "$pidfile"
  alive "$pid" "$comm" || return 0
  kill "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    alive "$pid" "$comm" || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

# Waits up to $1 tenths of a second for the command that follows.
wait_for() {
  local tenths=$1 i
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

avahi_running() {
  dbus-send --bus="$bus" --print-reply --reply-timeout=2000 --dest=org.freedesktop.Avahi / \
    org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2$'
}

# ippeveprinter will not start without a DNS-SD daemon: a private D-Bus at
# $dir/bus (a session bus standing in for the system bus, its address left
# in `bus`) and an Avahi daemon in a network namespace of its own, which
# holds only a downed lo, so no daemon here can touch a real network. A
# tmpfs over /run in Avahi's mount namespace keeps its pid file off the host.
start_dnssd() {
  local conf
  conf="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/avahi.conf"
  bus="unix:path=$dir/bus"
  setsid dbus-daemon --session --nofork --nopidfile --address="$bus" </dev/null >"$dir/dbus.log" 2>&1 &
  echo $! >"$dir/dbus.pid"
  wait_for 600 test -S "$dir/bus" || fail "the private D-Bus did not start"
  DBUS_SYSTEM_BUS_ADDRESS=$bus setsid unshare --net --mount --propagation private \
    sh -c 'mount -n -t tmpfs tmpfs /run && exec avahi-daemon -f "$0" --no-drop-root --no-chroot --no-rlimits' \
    "$conf" </dev/null >"$dir/avahi.log" 2>&1 &
  echo $! >"$dir/avahi.pid"
  wait_for 600 grep -qs 'Server startup complete' "$dir/avahi.log" || fail "Avahi did not start"
  # ippeveprinter aborts when Avahi is not yet on the bus (its client is
  # still connecting): wait until the daemon itself says it runs (state 2).
  wait_for 600 avahi_running || fail "Avahi does not answer on the private D-Bus"
}
