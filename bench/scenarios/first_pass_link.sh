#!/usr/bin/env bash
# The first pass of first_pass.sh over a link with a round trip of 2 × LINK_DELAY_MS
# (default 25 ms each way), the server in one network namespace and everything that
# talks to it (ours, tar|curl, the preparation) in another, TCP end to end between
# them. Needs root. Everything made here is removed on exit.
#
# The link: bench/scenarios/lib/link.sh (a tun device in each namespace joined by
# a delaying program; the server keeps 127.0.0.1, the client side is 127.0.0.2).
#
# Reported (by first_pass.sh, FIRST_PASS_* as there; defaults here: 5,000 small
# files, 256 MiB of large ones, 3 rounds, no second home, the bandwidth of the
# large files alone measured as well): wall time of ours against one tar|curl
# stream over the same link (goal: within 1.5×), and the upload bandwidth of the
# large files alone, ours against tar|curl (goal: at least 0.9×).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
delay=${LINK_DELAY_MS:-25}
[ "$(id -u)" = 0 ] || { echo "first_pass_link: needs root (network namespaces)" >&2; exit 1; }
work=${FIRST_PASS_DIR:-$build/first-pass}
mkdir -p "$work"
. "$here/bench/scenarios/lib/server.sh"
. "$here/bench/scenarios/lib/link.sh"
trap stop_link EXIT
trap 'exit 130' INT TERM
start_link first_pass_link "$work" "$delay"

FIRST_PASS_SERVER_NS=$link_server_ns FIRST_PASS_CLIENT_NS=$link_client_ns \
  FIRST_PASS_FILES=${FIRST_PASS_FILES:-5000} FIRST_PASS_SMALL_FILES=${FIRST_PASS_SMALL_FILES:-0} \
  FIRST_PASS_LARGE_MIB=${FIRST_PASS_LARGE_MIB:-256} FIRST_PASS_BANDWIDTH=${FIRST_PASS_BANDWIDTH:-1} \
  FIRST_PASS_DIR=$work bash "$here/bench/scenarios/first_pass.sh"
