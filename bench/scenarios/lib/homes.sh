# Sourced by the bench scenarios: generated homes.

# make_small_files_home DIR FILES: a home at DIR/home-FILES of FILES small files
# (64 to 575 bytes, cut from one random block) in Documents, a thousand to a
# folder; made once and kept (DIR/home-FILES/.made). Prints the home's path.
make_small_files_home() {
  /usr/bin/python3 - "$1/home-$2" "$2" <<'PY'
import os, sys
home, files = sys.argv[1], int(sys.argv[2])
if os.path.exists(os.path.join(home, ".made")):
    sys.exit(0)
docs = os.path.join(home, "Documents")
blob = os.urandom(1 << 16)
for i in range(files):
    d = os.path.join(docs, "folder-%04d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    size = 64 + (i * 7919) % 512
    start = (i * 104729) % (len(blob) - size)
    with open(os.path.join(d, "note-%07d.txt" % i), "wb") as f:
        f.write(blob[start:start + size])
open(os.path.join(home, ".made"), "w").close()
PY
  echo "$1/home-$2"
}
