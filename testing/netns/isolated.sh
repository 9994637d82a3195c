#!/usr/bin/env bash
# Runs one command in a network namespace of its own that holds nothing but
# loopback, so whatever addresses a test's agent scans, reads or dials, only
# 127.0.0.0/8 answers and every other address is unreachable at once.
#
#   isolated.sh [--pid] -- COMMAND [ARGS...]
#
#   --pid   also a PID namespace with its own /proc and mount namespace: the
#           command is process 1 there, sees only its own descendants, and
#           every one of them is killed when it ends.
#
# The namespace is anonymous: it goes away with its last process.
# The exit code is the command's; 125 when the namespace could not be made.
# Needs root.
set -euo pipefail

args=(--net)
while (($#)); do
  case $1 in
  --pid) args+=(--mount --pid --fork --mount-proc --kill-child); shift ;;
  --) shift; break ;;
  *) echo "usage: isolated.sh [--pid] -- COMMAND [ARGS...]" >&2; exit 125 ;;
  esac
done
(($#)) || { echo "usage: isolated.sh [--pid] -- COMMAND [ARGS...]" >&2; exit 125; }

# shellcheck disable=SC2016 # expanded by the inner shell
exec unshare "${args[@]}" -- bash -c 'ip link set lo up || exit 125; exec "$@"' isolated.sh "$@"
