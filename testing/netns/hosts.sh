# shellcheck shell=bash disable=SC2154  # the variables the script sets (below)
# Shell functions of the scripts that plant simulated hosts in the gateway
# namespace of netns.sh (scan/plant.sh, site/site.sh); sourced, not run.
#
# The script sets before sourcing:
#   me           its name in messages ("plant.sh")
#   dir          its folder: pid files, logs, the list of work folders
#   net          the link's /24 (A.B.C)
#   work_prefix  where snmpsimd's work folders go (/tmp/<name>, given
#                .XXXXXX); stop_hosts removes only folders under it
# and calls enter_netns before it starts anything.

hosts_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly hosts_here
readonly python=/usr/bin/python3

die() {
  echo "$me: $*" >&2
  exit 1
}

# enter_netns PREFIX KIND: checks that the script runs inside a namespace
# pair of netns.sh whose name starts with PREFIX, sets gw to its gateway
# namespace, makes dir, and points the SNMP tools at dir.
enter_netns() {
  [[ -n ${CORVANE_NETNS:-} && -n ${CORVANE_NETNS_GATEWAY_NS:-} ]] || die "runs inside testing/netns/netns.sh"
  [[ $CORVANE_NETNS == "$1"* ]] || die "not a $2 test namespace: $CORVANE_NETNS"
  gw=$CORVANE_NETNS_GATEWAY_NS
  mkdir -p "$dir"
  export MIBS='' MIBDIRS='' SNMPCONFPATH="$dir" SNMP_PERSISTENT_DIR="$dir"
}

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

# Stops every simulator, listener and printer started in dir and removes
# the simulators' work folders.
stop_hosts() {
  [[ -d $dir ]] || return 0
  local f w
  for f in "$dir"/*.pid; do
    [[ -e $f ]] || continue
    case $f in
    */snmpsim-*) stop_pid "$f" snmpsimd ;;
    *) stop_pid "$f" listeners.py ;;
    esac
  done
  [[ -d $dir/ipp ]] && bash "$hosts_here/../ipp/printer.sh" stop "$dir/ipp"
  if [[ -f $dir/workdirs ]]; then
    while read -r w; do [[ $w == "$work_prefix".* ]] && rm -rf "$w"; done <"$dir/workdirs"
    rm -f "$dir/workdirs"
  fi
  return 0
}

# snmpsim NAME DATAFILE IP...: one snmpsimd in the gateway namespace serving
# a copy of DATAFILE as community "public" on every IP; its pid and output in
# dir/snmpsim-NAME.pid and .out, its work folder in snmpsim_work. It drops to
# nobody after binding: data, cache and log live under /tmp where nobody can
# read them.
snmpsim() {
  local name=$1 data=$2 ip ep=()
  shift 2
  snmpsim_work=$(mktemp -d "$work_prefix.XXXXXX")
  echo "$snmpsim_work" >>"$dir/workdirs"
  mkdir -p "$snmpsim_work/data" "$snmpsim_work/cache" "$snmpsim_work/log"
  cp "$data" "$snmpsim_work/data/public.snmprec"
  chmod 0755 "$snmpsim_work" "$snmpsim_work/data"
  chmod 0644 "$snmpsim_work/data/public.snmprec"
  chown nobody:nogroup "$snmpsim_work/cache" "$snmpsim_work/log"
  for ip in "$@"; do ep+=("--agent-udpv4-endpoint=$ip:161"); done
  setsid ip netns exec "$gw" "$python" /usr/bin/snmpsimd --v2c-arch "${ep[@]}" \
    --data-dir="$snmpsim_work/data" --cache-dir="$snmpsim_work/cache" \
    --process-user=nobody --process-group=nogroup \
    --logging-method=file:"$snmpsim_work/log/snmpsim.log" </dev/null >"$dir/snmpsim-$name.out" 2>&1 &
  echo $! >"$dir/snmpsim-$name.pid"
}

# snmp_answers IP WANT OID...: waits up to 60 s until IP answers a get of
# OIDs with WANT somewhere in the answer (any answer when WANT is empty);
# false when it never does.
snmp_answers() {
  local ip=$1 want=$2 out deadline=$((SECONDS + 60))
  shift 2
  while ((SECONDS < deadline)); do
    out=$(snmpget -v2c -c public -t 0.5 -r 0 -On "$ip" "$@" 2>/dev/null) &&
      [[ -z $want || $out == *"$want"* ]] && return 0
    sleep 0.1
  done
  return 1
}

# listeners NAME IN-GATEWAY(0|1) SPEC...: scan/listeners.py with SPECs, in
# the gateway namespace or this one, started when it says it is ready.
listeners() {
  local name=$1 gwside=$2 i run=()
  shift 2
  rm -f "$dir/listeners-$name.ready"
  ((gwside)) && run=(ip netns exec "$gw")
  setsid "${run[@]}" "$python" "$hosts_here/../scan/listeners.py" "$dir/listeners-$name.ready" "$@" \
    </dev/null >"$dir/listeners-$name.out" 2>&1 &
  echo $! >"$dir/listeners-$name.pid"
  for ((i = 0; i < 600; i++)); do
    [[ -f $dir/listeners-$name.ready ]] && return 0
    sleep 0.1
  done
  die "listeners $name did not start: $(tail -n 5 "$dir/listeners-$name.out")"
}

# An IPP printer at $net.2:631 (this namespace): ippeveprinter on loopback
# (it wants ::1 as well) behind a relay.
ipp_printer() {
  sysctl -q -w net.ipv6.conf.lo.disable_ipv6=0
  bash "$hosts_here/../ipp/printer.sh" start "$dir/ipp" 8631 >"$dir/ipp.out" 2>&1 ||
    die "ippeveprinter: $(tail -n 5 "$dir/ipp.out")"
  listeners agent 0 "relay:$net.2:631:127.0.0.1:8631"
}
