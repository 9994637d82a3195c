#!/usr/bin/env bash
# Runs CorvaneService.exe on a simulated customer site for a person to watch.
#
#   bash scripts/demo.sh [--duration N]      (as root)
#
# Runs scripts/setup.sh first (it installs only what is missing), builds the
# Release agent when needed (build/release), then makes a private
# network (testing/netns/netns.sh): a /24 (10.203.0.0/24) behind a gateway
# with six simulated printers of different makes (.21-.25 answer SNMP from
# snmpsim data; .25 also answers IPP through ippeveprinter; .26 tells about
# itself only through its web page) and one silent address (.40, a printer
# the agent knew before that no longer answers). The stand-in management server (testing/mgmt) runs
# beside the agent and enrols it with an install code. The events the server
# receives are printed as they arrive; at the end (after N seconds, or on
# Ctrl-C) GET /status and GET /printers of the agent's local API.
#
# Everything it writes lives in build/demo/ (the agent's config.json,
# printers.json, catalog.json, fleet.json, agent.log, the peers' logs); it
# leaves no process and no namespace behind. Needs root (network
# namespaces, UDP port 161).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
readonly root
work=$root/build/demo
readonly work
readonly net=10.203.0

die() {
  echo "demo.sh: $*" >&2
  exit 1
}

# Reads the build's output: keeps it in $1 and shows ninja's latest
# "[done/total]" step.
build_progress() {
  local log=$1 line step="" what="" shown=$SECONDS tty=0
  [[ -t 1 ]] && tty=1
  : >"$log"
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*)$ ]] || continue
    step="${BASH_REMATCH[1]}/${BASH_REMATCH[2]}" what=${BASH_REMATCH[3]:0:70}
    if ((tty)); then
      printf '\r\033[K   [%s] %s' "$step" "$what"
    elif ((SECONDS - shown >= 5)); then
      echo "   [$step] $what"
      shown=$SECONDS
    fi
  done
  ((tty)) && [[ -n $step ]] && printf '\r\033[K'
  if [[ -n $step ]]; then echo "   [$step] $what"; else echo "   up to date"; fi
}

duration=0
inside=0
while (($#)); do
  case $1 in
  --duration) duration=${2:?--duration wants seconds}; shift 2 ;;
  --duration=*) duration=${1#*=}; shift ;;
  --inside) inside=1; shift ;;
  -h | --help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) die "unknown argument: $1 (see --help)" ;;
  esac
done
[[ $duration =~ ^[0-9]+$ ]] || die "--duration wants a whole number of seconds"

# ---- outside: build, then the same script inside the namespaces ------------
if ((!inside)); then
  [[ $(id -u) -eq 0 ]] ||
    die "must run as root (network namespaces, UDP port 161): you are $(id -un); run it again as root"
  bash "$root/scripts/setup.sh"
  for tool in node snmpsimd snmpget ippeveprinter curl python3 cmake; do
    command -v "$tool" >/dev/null || die "$tool is still missing after scripts/setup.sh"
  done
  [[ -d $root/testing/socketio/node_modules/socket.io ]] || die "socket.io is still missing after scripts/setup.sh"
  echo "== building the Release agent (build/release)"
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_SANITIZE=OFF \
    "${launcher[@]}" >/dev/null
  # The build takes minutes on a small machine: its step count is shown as
  # it goes (in place on a terminal, else a line every 5 s), and the whole
  # output is kept for when it fails.
  build_log=$root/build/release/demo-build.log
  if ! cmake --build "$root/build/release" --target corvane_agent -j "$(nproc)" 2>&1 | build_progress "$build_log"; then
    tail -n 20 "$build_log" >&2
    die "the Release build failed (its whole output: $build_log)"
  fi
  rm -rf "$work"
  mkdir -p "$work"
  exec bash "$root/testing/netns/netns.sh" run --prefix cvt-demo --net "$net" -- \
    bash "$0" --inside --duration "$duration"
fi

# ---- inside the agent's namespace ---------------------------------------------
[[ -n ${CORVANE_NETNS_GATEWAY_NS:-} ]] || die "--inside runs under testing/netns/netns.sh"
gw=$CORVANE_NETNS_GATEWAY_NS
exe=$root/build/release/cmd/agent/CorvaneService.exe
pids=()

# Stops what this script started, newest first.
stop_all() {
  local pid i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  [[ -d $work/ipp ]] && ip netns exec "$gw" bash "$root/testing/ipp/printer.sh" stop "$work/ipp" >/dev/null 2>&1
  if [[ -f $work/snmpsim.dirs ]]; then
    while read -r d; do [[ $d == /tmp/corvane-demo-snmpsim.* ]] && rm -rf "$d"; done <"$work/snmpsim.dirs"
    rm -f "$work/snmpsim.dirs"
  fi
  pids=()
}
trap stop_all EXIT

# ---- the simulated printers -------------------------------------------------------
# One snmpsim data set per printer, made from the collector's colour laser:
# make, model, serial, MAC, page counters (total, of which colour) and black
# toner (percent of the cartridge's 7000) of its own; a printer without
# colour pages has no colour supplies either.
printer_data() { # FILE DESCR OBJECTID NAME SERIAL MAC PAGES COLOUR BLACK
  local mono_only=()
  (($8 == 0)) && mono_only=(-e '/^1\.3\.6\.1\.2\.1\.43\.11\.1\.1\.[0-9]*\.1\.[234]|/d')
  sed "${mono_only[@]}" -e "s/^1\.3\.6\.1\.2\.1\.1\.1\.0|4|.*/1.3.6.1.2.1.1.1.0|4|$2/" \
    -e "s/^1\.3\.6\.1\.2\.1\.1\.2\.0|6|.*/1.3.6.1.2.1.1.2.0|6|$3/" \
    -e "s/^1\.3\.6\.1\.2\.1\.1\.5\.0|4|.*/1.3.6.1.2.1.1.5.0|4|$4/" \
    -e "s/^1\.3\.6\.1\.2\.1\.25\.3\.2\.1\.3\.1|4|.*/1.3.6.1.2.1.25.3.2.1.3.1|4|$2/" \
    -e "s/^1\.3\.6\.1\.2\.1\.43\.5\.1\.1\.16\.1|4|.*/1.3.6.1.2.1.43.5.1.1.16.1|4|$2/" \
    -e "s/^1\.3\.6\.1\.2\.1\.43\.5\.1\.1\.17\.1|4|.*/1.3.6.1.2.1.43.5.1.1.17.1|4|$5/" \
    -e "s/^1\.3\.6\.1\.2\.1\.2\.2\.1\.6\.2|4x|.*/1.3.6.1.2.1.2.2.1.6.2|4x|$6/" \
    -e "s/^1\.3\.6\.1\.2\.1\.43\.10\.2\.1\.4\.1\.1|65|.*/1.3.6.1.2.1.43.10.2.1.4.1.1|65|$7/" \
    -e "s/^1\.3\.6\.1\.2\.1\.43\.10\.2\.1\.4\.1\.2|65|.*/1.3.6.1.2.1.43.10.2.1.4.1.2|65|$(($7 - $8))/" \
    -e "s/^1\.3\.6\.1\.2\.1\.43\.10\.2\.1\.4\.1\.3|65|.*/1.3.6.1.2.1.43.10.2.1.4.1.3|65|$8/" \
    -e "s/^1\.3\.6\.1\.2\.1\.43\.11\.1\.1\.9\.1\.1|2|.*/1.3.6.1.2.1.43.11.1.1.9.1.1|2|$(($9 * 70))/" \
    "$root/src/collector/testdata/snmprec/laser.snmprec" >"$1"
}

# snmpsimd for one address, in the gateway's namespace. It drops to nobody
# after binding, so its data, cache and log live in a folder under /tmp
# (removed at the end).
snmpsim() { # NAME IP
  local d
  d=$(mktemp -d /tmp/corvane-demo-snmpsim.XXXXXX)
  echo "$d" >>"$work/snmpsim.dirs"
  mkdir -p "$d/data" "$d/cache" "$d/log"
  mv "$work/$1.snmprec" "$d/data/public.snmprec"
  chmod 0755 "$d" "$d/data"
  chmod 0644 "$d/data/public.snmprec"
  chown nobody:nogroup "$d/cache" "$d/log"
  setsid ip netns exec "$gw" /usr/bin/python3 /usr/bin/snmpsimd --v2c-arch --agent-udpv4-endpoint="$2:161" \
    --data-dir="$d/data" --cache-dir="$d/cache" --process-user=nobody --process-group=nogroup \
    --logging-method=file:"$d/log/snmpsim.log" </dev/null >"$d/out" 2>&1 &
  pids+=($!)
}

echo "== simulated site: $net.0/24, gateway $net.1, this PC $net.2"
while read -r n name descr oid serial mac pages colour black; do
  ip -n "$gw" addr add "$net.$n/24" dev eth0
  printer_data "$work/$name.snmprec" "${descr//_/ }" "$oid" "$name" "$serial" "$mac" "$pages" "$colour" "$black"
  snmpsim "$name" "$net.$n"
  printf '   %s.%-3s %-28s SNMP%s\n' "$net" "$n" "${descr//_/ }" "$([[ $n == 25 ]] && echo ' + IPP')"
done <<'EOF'
21 hp-m404 HP_LaserJet_Pro_M404dn 1.3.6.1.4.1.11.2.3.9.1 PHBQC12345 3c2af4a10021 18342 0 64
22 brother-l8360 Brother_HL-L8360CDW 1.3.6.1.4.1.2435.2.3.9.1 E78123K9N001 3c2af4a10022 52011 20417 12
23 kyocera-p3145 KYOCERA_ECOSYS_P3145dn 1.3.6.1.4.1.1347.41 VCF9Z01234 0017c8a10023 7420 0 88
24 ricoh-imc3000 RICOH_IM_C3000 1.3.6.1.4.1.367.1.1 3110R920117 002673a10024 130077 48210 41
25 epson-c5790 EPSON_WF-C5790_Series 1.3.6.1.4.1.1248.1.1.3 X4GZ001122 64eb8ca10025 2290 1604 75
EOF

# .25 also answers IPP: ippeveprinter on the gateway namespace's loopback,
# relayed to .25:631.
ip netns exec "$gw" sysctl -q -w net.ipv6.conf.lo.disable_ipv6=0
ip netns exec "$gw" bash "$root/testing/ipp/printer.sh" start "$work/ipp" 8631 >"$work/ipp.out" 2>&1 ||
  die "ippeveprinter: $(tail -n 5 "$work/ipp.out")"
# .26 tells about itself only through its web page (its raw print port is
# open, as on most printers: that makes the scan look at the page).
ip -n "$gw" addr add "$net.26/24" dev eth0
cat >"$work/web-printer.html" <<'EOF'
<html><head><title>Lexmark MS621dn - Embedded Web Server</title></head>
<body><h1>Lexmark MS621dn</h1><p>Status: Ready</p><p>Serial number: 4600LX0099</p></body></html>
EOF
rm -f "$work/listeners.ready"
setsid ip netns exec "$gw" /usr/bin/python3 "$root/testing/scan/listeners.py" "$work/listeners.ready" \
  "relay:$net.25:631:127.0.0.1:8631" "open:$net.25:9100" "open:$net.26:9100" \
  "http:$net.26:80:$work/web-printer.html" \
  </dev/null >"$work/listeners.out" 2>&1 &
pids+=($!)
printf '   %s.%-3s %-28s web page only\n' "$net" 26 "Lexmark MS621dn"
printf '   %s.%-3s %-28s silent (known from before)\n' "$net" 40 "-"
for ((i = 0; i < 100; i++)); do
  [[ -f $work/listeners.ready ]] && break
  sleep 0.1
done
for n in 21 22 23 24 25; do
  for ((i = 0; i < 200; i++)); do
    MIBS='' snmpget -v2c -c public -t 0.5 -r 0 -On "$net.$n" .1.3.6.1.2.1.1.1.0 >/dev/null 2>&1 && break
    sleep 0.1
  done
done

# ---- the stand-in management server ---------------------------------------------
mkfifo "$work/mgmt.in"
setsid node "$root/testing/mgmt/mgmt_server.js" --print-events <"$work/mgmt.in" >"$work/mgmt.out" \
  2>"$work/events.jsonl" &
pids+=($!)
exec 3>"$work/mgmt.in"
for ((i = 0; i < 100; i++)); do
  [[ -s $work/mgmt.out ]] && break
  sleep 0.1
done
port=$(head -n 1 "$work/mgmt.out" | tr -dc '0-9')
[[ -n $port ]] || die "the management server did not start: $(cat "$work/events.jsonl")"
server=http://127.0.0.1:$port
# Its scripted answers: enrolment, a scan that collects, heartbeat acks, and
# a catalog with the base profile.
cat >&3 <<EOF
{"cmd":"reply","event":"agent:install","with":[{"emit":"agent:installed","data":{"agentToken":"demo-token-7f3a","instanceId":"demo-pc-0001","customerName":"Clínica Demo","companyName":"Matriz"}},{"emit":"agent:scan:trigger","data":{"collectAfter":true}}]}
{"cmd":"reply","event":"agent:register","with":[{"emit":"agent:registered","data":{}}]}
{"cmd":"reply","event":"agent:heartbeat","with":[{"emit":"agent:heartbeat:ack","data":{"collector":true}}]}
{"cmd":"route","path":"/print-fleet/catalog/profiles","status":200,"body":{"schemaVersion":"1.0.0","catalogVersion":1,"profiles":[{"key":"base","document":{}}],"models":[]}}
{"cmd":"route","path":"/print-fleet/agent/fleet","status":200,"body":{"devices":[]}}
EOF

# ---- the agent ------------------------------------------------------------------------
cat >"$work/config.json" <<EOF
{
  "serverUrl": "$server",
  "installCode": "DEMO-INSTALL-CODE",
  "displayName": "PC da recepção"
}
EOF
chmod 0600 "$work/config.json"
cat >"$work/printers.json" <<EOF
{"printers": {"$net.40": {"ip": "$net.40", "macAddresses": ["00:1b:a9:00:00:40"], "serialNumber": "GONE0040",
  "sysDescr": "Samsung M2070", "firstSeenAt": "2024-01-01T00:00:00Z", "lastSeenAt": "2024-01-01T00:00:00Z",
  "lastSuccessAt": "2024-01-01T00:00:00Z"}}}
EOF
echo "== stand-in management server on $server"
echo "== $exe -config $work/config.json"
setsid "$exe" -config "$work/config.json" </dev/null >"$work/agent.log" 2>&1 &
agent=$!
pids+=("$agent")

# The events as they arrive, one line each (readings with their counters
# and toner levels; heartbeats with the last round's statistics).
cat >"$work/format.js" <<'EOF'
const fs = require('fs');
const pct = (v) => (v === undefined || v < 0 ? '-' : `${v}%`);
const num = (v) => (v === undefined || v < 0 ? '-' : `${v}`);
// Follows the file: every complete line, as it is appended.
const fd = fs.openSync(process.argv[2], 'r');
let rest = '';
setInterval(() => {
  const buf = Buffer.alloc(1 << 20);
  let n;
  while ((n = fs.readSync(fd, buf, 0, buf.length, null)) > 0) {
    rest += buf.toString('utf8', 0, n);
    let nl;
    while ((nl = rest.indexOf('\n')) >= 0) {
      show(rest.slice(0, nl));
      rest = rest.slice(nl + 1);
    }
  }
}, 200);
// The model, with the make in front when the model does not name it.
function name(d) {
  const model = d.model || d.sysDescr || '';
  if (!d.manufacturer || model.toLowerCase().startsWith(d.manufacturer.toLowerCase())) return model || '-';
  return `${d.manufacturer} ${model}`;
}
function show(line) {
  let e;
  try { e = JSON.parse(line); } catch (err) { return; }
  const d = e.data || {};
  const t = new Date().toTimeString().slice(0, 8);
  let text;
  switch (e.event) {
    case 'agent:install':
      text = `host=${d.hostname} localIp=${d.localIp} agentVersion=${d.agentVersion} (install code sent)`; break;
    case 'agent:register':
      text = `instanceId=${d.instanceId} agentVersion=${d.agentVersion}`; break;
    case 'agent:scan:result': {
      const hosts = d.hosts || [];
      const printers = hosts.filter((h) => h.isPrinter).map((h) => h.ip);
      text = `${d.ipRange}: ${hosts.length} host(s), printers ${printers.join(' ') || '-'}, collected=${d.collected}`; break;
    }
    case 'agent:printer:reading':
      text = `${d.ip} ${name(d)} serial=${d.serialNumber || '-'}` +
        ` pages total=${num(d.totalPages)} mono=${num(d.monoPages)} color=${num(d.colorPages)}` +
        ` toner K=${pct(d.tonerBlack)} C=${pct(d.tonerCyan)} M=${pct(d.tonerMagenta)} Y=${pct(d.tonerYellow)}` +
        ` status=${d.printerStatus}`; break;
    case 'agent:heartbeat':
      text = `localIp=${d.localIp} catalogVersion=${d.catalogVersion} subnets=${JSON.stringify(d.subnets)}` +
        (d.collectionStats ? ` collectionStats=${JSON.stringify(d.collectionStats)}` : ''); break;
    case 'agent:log':
      text = `${(d.lines || []).length} log line(s)`; break;
    default:
      text = JSON.stringify(d).slice(0, 160);
  }
  process.stdout.write(`${t}  ${e.event.padEnd(22)} ${text}\n`);
}
EOF
echo "== events received by the server (Ctrl-C ends the demo)"
setsid node "$work/format.js" "$work/events.jsonl" &
follower=$!
pids+=("$follower")

finish() {
  trap - INT TERM
  sleep 0.5
  kill "$follower" 2>/dev/null || true
  echo
  echo "== GET http://127.0.0.1:19847/status"
  curl -s -m 5 http://127.0.0.1:19847/status | python3 -m json.tool || echo "(no answer)"
  echo "== GET http://127.0.0.1:19847/printers"
  curl -s -m 30 http://127.0.0.1:19847/printers | python3 -m json.tool || echo "(no answer)"
  echo "== stopping"
  stop_all
  echo "== the agent's files are in $work (config.json, printers.json, catalog.json, fleet.json, agent.log)"
  exit 0
}
trap finish INT TERM

start=$SECONDS
while kill -0 "$agent" 2>/dev/null; do
  ((duration > 0 && SECONDS - start >= duration)) && finish
  sleep 1 &
  wait $! || true
done
echo "demo.sh: the agent ended: $(tail -n 3 "$work/agent.log")" >&2
finish
