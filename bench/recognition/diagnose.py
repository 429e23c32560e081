#!/usr/bin/env python3
"""Where excerpts lose their match, per condition: runs
zv-recognition-diagnose on a recognition benchmark's kept work folder
(bench/recognition/run --keep DIR) and prints, per condition, the excerpts answered right,
the right track's votes against the best other track's at each stage
(medians), and how much of the track's fingerprint survived in the excerpt.

Usage: diagnose.py --tool PATH --work DIR [--conditions A,B,...] [--per N] [--stages]
       diagnose.py --lines [--outside] --work DIR [--conditions A,B,...] [--per N]
--stages prints, instead of the medians, where each excerpt answered wrong
or not at all loses its match (see stage_of).
--lines prints the tool's input lines instead (excerpt, track, speed,
tempo), which zv-recognition-survival and zv-recognition-candidates take
too; with --outside, the excerpts of music outside the catalogue come
after them (track "-", speed and tempo 1).
"""
import argparse
import os
import statistics
import subprocess
import sys

import rooms


def change(cond):
    """(speed, tempo) an excerpt of `cond` was played with."""
    p = rooms.parse(cond)
    if p:
        room, kind, factor = p
        return (factor, 1.0) if kind == "speed" else (1.0, factor) if kind == "tempo" else (1, 1)
    if cond.startswith("speed-"):
        return float(cond[6:]), 1.0
    if cond.startswith("tempo-sox-"):
        return 1.0, float(cond[10:])
    if cond.startswith("tempo-rubberband-"):
        return 1.0, float(cond[17:])
    if cond.startswith("pitch"):
        p = 2 ** ((-100 if cond == "pitch-100" else 100) / 1200)
        return p, 1 / p
    if cond == "dj-combination":
        return 1.04, 1.0
    return 1.0, 1.0


# The stages in zv-recognition-diagnose's rows (fingerprint::Stage).
STAGES = ["narrow", "survey", "probed", "rarity survey", "rarity probed"]


def stage_of(r):
    """Where a missed excerpt's row `r` (the tool's integer columns) loses
    its match: too few votes at its true place with every pair looked up
    (fewer than 15, or under 1.5 times the best other track's there), no
    survey places it (none of the three has the right track's line at its
    true place among its lines, and no stage fitted one there), a survey
    places it but no probed stage fits it there, or a probed stage fits it
    there and the line is refused."""
    oracle, other = r[2], r[3]
    if oracle < 15 or oracle < 1.5 * other:
        return "too few votes at its place"
    there_stage = r[38]
    if there_stage in (2, 4):
        return "fitted there by a probed stage, refused"
    if max(r[27], r[30], r[33]) < 0 and there_stage < 0:
        return "no survey places it"
    return "a survey places it, no probed stage fits it there"


def print_stages(order, by):
    """Per condition, the misses by where they lose their match, and each
    miss's figures."""
    print("| condition | excerpt | oracle right / other | sparse, dense, rarity survey: "
          "rank / votes at its place | best line at its place: votes / anchors, stage, "
          "scale error | where it is lost |")
    print("|---|---|---|---|---|---|")
    for c in order:
        for name, r in by[c]:
            if r[1]:
                continue
            surveys = ", ".join(f"{r[i]} / {r[i + 1]}" if r[i] >= 0 else "-"
                                for i in (27, 30, 33))
            there = (f"{r[36]} / {r[37]}, {STAGES[r[38]]}, {r[39] / 1000:+.3f}"
                     if r[38] >= 0 else "-")
            print(f"| {c} | {os.path.basename(name)} | {r[2]} / {r[3]} | {surveys} | "
                  f"{there} | {stage_of(r)} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool")
    ap.add_argument("--lines", action="store_true", help="print the input lines and stop")
    ap.add_argument("--outside", action="store_true",
                    help="with --lines: the outside excerpts too, after the others")
    ap.add_argument("--work", required=True)
    ap.add_argument("--conditions", help="comma-separated; default: all in queries.tsv")
    ap.add_argument("--per", type=int, default=40, help="excerpts per condition")
    ap.add_argument("--rows", help="also write the per-excerpt rows here")
    ap.add_argument("--stages", action="store_true",
                    help="where each missed excerpt loses its match")
    a = ap.parse_args()
    if not a.tool and not a.lines:
        ap.error("--tool or --lines is needed")
    catalogue = os.path.join(a.work, "catalogue.sqlite")
    wanted = a.conditions.split(",") if a.conditions else None
    lines, order, cond_of, outside = [], [], {}, []
    for row in open(os.path.join(a.work, "queries.tsv")):
        f = row.rstrip("\n").split("\t")
        name, truth = os.path.basename(f[0]), f[-1]
        if truth == "-":
            outside.append(f"{f[0]}\t-\t1\t1\n")
            continue
        cond = name.rsplit("-", 1)[0]
        if wanted and cond not in wanted:
            continue
        if cond not in order:
            order.append(cond)
        if sum(1 for c in cond_of.values() if c == cond) >= a.per:
            continue
        speed, tempo = change(cond)
        cond_of[f[0]] = cond
        lines.append(f"{f[0]}\t{truth}\t{speed}\t{tempo}\n")
    if a.lines:
        sys.stdout.write("".join(lines + (outside if a.outside else [])))
        return 0
    out = subprocess.run([a.tool, catalogue], input="".join(lines), capture_output=True,
                         text=True, check=True).stdout
    if a.rows:
        with open(a.rows, "w") as f:
            f.write(out)
    by = {c: [] for c in order}
    named = {c: [] for c in order}
    for row in out.splitlines():
        f = row.split("\t")
        by[cond_of[f[0]]].append([int(x) for x in f[1:]])
        named[cond_of[f[0]]].append((f[0], by[cond_of[f[0]]][-1]))
    if a.stages:
        print_stages(order, named)
        return 0
    print("| condition | right | oracle right / other | narrow right / other | sparse survey "
          "right / other | dense survey right / other | rarity survey right / other | bass peaks kept | upper peaks kept | "
          "excerpt peaks | landmarks in span | pairs |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    med = statistics.median
    for c in order:
        rs = by[c]
        if not rs:
            continue
        placed = [r for r in rs if r[10] >= 0]
        def kept(i, j):
            ref = sum(r[i] for r in placed)
            return f"{100 * sum(r[j] for r in placed) / ref:.0f} %" if ref else "-"
        print(f"| {c} | {sum(r[1] for r in rs)}/{len(rs)} | "
              f"{med(r[2] for r in rs):.0f} / {med(r[3] for r in rs):.0f} | "
              f"{med(r[4] for r in rs):.0f} / {med(r[5] for r in rs):.0f} | "
              f"{med(r[6] for r in rs):.0f} / {med(r[7] for r in rs):.0f} | "
              f"{med(r[8] for r in rs):.0f} / {med(r[9] for r in rs):.0f} | "
              f"{med(r[25] for r in rs):.0f} / {med(r[26] for r in rs):.0f} | "
              f"{kept(10, 12)} | {kept(11, 13)} | {med(r[14] for r in rs):.0f} | "
              f"{med(r[15] for r in placed) if placed else 0:.0f} | {med(r[16] for r in rs):.0f} |")


if __name__ == "__main__":
    sys.exit(main())
