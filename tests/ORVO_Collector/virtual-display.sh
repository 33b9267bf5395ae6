#!/usr/bin/env bash
# Runs a command on a virtual X display of its own and stops the display after.
# Xvfb picks a free display number itself (-displayfd): probing lock files for
# one (xvfb-run -a) can pick the number of a display that is still going away,
# and the command then finds no display there.
#   virtual-display.sh COMMAND...
set -u
ready=$(mktemp)
xvfb=
trap 'rm -f "$ready"; [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null' EXIT
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$ready" 2>/dev/null &
xvfb=$!
for _ in $(seq 1 300); do
  [ -s "$ready" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "virtual-display: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$ready" ] || { echo "virtual-display: Xvfb gave no display within 30 s" >&2; exit 1; }
export DISPLAY=":$(tr -d '\n' <"$ready")"
"$@"
status=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
xvfb=
exit "$status"
