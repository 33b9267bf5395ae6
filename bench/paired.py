#!/usr/bin/env python3
"""Runs our command and a baseline command in turn, as whole processes, and
reports the median and range of the paired ratios.

    paired.py --name "walk 100k x 1 KiB" --runs 7 \
        --ours 'build/bench/bench_walk --root /tmp/t' \
        --base 'find /tmp/t -type f -print0 | xargs -0 sha256sum >/dev/null'

Each run measures both sides back to back (the order alternates between runs,
so neither side always gets the warmer cache), then takes the ratio
baseline time / our time: above 1 we are faster. Wall time, CPU time (user +
system of the process tree) and peak RSS of the largest process are reported.
--prepare runs before every single measurement (for example to drop a file's
pages); its time is not counted. Commands run through /bin/sh.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

# GNU time reports the peak RSS of the measured process tree as forked from a
# small process; measured from here, the pre-exec copy of this interpreter
# would count as well.
GNU_TIME = "/usr/bin/time"


def measure(cmd, prepare):
    if prepare:
        subprocess.run(prepare, shell=True, check=True)
    before = os.times()
    start = time.perf_counter()
    with tempfile.NamedTemporaryFile("r") as rss_file:
        argv = ["/bin/sh", "-c", cmd]
        if os.access(GNU_TIME, os.X_OK):
            argv = [GNU_TIME, "-f", "%M", "-o", rss_file.name] + argv
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        after = os.times()
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"paired: command failed ({os.waitstatus_to_exitcode(status)}): {cmd}")
        rss_kib = usage.ru_maxrss
        text = rss_file.read().strip().splitlines()
        if text and text[-1].isdigit():
            rss_kib = int(text[-1])
    # The shell's own children are counted through the children times.
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    cpu = max(cpu, usage.ru_utime + usage.ru_stime)
    return wall, cpu, rss_kib * 1024


def measure_own(cmd, prepare):
    """One run of a command that execs the measured program (sh -c 'exec ...'),
    so that the process waited for is the program itself. Returns wall, the
    CPU (user + system) of that process alone, its peak RSS, and the CPU of the
    children it waited for (read from its /proc entry while it is a zombie)."""
    if prepare:
        subprocess.run(prepare, shell=True, check=True, stdout=subprocess.DEVNULL)
    start = time.perf_counter()
    proc = subprocess.Popen(["/bin/sh", "-c", cmd], stdout=subprocess.DEVNULL)
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    wall = time.perf_counter() - start
    with open("/proc/%d/stat" % proc.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    own = (int(fields[11]) + int(fields[12])) / tick
    children = (int(fields[13]) + int(fields[14])) / tick
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"paired: command failed ({proc.returncode}): {cmd}")
    return wall, own, usage.ru_maxrss * 1024, children


def fmt_bytes(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", required=True)
    ap.add_argument("--ours", required=True)
    ap.add_argument("--base", required=True)
    ap.add_argument("--base-name", default="baseline")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--warmup", type=int, default=1)
    ap.add_argument("--prepare", default="")
    args = ap.parse_args()

    for _ in range(args.warmup):
        measure(args.ours, args.prepare)
        measure(args.base, args.prepare)
    ours, base = [], []
    for i in range(args.runs):
        if i % 2 == 0:
            o = measure(args.ours, args.prepare)
            b = measure(args.base, args.prepare)
        else:
            b = measure(args.base, args.prepare)
            o = measure(args.ours, args.prepare)
        ours.append(o)
        base.append(b)
    wall_ratios = [b[0] / o[0] for o, b in zip(ours, base)]
    cpu_ratios = [b[1] / o[1] if o[1] > 0 else float("nan") for o, b in zip(ours, base)]
    med = statistics.median
    print(f"{args.name} ({args.runs} paired runs, baseline: {args.base_name})")
    print(f"  wall  ours {med(o[0] for o in ours):.3f} s   base {med(b[0] for b in base):.3f} s   "
          f"ratio base/ours median {med(wall_ratios):.2f} (range {min(wall_ratios):.2f}-{max(wall_ratios):.2f})")
    print(f"  cpu   ours {med(o[1] for o in ours):.3f} s   base {med(b[1] for b in base):.3f} s   "
          f"ratio base/ours median {med(cpu_ratios):.2f} (range {min(cpu_ratios):.2f}-{max(cpu_ratios):.2f})")
    print(f"  peak RSS  ours {fmt_bytes(max(o[2] for o in ours))}   base {fmt_bytes(max(b[2] for b in base))}")


if __name__ == "__main__":
    main()
