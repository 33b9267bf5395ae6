# Sourced by the bench scenarios (not a scenario itself: bench/run.sh runs only
# bench/scenarios/*.sh). Helper processes started in the background that say they
# are ready by writing to a file, stopped and waited for when the script ends, and
# the reference server (plain http) started that way.

# A member of the JSON object on standard input.
member() { /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

# start_ready READY_FILE TENTHS COMMAND...: COMMAND in the background, its
# standard output to READY_FILE; waits up to TENTHS tenths of a second for it to
# write something there (else returns 1). Sets started_pid. Call it directly, not
# in $(...), so that the process stays a job of this shell for stop_started's wait.
start_ready() {
  local ready=$1 tenths=$2
  shift 2
  "$@" >"$ready" &
  started_pid=$!
  for _ in $(seq 1 "$tenths"); do
    [ -s "$ready" ] && return 0
    sleep 0.1
  done
  return 1
}

# stop_started PID: stops a process start_ready started, if it still runs (PID may be empty).
stop_started() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill "$1"
    wait "$1" 2>/dev/null || true
  fi
}

# start_reference_server WHO DIR [WRAPPER...]: the reference server of tests/server
# over plain http, its data in DIR/server (emptied first), its ready line in
# DIR/ready, run under WRAPPER when given (e.g. ip netns exec NS), with the options
# in reference_server_options when set (e.g. --no-recording). Sets server_pid,
# base_url, control (its control routes) and origin.
start_reference_server() {
  local who=$1 dir=$2
  shift 2
  rm -rf "$dir/server"
  local up=0
  start_ready "$dir/ready" 200 "$@" /usr/bin/python3 \
    "$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)/tests/server/reference_server.py" \
    --http --data-dir "$dir/server" ${reference_server_options:-} || up=$?
  server_pid=$started_pid  # stopped on exit even when it never got ready
  [ "$up" = 0 ] || { echo "$who: the reference server did not start" >&2; exit 1; }
  base_url=$(member base_url <"$dir/ready")
  control=$(member control_url <"$dir/ready")
  origin=$(member origin <"$dir/ready")
}

# stop_reference_server DIR: stops the server start_reference_server started (if
# any) and removes its data and ready line.
stop_reference_server() {
  stop_started "${server_pid:-}"
  rm -rf "$1/server" "$1/ready"
}
