#!/usr/bin/env bash
# An snmpsim agent of its own for the snmpifaces tests: serves the data files
# beside this script (community = file name) on <ip>:161.
#
#   snmpsim.sh start <dir> <ip>   start it and wait until it answers
#   snmpsim.sh stop <dir>         stop the agent started from <dir>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
readonly here
readonly python=/usr/bin/python3 # Debian's, which has snmpsim
readonly start_limit=20
readonly stop_limit=10

die() {
  echo "snmpsim.sh: $*" >&2
  exit 1
}

# The process runs and is ours (its command line names our work folder).
alive() { # <pid> <token>
  [[ -r /proc/$1/cmdline ]] && tr '\0' ' ' <"/proc/$1/cmdline" | grep -qF -- "$2"
}

do_stop() {
  local pid work i
  [[ -f $dir/workdir ]] || return 0
  work=$(cat "$dir/workdir")
  if [[ -f $dir/snmpsim.pid ]]; then
    pid=$(tr -dc '0-9' <"$dir/snmpsim.pid")
    if [[ -n $pid ]] && alive "$pid" "$work/"; then
      kill -TERM "$pid" 2>/dev/null || true
      for ((i = 0; i < stop_limit * 10; i++)); do
        alive "$pid" "$work/" || break
        sleep 0.1
      done
      alive "$pid" "$work/" && kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/snmpsim.pid"
  fi
  cp "$work/log/snmpsim.log" "$dir/snmpsim.log" 2>/dev/null || true
  [[ $work == /tmp/corvane-ifsim.* ]] && rm -rf -- "$work"
  rm -f "$dir/workdir"
}

start_once() {
  local ip=$1
  [[ $(id -u) -eq 0 ]] || die "needs root (binds UDP 161)"
  [[ -x /usr/bin/snmpsimd ]] || die "snmpsimd not installed (scripts/setup.sh)"
  do_stop
  # snmpsimd drops to nobody after binding and then reads its data and
  # writes its cache and log: all three under /tmp, out of the build tree.
  local work
  work=$(mktemp -d /tmp/corvane-ifsim.XXXXXX)
  echo "$work" >"$dir/workdir"
  mkdir -p "$work/data" "$work/cache" "$work/log"
  cp "$here"/snmpsim/*.snmprec "$work/data/"
  chmod 0755 "$work" "$work/data"
  chmod 0644 "$work"/data/*
  chown nobody:nogroup "$work/cache" "$work/log"
  setsid "$python" /usr/bin/snmpsimd --v2c-arch \
    --agent-udpv4-endpoint="$ip:161" \
    --data-dir="$work/data" --cache-dir="$work/cache" \
    --process-user=nobody --process-group=nogroup \
    --logging-method=file:"$work/log/snmpsim.log" </dev/null >"$dir/snmpsim.out" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/snmpsim.pid"
  local deadline=$((SECONDS + start_limit))
  mkdir -p "$dir/cli"
  while ((SECONDS < deadline)); do
    if ! alive "$pid" "$work/"; then
      cat "$dir/snmpsim.out" >&2
      do_stop
      echo "snmpsim.sh: snmpsimd exited during start-up" >&2
      return 1
    fi
    if env MIBS= MIBDIRS= SNMPCONFPATH="$dir/cli" SNMP_PERSISTENT_DIR="$dir/cli" \
      snmpget -v2c -c public -t 0.5 -r 0 -On "$ip" .1.3.6.1.2.1.1.1.0 >/dev/null 2>&1; then
      echo "snmpsim.sh: snmpsim up on $ip"
      return 0
    fi
    sleep 0.2
  done
  do_stop
  die "snmpsimd on $ip did not answer within ${start_limit}s"
}

(($# >= 2)) || die "usage: snmpsim.sh start <dir> <ip> | stop <dir>"
mkdir -p "$2"
dir=$(cd "$2" && pwd)
readonly dir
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
start) (($# == 3)) || die "start needs <dir> <ip>"; do_start "$3" ;;
stop) do_stop ;;
*) die "unknown command $1" ;;
esac
