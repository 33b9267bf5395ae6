#!/usr/bin/env bash
# Builds orvo-collect in release mode. With arguments, runs it with them.
# Without, runs a complete collection on this machine: the reference server of
# tests/server on loopback (plain http, which the collector accepts only for a
# loopback host), a minted enrollment link, a synthetic home, then one pass of
# orvo-collect (enroll, accept the scope by its digest, walk, manifests,
# uploads, freeze request) and the server's own counts. (No status report: a
# --fixture run's enrollment lives for that run only, so status afterwards
# would say the home is not enrolled.)
# With ORVO_COLLECT naming a built orvo-collect, that program is used as it
# is: nothing is installed or built (the tests run it so).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
if [ -n "${ORVO_COLLECT:-}" ]; then
  exe=$ORVO_COLLECT
else
  bash scripts/setup.sh
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_TESTS=OFF "${launcher[@]}" >/dev/null
  cmake --build build/release -j "$(nproc)"
  exe="$here/build/release/orvo-collect"
fi
if [ $# -gt 0 ]; then
  exec "$exe" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orvo-run.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Reads one member of a JSON object on standard input.
member() { /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

# The reference server, on a free port of 127.0.0.1; it prints one JSON line when it listens.
/usr/bin/python3 tests/server/reference_server.py --http --data-dir "$work/server" >"$work/ready" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/ready" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; echo "run: the reference server did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/ready" ] || { echo "run: the reference server did not start" >&2; exit 1; }
base_url=$(member base_url <"$work/ready")
control=$(member control_url <"$work/ready")
echo "run: reference server at $base_url"

# The firm's scope: documents, desktop and downloads.
curl -sSf -X POST -H "Content-Type: application/json" "$control/config" -d '{"scope": {"version": 1,
  "document": {"version": 1, "sources": [{"provider": "fs", "roots": ["~/Documents", "~/Desktop", "~/Downloads"]}],
               "excludes": [], "date_range": {"start": "2020-01-01", "end": "2099-12-31"}}}}' >/dev/null
link=$(curl -sSf -X POST "$control/enrollment-link" | member link)
digest=$(curl -sSf "$control/scope" | member digest)

# A synthetic home: a few folders of documents, nested files, one larger file, and
# private keys (in ~/.ssh, and one copied into Documents) that must never be sent.
home="$work/home"
mkdir -p "$home/Documents/Cases/2024/Smith v Jones" "$home/Documents/Projects/alpha/notes/old" \
  "$home/Documents/old-laptop" "$home/Desktop" "$home/Downloads" "$home/.ssh" "$home/Music"
printf 'Memo to file\n\nThe meeting on 3 March was moved to 10 March.\n' >"$home/Documents/Cases/2024/Smith v Jones/memo.txt"
printf 'date,amount\n2024-01-05,120\n2024-02-11,75\n' >"$home/Documents/Cases/2024/Smith v Jones/ledger.csv"
printf '# Alpha\n\n- ship the draft\n- call the client\n' >"$home/Documents/Projects/alpha/README.md"
printf 'first notes\n' >"$home/Documents/Projects/alpha/notes/old/2019.txt"
printf 'second notes\n' >"$home/Documents/Projects/alpha/notes/today.txt"
printf 'Dear Ms Smith,\n\nPlease find the documents attached.\n' >"$home/Documents/letter.txt"
printf 'buy milk\nfile the motion\n' >"$home/Desktop/todo.txt"
printf 'screenshot placeholder\n' >"$home/Desktop/Screenshot 2024-05-01.txt"
printf '%%PDF-1.4\n%% invoice 0042\n' >"$home/Downloads/invoice-0042.pdf"
printf 'not in scope\n' >"$home/Music/playlist.m3u"
head -c $((3 * 1024 * 1024 + 12345)) /dev/urandom >"$home/Documents/Projects/alpha/recording.bin"
ssh-keygen -q -t ed25519 -N "" -C "run@example" -f "$home/.ssh/id_rsa" >/dev/null
cp "$home/.ssh/id_rsa" "$home/Documents/old-laptop/id_rsa"
chmod 600 "$home/Documents/old-laptop/id_rsa"
key_sha=$(sha256sum <"$home/.ssh/id_rsa" | cut -d' ' -f1)
echo "run: synthetic home with $(find "$home" -type f | wc -l) files in $home"

# One pass; the link comes on standard input, as a custodian pastes it.
echo "run: orvo-collect --fixture --root $home --server $base_url --enroll - --ack-scope-digest $digest"
set +e
printf '%s\n' "$link" | "$exe" --fixture --root "$home" --server "$base_url" --enroll - --ack-scope-digest "$digest"
rc=$?
set -e
echo "run: orvo-collect exited with $rc"

curl -sSf "$control/counts" >"$work/counts.json"
curl -sSf "$control/state" >"$work/state.json"
/usr/bin/python3 - "$work/counts.json" "$work/state.json" "$key_sha" <<'PY'
import json, sys
counts = json.load(open(sys.argv[1]))
state = json.load(open(sys.argv[2]))
items = counts["entries"]
print(f"server: manifests accepted {counts['manifests_accepted']}, items verified {counts['items_verified']} "
      f"(uploaded {counts['items_uploaded']}, held {counts['items_held']}, still needed {counts['items_missing']}), "
      f"freezes {counts['freezes_requested']}")
per_item = f" ({counts['requests_total'] / items:.2f} per item)" if items else ""
print(f"server: {counts['requests_total']} requests for {items} items listed{per_item}")
sent = sys.argv[3] in state["objects"]
print("server: private key received: " + ("YES" if sent else "no"))
sys.exit(3 if sent else 0)
PY
exit "$rc"
