#!/usr/bin/env python3
"""A cold zv-shazam beside ffmpeg's decode of the same file, and where the
cold process spends its time.

Usage: cold_bench.py --shazam PATH --catalogue FILE [--rounds N]
                     [--profile-rounds N] [--compare PATH] EXCERPT.wav...

Timing: each round runs, per excerpt, zv-shazam as the parent does (a fresh
process; CPU: user + system of all its threads, from wait4; peak memory; minor
page faults) and right after it ffmpeg decoding the same file to 16 kHz mono,
`ffmpeg -i F -ac 1 -ar 16000 -f f32le -y /dev/null`, so that each pair sees
the same machine speed. A first round warms the page cache and is not counted.
Prints the medians, zv-shazam CPU / ffmpeg CPU (of the medians and the median
of the pairs' ratios), the goal's ratio, zv-shazam CPU / (ffmpeg CPU + 35 ms),
of all runs and of each excerpt set alone (the clean excerpts end after the
narrow search, the club ones search wide and take about twice the CPU: the
median of all runs falls between the two sets, so it moves with the
slowest clean run and the quickest club one), and the absolute figures. --compare PATH times another
zv-shazam (another build) in the same rounds, right after the first, and
checks that it prints the same lines.

Profile: `perf record -e cpu-clock -g` over PROFILE-ROUNDS more rounds of
zv-shazam alone, and the share of zv-shazam's samples (all its threads, start
to exit) whose call chain is in a page fault (asm_exc_page_fault), in memset,
memmove or memcpy (any frame whose symbol is one of theirs: glibc's
__memset_*, __memmove_*, ..., the kernel's), and in either; then the symbols
with the most samples (self). Needs perf; without it, the profile is left out.
"""
import argparse
import collections
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

FAULT = re.compile(r"^(asm_)?exc_page_fault$")
MEM = re.compile(r"(^|_)mem(set|move|cpy)")


# The goal: zv-shazam's CPU at most 0.25 x (ffmpeg's decode + GOAL_MS).
GOAL_MS = 35.0


def excerpt_set(path):
    """The set an excerpt belongs to: its file name up to the last '-'
    (clean, club)."""
    return os.path.basename(path).rsplit("-", 1)[0]


def rusage_run(args, env=None, stdout=subprocess.DEVNULL):
    proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                            stderr=subprocess.DEVNULL)
    out = proc.stdout.read() if stdout == subprocess.PIPE else b""
    _, status, usage = os.wait4(proc.pid, 0)
    return (usage.ru_utime + usage.ru_stime) * 1000.0, usage.ru_maxrss / 1024.0, \
        usage.ru_minflt, status, out


def ffmpeg(path):
    return ["ffmpeg", "-i", path, "-ac", "1", "-ar", "16000", "-f", "f32le", "-y", "/dev/null"]


def profile(shazam, excerpts, rounds, env):
    """Shares of zv-shazam's samples in page faults, mem* and either, and
    its top symbols, over `rounds` rounds of the excerpts."""
    work = tempfile.mkdtemp(prefix="zv-cold-profile.")
    try:
        data = os.path.join(work, "perf.data")
        script = os.path.join(work, "queries.sh")
        with open(script, "w") as f:
            f.write("for i in $(seq %d); do\n" % rounds)
            for x in excerpts:
                f.write("  '%s' '%s' >/dev/null\n" % (shazam, x))
            f.write("done\n")
        subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "10000", "-g", "-o", data,
                        "--", "sh", script], env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        text = subprocess.run(["perf", "script", "-i", data, "-F", "comm,ip,sym"],
                              capture_output=True, text=True, check=True).stdout
    finally:
        shutil.rmtree(work, ignore_errors=True)
    comm = os.path.basename(shazam)[:15]
    total = faults = mems = either = 0
    top = collections.Counter()
    for sample in text.split("\n\n"):
        lines = sample.strip().splitlines()
        if not lines or lines[0].strip() != comm:
            continue
        # A frame: "ADDRESS SYMBOL".
        syms = [(l.split(None, 1) + ["?"])[1] for l in lines[1:]]
        total += 1
        fault = any(FAULT.match(s) for s in syms)
        mem = any(MEM.search(s) for s in syms)
        faults += fault
        mems += mem
        either += fault or mem
        top[syms[0] if syms else "?"] += 1
    return total, faults, mems, either, top


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shazam", required=True)
    ap.add_argument("--catalogue", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--profile-rounds", type=int, default=3)
    ap.add_argument("--compare", help="another zv-shazam, timed in the same rounds")
    ap.add_argument("excerpts", nargs="+")
    a = ap.parse_args()
    env = dict(os.environ, ZV_CATALOGUE=a.catalogue)

    cpus, peaks, faults, decodes, ratios, found = [], [], [], [], [], 0
    sets = collections.defaultdict(lambda: ([], []))  # excerpt set: CPUs, decodes
    other_cpus, other_faults, other_peaks = [], [], []
    other_sets = collections.defaultdict(list)
    for r in range(a.rounds + 1):
        for x in a.excerpts:
            cpu, peak, minflt, status, out = rusage_run([a.shazam, x], env, subprocess.PIPE)
            if status != 0:
                sys.exit(f"zv-shazam {x}: status {status}: {out!r}")
            if a.compare:
                ocpu, opeak, ominflt, status, oout = rusage_run([a.compare, x], env,
                                                                subprocess.PIPE)
                if oout != out:
                    sys.exit(f"{x}: the builds answer differently: {out!r} and {oout!r}")
                if r > 0:
                    other_sets[excerpt_set(x)].append(ocpu)
                    other_cpus.append(ocpu)
                    other_faults.append(ominflt)
                    other_peaks.append(opeak)
            decode, _, _, status, _ = rusage_run(ffmpeg(x))
            if status != 0:
                sys.exit(f"ffmpeg {x}: status {status}")
            if r == 0:
                continue  # warms the page cache
            cpus.append(cpu)
            sets[excerpt_set(x)][0].append(cpu)
            sets[excerpt_set(x)][1].append(decode)
            peaks.append(peak)
            faults.append(minflt)
            decodes.append(decode)
            ratios.append(cpu / decode)
            found += b'"match":true' in out
    c, d = statistics.median(cpus), statistics.median(decodes)
    print(f"{len(cpus)} cold zv-shazam runs on {len(a.excerpts)} excerpts, {a.rounds} rounds, "
          f"each beside ffmpeg's decode of the same file; matched {found}/{len(cpus)}")
    print(f"  zv-shazam CPU (user + sys):  median {c:.1f} ms (min {min(cpus):.1f}, "
          f"max {max(cpus):.1f})")
    print(f"  ffmpeg decode to 16 kHz mono: median {d:.1f} ms CPU")
    print(f"  zv-shazam / ffmpeg decode:   {c / d:.3f} of the medians, "
          f"{statistics.median(ratios):.3f} median of the pairs")
    print(f"  goal: zv-shazam / (ffmpeg decode + {GOAL_MS:.0f} ms) = {c / (d + GOAL_MS):.3f} "
          f"of the medians (at most 0.25)")
    for name, (set_cpus, set_decodes) in sorted(sets.items()):
        sc, sd = statistics.median(set_cpus), statistics.median(set_decodes)
        print(f"    {name} excerpts: zv-shazam {sc:.1f} ms, ffmpeg {sd:.1f} ms, "
              f"{sc / (sd + GOAL_MS):.3f}")
    print(f"  zv-shazam minor page faults: median {statistics.median(faults):.0f}; peak memory "
          f"(max RSS) median {statistics.median(peaks):.1f} MB, max {max(peaks):.1f} MB")
    if a.compare:
        o = statistics.median(other_cpus)
        print(f"  compared build {a.compare}: CPU median {o:.1f} ms, {o / d:.3f} of the decode; "
              f"minor page faults median {statistics.median(other_faults):.0f}; peak memory "
              f"median {statistics.median(other_peaks):.1f} MB; the same answers")
        print("    its goal ratio: " + ", ".join(
            f"{name} {statistics.median(set_cpus):.1f} ms, "
            f"{statistics.median(set_cpus) / (statistics.median(sets[name][1]) + GOAL_MS):.3f}"
            for name, set_cpus in sorted(other_sets.items())) +
            f"; all {o / (d + GOAL_MS):.3f}")
    print(f"  machine load average: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cpus")
    if a.profile_rounds <= 0 or not shutil.which("perf"):
        return 0
    total, nfault, nmem, neither, top = profile(a.shazam, a.excerpts, a.profile_rounds, env)
    if total == 0:
        sys.exit("perf recorded no zv-shazam samples")
    share = lambda n: 100.0 * n / total
    print(f"profile: {total} samples of zv-shazam ({a.profile_rounds} rounds, "
          f"perf record -e cpu-clock -g)")
    print(f"  page faults {share(nfault):.1f} %, memset/memmove/memcpy {share(nmem):.1f} %, "
          f"either {share(neither):.1f} %")
    print("  most samples (self): " +
          ", ".join(f"{s} {share(n):.1f} %" for s, n in top.most_common(8)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
