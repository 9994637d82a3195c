#!/usr/bin/env bash
# Runs a test program whose X server cannot start: the Xvfb first on PATH is
# a stand-in that records its arguments and exits with an error. Passes when
# the program fails (exit code 1, no test reported as skipped) after trying
# more than one display.
#
#   unstartable_xvfb.sh PROGRAM [ARGS...]
set -euo pipefail

(($#)) || { echo "usage: $0 PROGRAM [ARGS...]" >&2; exit 2; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/Xvfb" <<'STANDIN'
#!/bin/sh
echo "$*" >>"$(dirname "$0")/calls"
echo "Xvfb stand-in: cannot start" >&2
exit 1
STANDIN
chmod 0755 "$dir/Xvfb"

rc=0
PATH="$dir:$PATH" "$@" >"$dir/out" 2>&1 || rc=$?
cat "$dir/out"
echo "--- the stand-in was started with:"
cat "$dir/calls" 2>/dev/null || true

fail() {
  echo "unstartable_xvfb.sh: $*" >&2
  exit 1
}
((rc == 1)) || fail "exit code $rc, want 1"
if grep -q '\[  SKIPPED \]' "$dir/out"; then fail "the program skipped its tests instead of failing"; fi
grep -q 'Xvfb did not start' "$dir/out" || fail "the program did not say that Xvfb did not start"
calls=$(wc -l <"$dir/calls")
displays=$(grep -c '^:[0-9]' "$dir/calls" || true)
((calls >= 2 && displays >= 1)) || fail "$calls start(s), $displays on a display of its own: want a retry on another display"
echo "unstartable_xvfb.sh: the program failed after $calls starts"
