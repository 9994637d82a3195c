#!/usr/bin/env bash
# Starts and stops the collector tests' own snmpsim on 127.0.0.240:161 and
# 127.0.0.242:161, serving the printer data of testdata/snmprec (community =
# file name) on both. Two addresses, because the SNMP layer remembers one
# winning dialect per address: each printer of a test gets its own.
#
#   snmpsim.sh start <dir>   start it and wait until it answers
#   snmpsim.sh stop <dir>    stop the one started from <dir>
set -euo pipefail

readonly ips=(127.0.0.240 127.0.0.242)
readonly python=/usr/bin/python3 # Debian's: it has pysnmp and snmpsim
readonly start_limit=20
readonly stop_limit=10
here=$(cd "$(dirname "$0")" && pwd)
readonly here

die() {
  echo "snmpsim.sh: $*" >&2
  exit 1
}

(($# == 2)) || die "usage: snmpsim.sh start|stop <dir>"
mkdir -p "$2"
dir=$(cd "$2" && pwd)
readonly dir

# The token that names our snmpsimd in its command line: its work folder.
token() { cat "$dir/workdir" 2>/dev/null || echo "$dir/no-workdir"; }

alive() { # <pid>
  [[ -r /proc/$1/cmdline ]] && tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -qF -- "$(token)/"
}

answers() { # <ip>
  env MIBS= MIBDIRS= SNMPCONFPATH="$dir/cli" SNMP_PERSISTENT_DIR="$dir/cli" \
    snmpget -t 0.5 -r 0 -On -v2c -c mono "$1" .1.3.6.1.2.1.1.1.0 >/dev/null 2>&1
}

do_stop() {
  local pid i
  if [[ -f $dir/snmpsim.pid ]]; then
    pid=$(tr -dc '0-9' <"$dir/snmpsim.pid")
    if [[ -n $pid ]] && alive "$pid"; then
      kill -TERM "$pid" 2>/dev/null || true
      for ((i = 0; i < stop_limit * 10; i++)); do
        alive "$pid" || break
        sleep 0.1
      done
      alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/snmpsim.pid"
  fi
  if [[ -f $dir/workdir ]]; then
    local work
    work=$(cat "$dir/workdir")
    cp "$work/log/snmpsim.log" "$dir/snmpsim.log" 2>/dev/null || true
    [[ $work == /tmp/corvane-collector-snmpsim.* ]] && rm -rf -- "$work"
    rm -f "$dir/workdir"
  fi
}

start_once() {
  [[ $(id -u) -eq 0 ]] || die "needs root (binds UDP 161)"
  [[ -x /usr/bin/snmpsimd ]] || die "snmpsimd not installed (scripts/setup.sh)"
  do_stop
  # snmpsimd drops to nobody after binding and then reads its data, writes
  # its index cache and its log: all three live under /tmp for that user.
  local work
  work=$(mktemp -d /tmp/corvane-collector-snmpsim.XXXXXX)
  echo "$work" >"$dir/workdir"
  mkdir -p "$work/data" "$work/cache" "$work/log" "$dir/cli"
  cp "$here"/snmprec/*.snmprec "$work/data/"
  chmod 0755 "$work" "$work/data"
  chmod 0644 "$work"/data/*
  chown nobody:nogroup "$work/cache" "$work/log"
  setsid "$python" /usr/bin/snmpsimd --v2c-arch --agent-udpv4-endpoint=${ips[0]}:161 --agent-udpv4-endpoint=${ips[1]}:161 \
    --data-dir="$work/data" --cache-dir="$work/cache" \
    --process-user=nobody --process-group=nogroup \
    --logging-method=file:"$work/log/snmpsim.log" </dev/null >"$dir/snmpsim.out" 2>&1 &
  echo $! >"$dir/snmpsim.pid"
  local pid=$! deadline=$((SECONDS + start_limit))
  while ((SECONDS < deadline)); do
    if ! alive "$pid"; then
      cat "$dir/snmpsim.out" >&2
      do_stop
      echo "snmpsim.sh: snmpsimd exited during start-up" >&2
      return 1
    fi
    if answers "${ips[0]}" && answers "${ips[1]}"; then
      echo "snmpsim.sh: snmpsim up on ${ips[*]}"
      return 0
    fi
    sleep 0.2
  done
  do_stop
  die "snmpsimd on ${ips[*]} did not answer within ${start_limit}s"
}

# snmpsimd now and then dies right after binding when the machine is
# loaded; a fresh start is worth a second and third try.
do_start() {
  local attempt
  for attempt in 1 2 3; do
    start_once "$@" && return 0
    sleep 1
  done
  die "snmpsimd did not stay up in 3 attempts"
}

case $1 in
start) do_start ;;
stop) do_stop ;;
*) die "usage: snmpsim.sh start|stop <dir>" ;;
esac
