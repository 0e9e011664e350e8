#!/usr/bin/env python3
"""Turns the raw times of bench/run.sh into the report (Markdown).

    bench/report.py RESULTS_DIR

Reads RESULTS_DIR/times.tsv (one line per timed run), groups.tsv, about.txt
and notes.txt. Prints: the settings and the machine; per shape and mode the
median wall time of every tool, dupehunt's ratio to jdupes and to the
fastest other peer, and the median peak memory; every run's wall time with
the load average before it; the groups check; the growth from headtail1000
to headtail2000.
"""
import csv
import os
import statistics
import sys

res = sys.argv[1]


def read(name):
    path = os.path.join(res, name)
    return open(path).read() if os.path.exists(path) else ""


rows = list(csv.DictReader(open(os.path.join(res, "times.tsv")), delimiter="\t"))
tools, shapes = [], []
runs = {}
for r in rows:
    if r["tool"] not in tools:
        tools.append(r["tool"])
    key = (r["shape"], r["mode"])
    if key not in shapes:
        shapes.append(key)
    runs.setdefault(key + (r["tool"],), []).append(r)
dupehunts = [t for t in tools if t.startswith("dupehunt")]
floors = [t for t in tools if t.startswith("floor")]
peers = [t for t in tools if not t.startswith("dupehunt") and t not in floors]


def med(key, field):
    rs = runs.get(key, [])
    if not rs:
        return None
    return statistics.median(float(r[field]) for r in rs)


def capped(key):
    return any(r["status"] == "capped" for r in runs.get(key, []))


def secs(key):
    v = med(key, "wall_s")
    if v is None:
        return "-"
    # A run under a second to the millisecond (timed.c), as its ratios are.
    return (">" if capped(key) else "") + ("%.3f" % v if v < 1 else "%.2f" % v)


def ratio(a, b):
    return "%.2f" % (a / b) if a is not None and b else "-"


print("```")
print(read("about.txt").rstrip())
print("```")
print()
head = ["shape", "mode"] + [t + " s" for t in tools]
for d in dupehunts:
    head += [d + "/" + f for f in floors] + [d + "/jdupes", d + "/best other"]
print("| " + " | ".join(head) + " |")
print("|" + "---|" * len(head))
for shape, mode in shapes:
    cells = [shape, mode] + [secs((shape, mode, t)) for t in tools]
    for d in dupehunts:
        dw = med((shape, mode, d), "wall_s")
        jw = med((shape, mode, "jdupes"), "wall_s")
        others = [(med((shape, mode, p), "wall_s"), p) for p in peers]
        others = [o for o in others if o[0] is not None]
        best = min(others) if others else (None, "")
        cells += [ratio(dw, med((shape, mode, f), "wall_s")) for f in floors]
        cells += [ratio(dw, jw), ratio(dw, best[0]) + (" (%s)" % best[1] if best[1] else "")]
    print("| " + " | ".join(cells) + " |")
print()
if floors:
    # The same rounds side by side: each dupehunt run over the floor's run of
    # its round, so that what the load did to a round it did to both.
    print("dupehunt over the floor run by run: the median of the rounds' ratios (their range):")
    print()
    head = ["shape", "mode"] + [d + "/" + f for d in dupehunts for f in floors]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for shape, mode in shapes:
        cells = [shape, mode]
        for d in dupehunts:
            for f in floors:
                mine = {r["round"]: float(r["wall_s"]) for r in runs.get((shape, mode, d), [])
                        if r["status"] == "ok"}
                theirs = {r["round"]: float(r["wall_s"]) for r in runs.get((shape, mode, f), [])
                          if r["status"] == "ok"}
                ratios = sorted(mine[k] / theirs[k] for k in mine if theirs.get(k))
                cells.append("%.2f (%.2f to %.2f)" % (statistics.median(ratios), ratios[0],
                                                      ratios[-1]) if ratios else "-")
        print("| " + " | ".join(cells) + " |")
    print()
print("Peak resident memory, MiB (median of the runs):")
print()
head = ["shape", "mode"] + tools
print("| " + " | ".join(head) + " |")
print("|" + "---|" * len(head))
for shape, mode in shapes:
    cells = [shape, mode]
    for t in tools:
        v = med((shape, mode, t), "peak_kib")
        cells.append("-" if v is None else "%.1f" % (v / 1024))
    print("| " + " | ".join(cells) + " |")
print()
print("Every run (wall s, CPU s; load average before it):")
print()
print("| shape | mode | tool | wall s by round | CPU s (median) | load |")
print("|---|---|---|---|---|---|")
for shape, mode in shapes:
    for t in tools:
        rs = runs.get((shape, mode, t), [])
        if not rs:
            continue
        walls = ", ".join(("%s%s" % (">" if r["status"] == "capped" else "", r["wall_s"]))
                          + ("" if r["status"] in ("ok", "capped") else " (" + r["status"] + ")")
                          for r in rs)
        cpu = statistics.median(float(r["user_s"]) + float(r["sys_s"]) for r in rs)
        loads = [float(r["load1"]) for r in rs]
        print("| %s | %s | %s | %s | %.2f | %.2f to %.2f |" % (shape, mode, t, walls, cpu, min(loads), max(loads)))
print()
print("Groups reported (every tool against the first; a tool whose runs were all")
print("stopped by CAP is not checked, nor the floor, which reports none):")
print()
print("| shape | mode | groups | check |")
print("|---|---|---|---|")
checks = {}
for line in read("groups.tsv").splitlines():
    shape, mode, tool, count, verdict = line.split("\t")
    checks.setdefault((shape, mode), []).append((tool, count, verdict))
for (shape, mode), cs in checks.items():
    counts = sorted(set(c for _, c, v in cs if v != "not checked (no finished run)"))
    bad = ["%s %s" % (t, v) for t, _, v in cs if v != "same"]
    print("| %s | %s | %s | %s |" % (shape, mode, ", ".join(counts) or "-",
                                     "all %d tools the same" % len(cs) if not bad else "; ".join(bad)))
print()
for d in dupehunts + ["jdupes"]:
    a = med(("headtail1000", "warm", d), "wall_s")
    b = med(("headtail2000", "warm", d), "wall_s")
    if a is not None and b is not None:
        print("Growth headtail2000 / headtail1000, %s: %.2f (%.2f s / %.2f s)%s" % (
            d, b / a, b, a, "; capped runs, a lower bound" if capped(("headtail2000", "warm", d)) else ""))
notes = read("notes.txt").strip()
if notes:
    print()
    print("Notes:")
    print()
    for line in notes.splitlines():
        print("- " + line)
