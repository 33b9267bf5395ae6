#!/usr/bin/env bash
# Runs a command on a virtual X display of its own and stops the display after.
# Xvfb says when its display is ready (-displayfd); the number is drawn at
# random, as probing for the lowest free one (xvfb-run -a, or Xvfb's own
# choice) can give the number of a display that is still going away, and the
# command then finds no display there.
#   virtual-display.sh COMMAND...
set -u
ready=$(mktemp)
xvfb=
trap 'rm -f "$ready"; [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null' EXIT
# A number drawn from a wide range, not the lowest free one: a display that
# another test just closed is still going away and its number is the one a
# lowest-free choice would give next. Taken: Xvfb exits and another is drawn.
for _ in $(seq 1 20); do
  : >"$ready"
  Xvfb ":$((200 + RANDOM % 3000))" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$ready" 2>/dev/null &
  xvfb=$!
  for _ in $(seq 1 300); do
    [ -s "$ready" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$ready" ] && break
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  xvfb=
done
[ -s "$ready" ] || { echo "virtual-display: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(tr -d '\n' <"$ready")"
"$@"
status=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
xvfb=
exit "$status"
