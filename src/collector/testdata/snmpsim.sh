#!/usr/bin/env bash
# Starts and stops the collector tests' own snmpsim: one snmpsimd serving the
# printer data of testdata/snmprec. Every printer a test reads gets its own
# address, because the SNMP layer remembers one winning dialect per address.
#
#   snmpsim.sh start <dir>        the test printers below; waits until each answers
#   snmpsim.sh start-bench <dir>  the laser on 127.0.3.1 ... 127.0.3.50, "public" on
#                                 each, for bench/collector_bench
#   snmpsim.sh stop <dir>         stop the one started from <dir>
#
# snmpsimd logs one line per request to <workdir>/log/snmpsim.log, where
# <workdir> is the folder named in <dir>/workdir: "selected by candidate" for
# a request it served, "No data file selected" for an unknown community.
# The log is copied to <dir>/snmpsim.log on stop.
#
# What "start" serves (a full walk counts the values of
# `snmpwalk -v2c -On -c <community> <ip> .1.3.6.1`):
#
# 127.0.0.240 and 127.0.0.242, communities "colour" and "mono" on both
#   (snmprec/colour.snmprec, snmprec/mono.snmprec; no "public"): the
#   supplies and colorant tables of a colour laser and of a mono printer, for
#   the walks of walk_test.cpp. Full walk: colour 50 values, mono 39.
#
# 127.0.0.243 "public" (snmprec/laser.snmprec): a colour laser, 116 values.
#   sysDescr "ACME ColorPrint 700cdn; FW 7.1", sysObjectID
#   .1.3.6.1.4.1.99999.1.700, sysName "acme-cp700";
#   hrDeviceDescr.1 and prtGeneralPrinterName.1 "ACME ColorPrint 700cdn"
#   (no hrDeviceDescr.2); prtGeneralSerialNumber.1 "ACM7001234";
#   hrPrinterStatus.1 3 (idle);
#   prtMarkerLifeCount.1.1 20500 total, .1.2 14200 mono, .1.3 6300 colour;
#   supplies (level/max): 1.1 Black Toner Cartridge 5670/7000 = 81 %,
#   1.2 Cyan 2250/5000 = 45 %, 1.3 Magenta 600/5000 = 12 %, 1.4 Yellow
#   3350/5000 = 67 % (type toner, colorants 1-4 "black", "cyan", "magenta",
#   "yellow"), 1.5 "Imaging Drum Unit" (type opc, no colorant) 38500/50000
#   = 77 %; two ifTable rows (lo, eth0 00:17:c8:a1:b2:c3), one ipAddrTable
#   row 192.168.10.243/24, a front cover, one input tray.
#
# 127.0.0.244 "public" (snmprec/mono_public.snmprec): a mono printer, 20
#   values. sysDescr "ACME LaserPrint 450dn; FW 2.3; S/N: MNP45678" (the
#   only place of its serial: no prtGeneralSerialNumber, no enterprise-367
#   serial), sysName "acme-lp450", hrDeviceDescr.1 "ACME LaserPrint 450dn",
#   hrPrinterStatus.1 3 (idle), prtMarkerLifeCount.1.1 48213 (no .1.2/.1.3),
#   one supply 1.1 Black Toner Cartridge 1740/3000 = 58 % (colorant "black").
#
# 127.0.0.245 "public": a large MIB, 3716 values: the laser's 116 records
#   (same values as 127.0.0.243) and then 3600 integers
#   1.3.6.1.4.1.99999.5.1.N = N mod 1000 for N = 1 ... 3600, generated at
#   start. A walk capped at 3000 values stops inside the generated rows.
#
# snmpsimd --v2c-arch picks the data file of a request from its community C
# and endpoint: the N-th --agent-udpv4-endpoint (from 0) is transport
# 1.3.6.1.6.1.1.N and serves C/1.3.6.1.6.1.1.N.snmprec when it exists, else
# C.snmprec. So "public" is served per endpoint from public/..., and
# "colour"/"mono" from the two top-level files on every endpoint.
set -euo pipefail

# Endpoint order fixes the transport IDs the public/ files are named after.
readonly test_ips=(127.0.0.240 127.0.0.242 127.0.0.243 127.0.0.244 127.0.0.245)
readonly test_communities=(mono mono public public public)
readonly big_rows=3600
readonly bench_count=50
readonly python=/usr/bin/python3 # Debian's: it has pysnmp and snmpsim
readonly start_limit=30
readonly stop_limit=10
here=$(cd "$(dirname "$0")" && pwd)
readonly here

die() {
  echo "snmpsim.sh: $*" >&2
  exit 1
}

(($# == 2)) || die "usage: snmpsim.sh start|start-bench|stop <dir>"
mkdir -p "$2"
dir=$(cd "$2" && pwd)
readonly dir

# The token that names our snmpsimd in its command line: its work folder.
token() { cat "$dir/workdir" 2>/dev/null || echo "$dir/no-workdir"; }

alive() { # <pid>
  [[ -r /proc/$1/cmdline ]] && tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline" | grep -qF -- "$(token)/"
}

# Our own child, not yet reaped: running unless a zombie. Its command line
# names the work folder only once setsid has executed, so alive() would see
# a child just forked as gone.
running_child() { # <pid>
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

answers() { # <ip> <community>
  env MIBS= MIBDIRS= SNMPCONFPATH="$dir/cli" SNMP_PERSISTENT_DIR="$dir/cli" \
    snmpget -t 0.5 -r 0 -On -v2c -c "$2" "$1" .1.3.6.1.2.1.1.1.0 >/dev/null 2>&1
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

# The data of "start": see the top of this file.
fill_test_data() { # <data dir>
  local data=$1 public=$1/public/1.3.6.1.6.1.1
  cp "$here/snmprec/colour.snmprec" "$here/snmprec/mono.snmprec" "$data/"
  mkdir -p "$data/public"
  cp "$here/snmprec/laser.snmprec" "$public.2.snmprec"
  cp "$here/snmprec/mono_public.snmprec" "$public.3.snmprec"
  # snmpsim needs its records in OID order: the generated ones sort after
  # every record of the laser.
  {
    cat "$here/snmprec/laser.snmprec"
    seq 1 "$big_rows" | awk '{ printf "1.3.6.1.4.1.99999.5.1.%d|2|%d\n", $1, $1 % 1000 }'
  } >"$public.4.snmprec"
}

fill_bench_data() { # <data dir>
  cp "$here/snmprec/laser.snmprec" "$1/public.snmprec"
}

start_once() { # <mode>
  [[ $(id -u) -eq 0 ]] || die "needs root (binds UDP 161)"
  [[ -x /usr/bin/snmpsimd ]] || die "snmpsimd not installed (scripts/setup.sh)"
  do_stop
  local ips=() communities=() i
  if [[ $1 == bench ]]; then
    for ((i = 1; i <= bench_count; i++)); do
      ips+=("127.0.3.$i")
      communities+=(public)
    done
  else
    ips=("${test_ips[@]}")
    communities=("${test_communities[@]}")
  fi
  # snmpsimd drops to nobody after binding and then reads its data, writes
  # its index cache and its log: all three live under /tmp for that user.
  local work
  work=$(mktemp -d /tmp/corvane-collector-snmpsim.XXXXXX)
  echo "$work" >"$dir/workdir"
  mkdir -p "$work/data" "$work/cache" "$work/log" "$dir/cli"
  if [[ $1 == bench ]]; then fill_bench_data "$work/data"; else fill_test_data "$work/data"; fi
  chmod 0755 "$work"
  find "$work/data" -type d -exec chmod 0755 {} +
  find "$work/data" -type f -exec chmod 0644 {} +
  chown nobody:nogroup "$work/cache" "$work/log"
  local endpoints=()
  for i in "${ips[@]}"; do endpoints+=("--agent-udpv4-endpoint=$i:161"); done
  setsid "$python" /usr/bin/snmpsimd --v2c-arch "${endpoints[@]}" \
    --data-dir="$work/data" --cache-dir="$work/cache" \
    --process-user=nobody --process-group=nogroup \
    --logging-method=file:"$work/log/snmpsim.log" </dev/null >"$dir/snmpsim.out" 2>&1 &
  echo $! >"$dir/snmpsim.pid"
  local pid=$! deadline=$((SECONDS + start_limit)) next=0
  while ((SECONDS < deadline)); do
    if ! running_child "$pid"; then
      cat "$dir/snmpsim.out" >&2
      do_stop
      echo "snmpsim.sh: snmpsimd exited during start-up" >&2
      return 1
    fi
    # Endpoints that answered once stay answered: go on from the first that
    # has not yet.
    while ((next < ${#ips[@]})) && answers "${ips[next]}" "${communities[next]}"; do
      next=$((next + 1))
    done
    if ((next == ${#ips[@]})); then
      echo "snmpsim.sh: snmpsim up on ${ips[0]} ... ${ips[-1]} (${#ips[@]} endpoints)"
      return 0
    fi
    sleep 0.2
  done
  do_stop
  die "snmpsimd on ${ips[next]} did not answer within ${start_limit}s"
}

# snmpsimd now and then dies right after binding when the machine is
# loaded; a fresh start is worth a second and third try.
do_start() { # <mode>
  local attempt
  for attempt in 1 2 3; do
    start_once "$1" && return 0
    sleep 1
  done
  die "snmpsimd did not stay up in 3 attempts"
}

case $1 in
start) do_start test ;;
start-bench) do_start bench ;;
stop) do_stop ;;
*) die "usage: snmpsim.sh start|start-bench|stop <dir>" ;;
esac
