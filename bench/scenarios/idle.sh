#!/usr/bin/env bash
# Idle cost of the file-event stream, the power observer, the conditions probe
# and the heartbeat loop over a tree of 10,000 folders, with logind and NetworkManager stand-ins
# on a private bus (so both D-Bus clients really run); then how long 10,000
# file changes take to reach the stream's consumer.
set -euo pipefail
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
here=$(cd "$(dirname "$0")/../.." && pwd)
idle=${ORVO_IDLE_SECONDS:-60}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>orvo-bench</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=1 >"$work/address" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/address" ] && break; sleep 0.1; done
address=$(head -1 "$work/address")
/usr/bin/python3 "$here/tests/peers/fake_logind.py" "$address" >"$work/logind.out" &
pids+=($!)
/usr/bin/python3 "$here/tests/peers/fake_networkmanager.py" "$address" 2 >"$work/nm.out" &
pids+=($!)
for _ in $(seq 50); do grep -q ready "$work/logind.out" 2>/dev/null && grep -q ready "$work/nm.out" 2>/dev/null && break; sleep 0.1; done

mkdir -p "$work/tree"
"$build/bench/bench_idle" --tree "$work/tree" --idle-seconds "$idle" --bus "$address" | sed 's/^/idle: /'
