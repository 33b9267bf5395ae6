#!/usr/bin/env bash
# Splitting a 1 GiB mbox into its messages, as whole processes, paired runs
# (bench/paired.py), on a file generated here (mboxo quoting as Python's
# mailbox module writes it: plain messages, multipart messages with a base64
# attachment, and bodies with "From " lines):
#   - split: ours finds each message with the platform's reader (GMime) and
#     reads and unquotes its bytes as the Mail source stages them, then drops
#     them (bench_mbox --split); against `formail -s` (procmail), which splits
#     and writes the messages back out to /dev/null, and against Python's
#     mailbox module reading every message's bytes (mailbox.mbox, get_bytes);
#   - stage: ours is the Mail source over a home whose ~/mbox is the file
#     (every message staged as an .eml file, hashed, headers read; bench_mbox
#     --collect); against Python's mailbox writing every message to a file of
#     its own.
# Messages per second = the message count (the same on every side; checked
# once) / the median wall time.
set -euo pipefail
echo "mbox: load average $(cut -d' ' -f1-3 /proc/loadavg)"
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
here=$(cd "$(dirname "$0")/../.." && pwd)
runs=${ORVO_BENCH_RUNS:-5}
exe=$(find "$build" -type f -name bench_mbox -perm -u+x | head -n1)
[ -n "$exe" ] || { echo "bench_mbox not built in $build" >&2; exit 1; }
command -v formail >/dev/null || { echo "formail missing (Debian package procmail; scripts/setup.sh)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
box="$work/home/mbox"

echo "mbox: writing a 1 GiB mbox in $work"
/usr/bin/python3 - "$box" <<'PY'
import base64, random, re, sys
rng = random.Random(7)
words = ("hold custodian evidence chat photo message attorney matter review privilege draft invoice meeting "
         "contract schedule deadline court filing exhibit deposition budget forecast quarterly memo final report "
         "caf\u00e9 cr\u00e8me na\u00efve r\u00e9sum\u00e9 board approval payment vendor shipment").split()
def line():
    return " ".join(rng.choice(words) for _ in range(rng.randrange(6, 14)))
blob = base64.encodebytes(rng.randbytes(1 << 20))
target = 1 << 30
n = 0
with open(sys.argv[1], "wb") as f:
    while f.tell() < target:
        n += 1
        day = rng.randrange(1, 28)
        head = ("From: Ann Example <ann%d@example.com>\nTo: bob@example.com, \"Doe, Cy\" <cy@example.com>\n"
                "Subject: %s\nMessage-ID: <m%d@example.com>\nDate: Tue, %d Jun 2024 10:%02d:00 +0000\n"
                % (n % 97, line(), n, day, n % 60))
        body = "\n".join(line() for _ in range(rng.randrange(10, 120))) + "\n"
        if n % 20 == 0:
            body += "From the desk of Ann\n>From a quoted line\n"
        kind = n % 4
        if kind == 3:
            size = rng.randrange(8, 64) * 1024
            start = rng.randrange(0, len(blob) - size)
            attachment = blob[start:start + size]
            attachment = attachment[attachment.index(b"\n") + 1:]
            text = (head + "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b%d\"\n\n"
                    "--b%d\nContent-Type: text/plain; charset=utf-8\n\n%s\n--b%d\n"
                    "Content-Type: application/octet-stream; name=\"a.bin\"\nContent-Transfer-Encoding: base64\n\n"
                    % (n, n, body, n)).encode() + attachment + ("\n--b%d--\n" % n).encode()
        else:
            text = (head + "Content-Type: text/plain; charset=utf-8\n\n" + body).encode()
        # mboxo quoting, as mailbox.mbox writes it.
        text = re.sub(rb"(?m)^From ", b">From ", text)
        f.write(b"From ann@example.com Tue Jun  4 10:00:00 2024\n" + text + b"\n")
print("mbox: %d messages written" % n)
PY
ls -l "$box"

cat > "$work/mailbox_split.py" <<'PY'
import mailbox, sys
box = mailbox.mbox(sys.argv[1], create=False)
n = size = 0
for key in box.iterkeys():
    data = box.get_bytes(key)
    n += 1
    size += len(data)
    if len(sys.argv) > 2:
        with open("%s/%d.eml" % (sys.argv[2], n), "wb") as f:
            f.write(data)
print("mailbox %d messages, %d bytes" % (n, size))
PY

# The message count, once, on every side.
"$exe" --split "$box"
/usr/bin/python3 "$work/mailbox_split.py" "$box"
echo "formail $(formail -s < "$box" | grep -c '^From ') messages"

python3 "$here/bench/paired.py" --name "mbox split, 1 GiB" --runs "$runs" --base-name "formail -s" \
  --ours "$exe --split $box > /dev/null" \
  --base "formail -s < $box > /dev/null"
python3 "$here/bench/paired.py" --name "mbox split, 1 GiB" --runs "$runs" --base-name "python3 mailbox" \
  --ours "$exe --split $box > /dev/null" \
  --base "/usr/bin/python3 $work/mailbox_split.py $box > /dev/null"
python3 "$here/bench/paired.py" --name "mbox staged, 1 GiB" --runs 3 --base-name "python3 mailbox, a file per message" \
  --prepare "rm -rf $work/staging $work/files && mkdir $work/files" \
  --ours "$exe --collect $work/home $work/staging > /dev/null" \
  --base "/usr/bin/python3 $work/mailbox_split.py $box $work/files > /dev/null"
echo "mbox: load average $(cut -d' ' -f1-3 /proc/loadavg)"
