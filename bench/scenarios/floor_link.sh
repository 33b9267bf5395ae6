#!/usr/bin/env bash
# floor.sh over a link with a round trip of 2 × LINK_DELAY_MS (default 25 ms each
# way): the reference server, the recording proxy and the replaying stub in one
# network namespace, the preparation, ours and B in another, TCP end to end
# between them (bench/scenarios/lib/link.sh: a tun device in each namespace joined
# by a delaying program; the server keeps 127.0.0.1, the client side is
# 127.0.0.2). Needs root. Everything made here is removed on exit.
#
# Each --uploads setting is recorded over the link itself (the recording's
# connections and what is in flight at once are what B replays), then ours
# against the reference server and B against the stub in turn, as floor.sh does.
# Reported: floor.sh's table; over this link the wall ratio ours / B is the
# measure (goal: within 1.1). The bound a pass cannot beat is about
# requests / in flight × round trip (20,030 / 4 × 50 ms = 250 s by default); a
# "25 ms link" meant as 25 ms round trip is LINK_DELAY_MS=12.5. FLOOR_* as in floor.sh; defaults here:
# FLOOR_UPLOADS "4 16", FLOOR_RUNS 3, FLOOR_STRACE 0, FLOOR_DIR build/bench/floor-link.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
delay=${LINK_DELAY_MS:-25}
[ "$(id -u)" = 0 ] || { echo "floor_link: needs root (network namespaces)" >&2; exit 1; }
work=${FLOOR_DIR:-$build/floor-link}
mkdir -p "$work"
. "$here/bench/scenarios/lib/server.sh"
. "$here/bench/scenarios/lib/link.sh"
trap stop_link EXIT
trap 'exit 130' INT TERM
start_link floor_link "$work" "$delay"

FLOOR_SERVER_NS=$link_server_ns FLOOR_CLIENT_NS=$link_client_ns \
  FLOOR_UPLOADS=${FLOOR_UPLOADS:-4 16} FLOOR_RUNS=${FLOOR_RUNS:-3} FLOOR_STRACE=${FLOOR_STRACE:-0} \
  FLOOR_DIR=$work bash "$here/bench/scenarios/floor.sh"
