#!/usr/bin/env python3
"""The table of bench/scenarios/floor.sh (and floor_link.sh), from what it left in
its folder: per --uploads setting, the CPU and wall of ours and B (medians), the
per-round ratios ours / B (median, range), and the syscalls per item of one
strace run of each side; with B's set-up measured apart (bench_floor --load-only),
the ratio against B without it; with a "before" side, its ratios too.

    floor_table.py DIR SETTING...            the markdown table
    floor_table.py --syscalls FILE ITEMS SIDE one strace -c summary, per item
"""
import json
import os
import statistics
import sys

med = statistics.median


def spread(v):
    return "%.2f (%.2f-%.2f)" % (med(v), min(v), max(v))


def syscall_counts(path):
    rows = {}
    for line in open(path):
        f = line.split()
        if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
            rows[f[-1]] = int(f[3])
    return rows


def in_flight(recording):
    """The most requests the recording had in flight at once, and its connections."""
    with open(os.path.join(recording, "index.json")) as f:
        index = json.load(f)
    events = sorted([(e["start"], 1) for e in index] + [(e["end"], -1) for e in index])
    now = most = 0
    for _, d in events:
        now += d
        most = max(most, now)
    return most, len({e["conn"] for e in index})


def table(work, settings):
    rows, has_before, has_setup, has_points, items = [], False, False, False, 0
    for u in settings:
        with open(os.path.join(work, "result-u%s.json" % u)) as f:
            r = json.load(f)
        s, items = r["sides"], r["items"]

        def ratio(a, b, k):
            return spread([x[k] / y[k] for x, y in zip(s[a], s[b])])

        flight, conns = in_flight(os.path.join(work, "recording-u%s" % u))
        per_item = []
        for side in ("ours", "B"):
            path = os.path.join(work, "strace-u%s.%s" % (u, side))
            per_item.append(sum(syscall_counts(path).values()) / items if os.path.exists(path) else None)
        so, sb = per_item
        row = [u, "%d (%d connections)" % (flight, conns), str(len(s["ours"])), r["load"].split(",")[0].strip(),
               "%.2f / %.2f s" % (med(x[1] for x in s["ours"]), med(x[1] for x in s["B"])),
               "**%s**" % ratio("ours", "B", 1),
               "%.2f / %.2f s" % (med(x[0] for x in s["ours"]), med(x[0] for x in s["B"])),
               ratio("ours", "B", 0),
               "%.1f / %.1f (%.1f)" % (so, sb, so / sb) if so and sb else "-"]
        if "Bsetup" in s:
            has_setup = True
            net = [y[1] - z[1] for y, z in zip(s["B"], s["Bsetup"])]
            row += ["%.2f s" % med(x[1] for x in s["Bsetup"]),
                    "**%s**" % spread([x[1] / n for x, n in zip(s["ours"], net)])]
        if "points" in s:
            has_points = True
            writes = [p[1] - q[1] for p, q in zip(s["points"], s["pointsSetup"])]
            row += ["%.2f s" % med(writes),
                    "**%s**" % spread([(b[1] + w) / b[1] for b, w in zip(s["B"], writes)])]
        if "before" in s:
            has_before = True
            row += [ratio("before", "B", 1), ratio("ours", "before", 1), ratio("ours", "before", 0)]
        rows.append(row)
    head = ["`--uploads`", "B in flight", "rounds", "load (1 min, at start)", "CPU ours / B", "CPU ratio ours / B",
            "wall ours / B", "wall ratio ours / B", "syscalls per item ours / B (ratio)"]
    if has_setup:
        head += ["B's set-up (CPU)", "CPU ratio ours / (B - set-up)"]
    if has_points:
        head += ["durable writes alone (CPU)", "CPU ratio (B + writes) / B"]
    if has_before:
        head += ["CPU ratio before / B", "CPU ratio ours / before", "wall ratio ours / before"]
    print("%d items; ratios taken per round, median (range)" % items)
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for row in rows:
        print("| " + " | ".join(row + ["-"] * (len(head) - len(row))) + " |")


def main():
    if sys.argv[1:2] == ["--syscalls"]:
        path, items, side = sys.argv[2], int(sys.argv[3]), sys.argv[4]
        rows = syscall_counts(path)
        top = sorted(rows.items(), key=lambda kv: -kv[1])[:8]
        print(f"floor: syscalls per item, {side}: {sum(rows.values()) / items:.1f} (" +
              ", ".join(f"{k} {v / items:.1f}" for k, v in top) + ")")
    else:
        table(sys.argv[1], sys.argv[2:])


if __name__ == "__main__":
    main()
