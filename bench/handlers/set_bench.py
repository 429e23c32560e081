#!/usr/bin/env python3
"""Times `zv-default set` for 7 extensions beside `xdg-mime default` for one
MIME type, interleaved in one run, in the private freedesktop world of
status_bench.py (temporary XDG folders, no D-Bus session, stdin closed).

Usage: set_bench.py [--tool PATH] [--floor PATH] [--runs N]
Each round sets org.example.Player, then org.example.Other, as the default
of the 7 types (so every run changes mimeapps.list), and runs
`xdg-mime default` for audio/mpeg the same way. Prints the median wall time
(spawn to exit) and CPU time (user + system of the process and its children)
of both, and the ratio of the wall medians (goal: at most 1.2).
With --floor (zv-default-floor, built beside the tool) it also times, in
the same rounds, the least a 7-extension set can cost: the tool's libraries
loaded and mimeapps.list replaced 7 times as durably as the tool does, with
no lookup.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from status_bench import build_world  # noqa: E402

EXTS = ["mp3", "flac", "m4a", "wav", "aiff", "ogg", "opus"]


def timed(cmd, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True)
    wall = (time.perf_counter() - start) * 1000.0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1000.0
    if done.returncode != 0 or done.stderr:
        sys.exit(f"{cmd[0]}: status {done.returncode}, stderr {done.stderr!r}")
    return wall, cpu


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.path.join(here, "..", "..", "build", "bench", "bin",
                                                   "zv-default"))
    ap.add_argument("--floor", help="zv-default-floor, timed beside the tool")
    ap.add_argument("--runs", type=int, default=30)
    args = ap.parse_args()
    if not os.access(args.tool, os.X_OK):
        sys.exit(f"no tool at {args.tool}: build it first (see bench/README.md)")
    if args.floor and not os.access(args.floor, os.X_OK):
        sys.exit(f"no floor program at {args.floor}: build zv-default-floor first")

    with tempfile.TemporaryDirectory(prefix="zv-default-set-bench.") as root:
        env = build_world(root)
        apps = os.path.join(env["XDG_DATA_DIRS"], "applications")
        ours, theirs, floor = [], [], []
        for n in range(args.runs + 1):
            app = "org.example.Player" if n % 2 == 0 else "org.example.Other"
            ours.append(timed([args.tool, "set", os.path.join(apps, app + ".desktop")] + EXTS, env))
            theirs.append(timed(["xdg-mime", "default", app + ".desktop", "audio/mpeg"], env))
            if args.floor:
                floor.append(timed([args.floor, str(len(EXTS))], env))
        ours, theirs, floor = ours[1:], theirs[1:], floor[1:]  # the first round warms the caches
        ow, oc = statistics.median(w for w, _ in ours), statistics.median(c for _, c in ours)
        tw, tc = statistics.median(w for w, _ in theirs), statistics.median(c for _, c in theirs)
        print(f"{len(ours)} runs each, medians (ms)")
        print(f"  zv-default set, {len(EXTS)} extensions: wall {ow:.1f}  cpu {oc:.1f}")
        print(f"  xdg-mime default, 1 type:          wall {tw:.1f}  cpu {tc:.1f}")
        if floor:
            fw = statistics.median(w for w, _ in floor)
            fc = statistics.median(c for _, c in floor)
            print(f"  floor, {len(EXTS)} replacements, no lookup: wall {fw:.1f}  cpu {fc:.1f}"
                  f"   (ratio to xdg-mime {fw / tw:.2f})")
        print(f"  wall ratio {ow / tw:.2f}   goal: at most 1.2")
        print(f"  machine load average: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cpus")


if __name__ == "__main__":
    main()
