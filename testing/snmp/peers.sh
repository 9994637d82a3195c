#!/usr/bin/env bash
# Starts and stops the long-running SNMP peers of testing/peers.h.
#
#   peers.sh start <dir>   write configs into <dir>, start every peer, wait until each answers
#   peers.sh stop <dir>    stop the peers started from <dir> (by pid file) and wait until they are gone
#
# Addresses (all on lo, UDP 161, so this needs root):
#   127.0.0.11  snmpd, v2c/public only
#   127.0.0.12  snmpd, v1/private only
#   127.0.0.13  snmpd, public read-only + private read-write (v1 and v2c), writable objects under .1.3.6.1.4.1.99999.2
#   127.0.0.14  snmpd, v1/v2c public with a view that holds nothing
#   127.0.0.15  snmpsim, data files of testing/snmp/data (community = file name)
#   127.0.0.16  a bound UDP socket that never reads (no answer, no ICMP)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
readonly here
readonly python=/usr/bin/python3 # Debian's: it has pysnmp and snmpsim; a python3 on PATH may not
readonly start_limit=60          # seconds each peer gets to answer
readonly stop_limit=10           # seconds each peer gets to exit after SIGTERM

die() {
  echo "peers.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: peers.sh start|stop <dir>" >&2
  exit 2
}

# --- process handling -------------------------------------------------------

# pid_alive <pid> <token>: the process runs and its command line contains token
# (so a pid file left from before a reboot never names somebody else's process).
pid_alive() {
  local pid=$1 token=$2
  [[ -r /proc/$pid/cmdline ]] || return 1
  tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF -- "$token"
}

# stop_pidfile <pidfile> <token>: SIGTERM, wait, SIGKILL as a last resort.
stop_pidfile() {
  local pidfile=$1 token=$2 pid i
  [[ -f $pidfile ]] || return 0
  pid=$(tr -dc '0-9' <"$pidfile")
  if [[ -n $pid ]] && pid_alive "$pid" "$token"; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < stop_limit * 10; i++)); do
      pid_alive "$pid" "$token" || break
      sleep 0.1
    done
    if pid_alive "$pid" "$token"; then
      echo "peers.sh: pid $pid ($pidfile) ignored SIGTERM for ${stop_limit}s, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      for ((i = 0; i < 50; i++)); do
        pid_alive "$pid" "$token" || break
        sleep 0.1
      done
      pid_alive "$pid" "$token" && die "pid $pid ($pidfile) does not exit"
    fi
  fi
  rm -f "$pidfile"
}

# spawn <pidfile> <log> <cmd...>: start a daemon detached from our session and
# from ctest's output pipes (ctest would otherwise wait for it to close them).
spawn() {
  local pidfile=$1 log=$2
  shift 2
  setsid "$@" </dev/null >>"$log" 2>&1 &
  echo $! >"$pidfile"
}

# who_has <ip>: the processes bound to ip:161/udp, for error messages.
who_has() {
  ss -Hulnp "sport = :161" 2>/dev/null | grep -F " $1:161 " | sed 's/^/    /' || true
}

# show_log <base>: from <base>.log (the peer's log) and <base>.out (its
# standard output and error), the lines that say what went wrong, else the
# last ones.
show_log() {
  local hits
  hits=$(cat "$1.out" "$1.log" 2>/dev/null | grep -iE 'error|fail|exiting|cannot|denied' | head -n 10 || true)
  if [[ -n $hits ]]; then
    printf '%s\n' "$hits"
  else
    cat "$1.out" "$1.log" 2>/dev/null | tail -n 20
  fi | sed 's/^/    /' >&2
}

# --- readiness ----------------------------------------------------------------

cli_env() {
  # No MIB files, no snmp.conf, no writes to /var/lib/snmp.
  env MIBS= MIBDIRS= SNMPCONFPATH="$dir/cli" SNMP_PERSISTENT_DIR="$dir/cli" "$@"
}

# wait_snmp <name> <pidfile> <token> <log base> <snmpget args...>: until snmpget gets any answer.
wait_snmp() {
  local name=$1 pidfile=$2 token=$3 log=$4 pid
  shift 4
  pid=$(cat "$pidfile")
  local deadline=$((SECONDS + start_limit))
  while ((SECONDS < deadline)); do
    if ! pid_alive "$pid" "$token"; then
      echo "peers.sh: $name exited during start-up; from $log.{out,log}:" >&2
      show_log "$log"
      local ip=${*: -2:1}
      [[ -n $(who_has "$ip") ]] && { echo "  already bound there:" >&2; who_has "$ip" >&2; }
      return 1
    fi
    if cli_env snmpget -t 0.5 -r 0 -On "$@" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.2
  done
  echo "peers.sh: $name did not answer within ${start_limit}s (snmpget $*); from $log.{out,log}:" >&2
  show_log "$log"
  return 1
}

# --- snmpd ----------------------------------------------------------------------

# Only the modules a printer-like agent needs: no host resources of this
# machine, no SMUX listener on TCP 199 (which two instances would fight over).
readonly snmpd_modules=override,system_mib,sysORTable,snmp_mib,vacm_vars,vacm_conf

snmpd_common() { # <ip> <instance dir>
  cat <<EOF
agentaddress udp:$1:161
dontLogTCPWrappersConnects yes
[snmp] persistentDir $2/state
EOF
}

# Printer-like objects: prtMarkerSuppliesTable columns 4-9 of two supplies
# (toner and drum), the colorant, page counter, serial, hrDevice and
# hrPrinter status, and a vendor object so that walks of the printer MIB end
# by leaving the subtree, as on real printers.
printer_objects() { # <serial> <pages> <toner level>
  cat <<EOF
override .1.3.6.1.2.1.25.3.2.1.3.1 octet_str "ACME LaserPrint 4000dn"
override .1.3.6.1.2.1.25.3.2.1.5.1 integer 2
override .1.3.6.1.2.1.25.3.5.1.1.1 integer 3
override .1.3.6.1.2.1.43.5.1.1.16.1 octet_str "ACME LaserPrint 4000dn"
override .1.3.6.1.2.1.43.5.1.1.17.1 octet_str "$1"
override .1.3.6.1.2.1.43.10.2.1.4.1.1 counter $2
override .1.3.6.1.2.1.43.11.1.1.4.1.1 integer 3
override .1.3.6.1.2.1.43.11.1.1.4.1.2 integer 3
override .1.3.6.1.2.1.43.11.1.1.5.1.1 integer 3
override .1.3.6.1.2.1.43.11.1.1.5.1.2 integer 9
override .1.3.6.1.2.1.43.11.1.1.6.1.1 octet_str "Black Toner Cartridge AC-40X"
override .1.3.6.1.2.1.43.11.1.1.6.1.2 octet_str "Drum Unit AC-40D"
override .1.3.6.1.2.1.43.11.1.1.7.1.1 integer 19
override .1.3.6.1.2.1.43.11.1.1.7.1.2 integer 19
override .1.3.6.1.2.1.43.11.1.1.8.1.1 integer 100
override .1.3.6.1.2.1.43.11.1.1.8.1.2 integer 100
override .1.3.6.1.2.1.43.11.1.1.9.1.1 integer $3
override .1.3.6.1.2.1.43.11.1.1.9.1.2 integer -3
override .1.3.6.1.2.1.43.12.1.1.4.1.1 octet_str "black"
override .1.3.6.1.4.1.99999.3.1.0 octet_str "ACME firmware"
EOF
}

snmpd_conf() { # <instance> <ip> <instance dir>
  local n=$1 ip=$2 d=$3
  snmpd_common "$ip" "$d"
  case $n in
  11)
    # v2c/public only: the group admits model v2c alone, so v1/public and
    # v2c/private are dropped without an answer.
    cat <<EOF
com2sec v2csec 127.0.0.0/8 public
group   v2cgrp v2c v2csec
view    all included .1.3.6.1.2.1
view    all included .1.3.6.1.4.1
access  v2cgrp "" v2c noauth exact all none none
sysDescr    ACME LaserPrint 4000dn; FW 2.14.1
sysObjectID .1.3.6.1.4.1.99999.1.4000
sysName     acme-lp4000
sysLocation Floor 2, copy room
sysContact  helpdesk@example.com
EOF
    printer_objects CNX1234567 123456 37
    ;;
  12)
    cat <<EOF
com2sec v1sec 127.0.0.0/8 private
group   v1grp v1 v1sec
view    all included .1.3.6.1.2.1
view    all included .1.3.6.1.4.1
access  v1grp "" v1 noauth exact all none none
sysDescr    ACME LaserPrint 2100n; FW 1.02; v1 only
sysObjectID .1.3.6.1.4.1.99999.1.2100
sysName     acme-lp2100
sysLocation Floor 1, reception
sysContact  helpdesk@example.com
EOF
    printer_objects CNX7654321 999 80
    ;;
  13)
    cat <<EOF
rocommunity public  127.0.0.0/8
rwcommunity private 127.0.0.0/8
sysDescr    ACME Office Hub 10; FW 3.0
sysObjectID .1.3.6.1.4.1.99999.1.10
sysName     acme-hub10
override -rw .1.3.6.1.4.1.99999.2.1.0 octet_str "Sala 3 - Configurações"
override -rw .1.3.6.1.4.1.99999.2.2.0 integer 42
override     .1.3.6.1.4.1.99999.2.3.0 uinteger 7
override -rw .1.3.6.1.4.1.99999.2.4.0 octet_str "Sala 3 - Configurações"
override -rw .1.3.6.1.4.1.99999.2.5.0 integer 42
override -rw .1.3.6.1.4.1.99999.2.6.0 octet_str "Sala 3 - Configurações"
override -rw .1.3.6.1.4.1.99999.2.7.0 integer 42
EOF
    ;;
  14)
    # The view of "public" holds one subtree where nothing is registered, so
    # the community is accepted but no object is ever visible. "stats" (v2c)
    # sees only the snmp group, so that tests can count the requests.
    cat <<EOF
com2sec emptysec 127.0.0.0/8 public
group   emptygrp v1  emptysec
group   emptygrp v2c emptysec
view    nothing included .1.3.6.1.4.1.99999.0.0
access  emptygrp "" any noauth exact nothing none none
com2sec statssec 127.0.0.0/8 stats
group   statsgrp v2c statssec
view    snmpgroup included .1.3.6.1.2.1.11
access  statsgrp "" v2c noauth exact snmpgroup none none
sysDescr ACME hidden agent
EOF
    ;;
  esac
}

start_snmpd() { # <instance>
  local n=$1 ip=127.0.0.$1 d=$dir/snmpd-$1
  mkdir -p "$d/state"
  snmpd_conf "$n" "$ip" "$d" >"$d/snmpd.conf"
  : >"$d/snmpd.log"
  : >"$d/snmpd.out"
  spawn "$d/snmpd.pid" "$d/snmpd.out" \
    snmpd -f -Lf "$d/snmpd.log" -C -c "$d/snmpd.conf" -I "$snmpd_modules" -m '' -p "$d/snmpd.pid"
}

# --- snmpsim ------------------------------------------------------------------

start_snmpsim() {
  local d=$dir/snmpsim
  mkdir -p "$d"
  # snmpsimd drops to user nobody after binding, then reads its data, writes
  # its index cache and opens its log: keep all three under /tmp, where
  # nobody can reach them whatever the permissions of the build tree and the
  # umask. The log is copied back into <dir> at stop.
  local work
  work=$(mktemp -d /tmp/corvane-snmpsim.XXXXXX)
  echo "$work" >"$d/workdir"
  mkdir -p "$work/data" "$work/cache" "$work/log"
  cp "$here"/data/*.snmprec "$work/data/"
  chmod 0755 "$work" "$work/data"
  chmod 0644 "$work"/data/*
  chown nobody:nogroup "$work/cache" "$work/log"
  rm -f "$d/snmpsim.log"
  ln -s "$work/log/snmpsim.log" "$d/snmpsim.log"
  : >"$d/snmpsim.out"
  spawn "$d/snmpsim.pid" "$d/snmpsim.out" \
    "$python" /usr/bin/snmpsimd --v2c-arch \
    --agent-udpv4-endpoint=127.0.0.15:161 \
    --data-dir="$work/data" --cache-dir="$work/cache" \
    --process-user=nobody --process-group=nogroup \
    --logging-method=file:"$work/log/snmpsim.log"
}

# The token that names our snmpsimd in its command line.
snmpsim_token() {
  cat "$dir/snmpsim/workdir" 2>/dev/null || echo "$dir/snmpsim/no-workdir"
}

stop_snmpsim() {
  local d=$dir/snmpsim work
  stop_pidfile "$d/snmpsim.pid" "$(snmpsim_token)/"
  if [[ -f $d/workdir ]]; then
    work=$(cat "$d/workdir")
    if [[ -L $d/snmpsim.log ]]; then
      rm -f "$d/snmpsim.log"
      cp "$work/log/snmpsim.log" "$d/snmpsim.log" 2>/dev/null || true
    fi
    [[ $work == /tmp/corvane-snmpsim.* ]] && rm -rf -- "$work"
    rm -f "$d/workdir"
  fi
}

# --- silent peer ----------------------------------------------------------------

start_silent() {
  local d=$dir/silent
  mkdir -p "$d"
  rm -f "$d/ready"
  : >"$d/silent.out"
  spawn "$d/silent.pid" "$d/silent.out" "$python" -c '
import signal, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 161))
with open(sys.argv[2], "w") as f:
    f.write("ready\n")
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
while True:
    signal.pause()
' 127.0.0.16 "$d/ready"
}

wait_silent() {
  local d=$dir/silent pid deadline=$((SECONDS + start_limit))
  pid=$(cat "$d/silent.pid")
  while ((SECONDS < deadline)); do
    [[ -f $d/ready ]] && return 0
    if ! pid_alive "$pid" "$d/ready"; then
      echo "peers.sh: silent peer on 127.0.0.16:161 exited during start-up:" >&2
      show_log "$d/silent"
      who_has 127.0.0.16 >&2
      return 1
    fi
    sleep 0.1
  done
  echo "peers.sh: silent peer on 127.0.0.16:161 did not bind within ${start_limit}s" >&2
  return 1
}

# --- commands -------------------------------------------------------------------

readonly instances=(11 12 13 14)

do_stop() {
  local n
  for n in "${instances[@]}"; do
    stop_pidfile "$dir/snmpd-$n/snmpd.pid" "$dir/snmpd-$n/"
  done
  stop_snmpsim
  stop_pidfile "$dir/silent/silent.pid" "$dir/silent/"
}

do_start() {
  [[ $(id -u) -eq 0 ]] || die "needs root (binds UDP 161)"
  command -v snmpd >/dev/null || die "snmpd not installed (scripts/setup.sh)"
  command -v snmpget >/dev/null || die "snmpget not installed (scripts/setup.sh)"
  [[ -x /usr/bin/snmpsimd ]] || die "snmpsimd not installed (scripts/setup.sh)"
  do_stop
  mkdir -p "$dir/cli"

  local n
  for n in "${instances[@]}"; do start_snmpd "$n"; done
  start_snmpsim
  start_silent

  local failed=0
  wait_snmp "snmpd 127.0.0.11" "$dir/snmpd-11/snmpd.pid" "$dir/snmpd-11/" "$dir/snmpd-11/snmpd" \
    -v2c -c public 127.0.0.11 .1.3.6.1.2.1.1.1.0 || failed=1
  wait_snmp "snmpd 127.0.0.12" "$dir/snmpd-12/snmpd.pid" "$dir/snmpd-12/" "$dir/snmpd-12/snmpd" \
    -v1 -c private 127.0.0.12 .1.3.6.1.2.1.1.1.0 || failed=1
  wait_snmp "snmpd 127.0.0.13" "$dir/snmpd-13/snmpd.pid" "$dir/snmpd-13/" "$dir/snmpd-13/snmpd" \
    -v2c -c public 127.0.0.13 .1.3.6.1.2.1.1.1.0 || failed=1
  # Any answer will do here: every object is noSuchObject by design.
  wait_snmp "snmpd 127.0.0.14" "$dir/snmpd-14/snmpd.pid" "$dir/snmpd-14/" "$dir/snmpd-14/snmpd" \
    -v2c -c public 127.0.0.14 .1.3.6.1.2.1.1.1.0 || failed=1
  wait_snmp "snmpsim 127.0.0.15" "$dir/snmpsim/snmpsim.pid" "$(snmpsim_token)/" "$dir/snmpsim/snmpsim" \
    -v2c -c public 127.0.0.15 .1.3.6.1.2.1.1.1.0 || failed=1
  wait_silent || failed=1

  if ((failed)); then
    do_stop
    die "start failed; nothing left running from $dir"
  fi
  echo "peers.sh: SNMP peers up (state in $dir)"
}

(($# == 2)) || usage
mkdir -p "$2"
dir=$(cd "$2" && pwd)
readonly dir
case $1 in
start) do_start ;;
stop)
  do_stop
  echo "peers.sh: SNMP peers stopped ($dir)"
  ;;
*) usage ;;
esac
