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

# make_mixed_home DIR FILES LARGE_MIB: a home at DIR/home-FILES-LARGE_MIB of FILES
# small files (512 B to 8 KiB, cut from one random block, a hundred to a folder)
# and four random files of LARGE_MIB MiB in all, in Documents; made once and kept.
# Prints the home's path.
make_mixed_home() {
  /usr/bin/python3 - "$1/home-$2-$3" "$2" "$3" <<'PY'
import os, sys
home, files, large_mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
if os.path.exists(os.path.join(home, ".made")):
    sys.exit(0)
docs = os.path.join(home, "Documents")
blob = os.urandom(1 << 20)
for i in range(files):
    d = os.path.join(docs, "folder-%03d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    size = 512 + (i * 7919) % (8192 - 512)
    start = (i * 104729) % (len(blob) - size)
    with open(os.path.join(d, "note-%06d.txt" % i), "wb") as f:
        f.write(blob[start:start + size])
os.makedirs(os.path.join(docs, "large"), exist_ok=True)
for i in range(4):
    with open(os.path.join(docs, "large", "recording-%d.bin" % i), "wb") as f:
        left = large_mib * (1 << 20) // 4
        while left > 0:
            n = min(left, 4 << 20)
            f.write(os.urandom(n))
            left -= n
open(os.path.join(home, ".made"), "w").close()
PY
  echo "$1/home-$2-$3"
}
