#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need.
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libboost1.81-dev libboost-json1.81-dev libssl-dev libcurl4-openssl-dev
  libsnmp-dev libldns-dev libre2-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  snmpd snmp snmpsim python3-pysnmp4 iproute2 openssl ca-certificates python3
  cups-ipp-utils cups avahi-daemon dbus-daemon clang lld clang-format libclang-rt-14-dev wrk
  libglfw3-dev libimgui-dev libstb-dev libx11-dev libgl-dev libgl1-mesa-dri fonts-dejavu-core
  xvfb xauth trayer xdotool faketime
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages, and only root can install them (you are $(id -un)): ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Keep package scripts from starting system daemons (snmpd would take
  # 127.0.0.1:161, which the tests need for their own agents; the tests run
  # a cupsd of their own).
  policy=/usr/sbin/policy-rc.d
  had_policy=0
  [[ -e $policy ]] && had_policy=1
  if ((!had_policy)); then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # On a host with systemd the daemons may still have started: stop them.
  if [[ -d /run/systemd/system ]]; then
    for unit in snmpd.service avahi-daemon.service avahi-daemon.socket cups.service cups.socket cups.path; do
      systemctl disable --now "$unit" >/dev/null 2>&1 || true
    done
  fi
fi

# Node and the npm packages of the Socket.IO test peer (testing/socketio):
# Debian's nodejs and npm only when no npm is on the machine already.
if ! command -v npm >/dev/null 2>&1; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: npm is missing, and only root can install nodejs npm (you are $(id -un))" >&2
    exit 1
  fi
  echo "setup: installing nodejs npm"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
sio_dir=$(cd "$(dirname "$0")/../testing/socketio" && pwd)
if ! cmp -s "$sio_dir/package-lock.json" "$sio_dir/node_modules/.corvane-installed-lock"; then
  echo "setup: npm ci in testing/socketio"
  (cd "$sio_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$sio_dir/package-lock.json" "$sio_dir/node_modules/.corvane-installed-lock"
fi
