#!/usr/bin/env python3
"""zv-shazam as the parent runs it (a fresh process per excerpt, start to
exit, decoding of the 12-second WAV included) beside the matcher's own
query CPU time on the same excerpts, in one run.

Usage: process_bench.py --shazam PATH --query-tool PATH --catalogue FILE
                        [--rounds N] EXCERPT.wav...
The catalogue and the excerpts are the recognition benchmark's (bench/
recognition/run --keep DIR: DIR/catalogue.sqlite, DIR/excerpts/clean-*.wav).
Each round runs, per excerpt, zv-shazam (wall: spawn to exit; CPU: user +
system of the process, all threads) and right after it the query tool on the
same excerpt (its per-query CPU: signature and search, decoding not counted,
behind a first query that pays the runner's one-time costs), so that each
pair sees the same machine speed; then zv-shazam once on a missing file
(start-up and exit alone). Prints the medians (with the wall time from the
result line to the exit, where an unwoken wait shows), the median of the
pairs' CPU / query CPU (goal: at most 2) and wall - CPU (goal: at most 20 ms
on an idle machine).
"""
import argparse
import os
import statistics
import subprocess
import sys
import time


def run_ffmpeg(path):
    """CPU of ffmpeg decoding `path` to 16 kHz mono (a reference for what
    reading the excerpt alone costs a general decoder), and its peak RSS."""
    proc = subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-ac", "1", "-ar",
                             "16000", "-f", "s16le", "-"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(proc.pid, 0)
    return (usage.ru_utime + usage.ru_stime) * 1000.0, usage.ru_maxrss / 1024.0


def run_shazam(tool, path, env):
    t0 = time.perf_counter()
    proc = subprocess.Popen([tool, path], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.readline()
    line_at = time.perf_counter()
    out += proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    end = time.perf_counter()
    wall = (end - t0) * 1000.0
    return (wall, (usage.ru_utime + usage.ru_stime) * 1000.0, status, out, (end - line_at) * 1000.0,
            usage.ru_maxrss / 1024.0, usage.ru_minflt)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shazam", required=True)
    ap.add_argument("--query-tool", required=True)
    ap.add_argument("--catalogue", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--ffmpeg", action="store_true",
                    help="also time ffmpeg decoding each excerpt to 16 kHz mono, in the same round")
    ap.add_argument("excerpts", nargs="+")
    a = ap.parse_args()
    env = dict(os.environ, ZV_CATALOGUE=a.catalogue)

    walls, cpus, queries, ratios, starts, tails, found = [], [], [], [], [], [], 0
    peaks, faults, decodes, decode_peaks = [], [], [], []
    for r in range(a.rounds + 1):
        for i, x in enumerate(a.excerpts):
            wall, cpu, status, out, tail, peak, minflt = run_shazam(a.shazam, x, env)
            if status != 0:
                sys.exit(f"zv-shazam {x}: status {status}: {out!r}")
            # The same excerpt through the query runner right after, behind a
            # first query that pays what the runner does once (the cache of
            # small runs, the FFT plan): the pair sees the same machine speed.
            warm = a.excerpts[(i + 1) % len(a.excerpts)]
            lines = subprocess.run([a.query_tool, a.catalogue, warm, x], capture_output=True,
                                   text=True, check=True).stdout.splitlines()
            query = float(lines[-1].split("\t")[11])
            decode, decode_peak = run_ffmpeg(x) if a.ffmpeg else (0.0, 0.0)
            if r == 0:
                continue  # warms the page cache
            walls.append(wall)
            cpus.append(cpu)
            tails.append(tail)
            queries.append(query)
            ratios.append(cpu / query)
            peaks.append(peak)
            faults.append(minflt)
            decodes.append(decode)
            decode_peaks.append(decode_peak)
            found += b'"match":true' in out
        _, start_cpu, _, _, _, _, _ = run_shazam(a.shazam, "/nonexistent/excerpt.wav", env)
        if r > 0:
            starts.append(start_cpu)

    w, c, q = statistics.median(walls), statistics.median(cpus), statistics.median(queries)
    print(f"{len(walls)} zv-shazam runs on {len(a.excerpts)} excerpts, {a.rounds} rounds; "
          f"matched {found}/{len(walls)}")
    print(f"  zv-shazam wall (spawn to exit): median {w:.1f} ms")
    print(f"  zv-shazam CPU (user + sys):     median {c:.1f} ms")
    print(f"  matcher query CPU:              median {q:.1f} ms")
    print(f"  zv-shazam peak memory (max RSS): median {statistics.median(peaks):.1f} MB, "
          f"max {max(peaks):.1f} MB; minor page faults: median {statistics.median(faults):.0f}")
    if a.ffmpeg:
        d = statistics.median(decodes)
        print(f"  ffmpeg decode to 16 kHz mono:   median {d:.1f} ms CPU, peak "
              f"{statistics.median(decode_peaks):.1f} MB; zv-shazam CPU / decode CPU {c / d:.2f}")
    print(f"  zv-shazam result line to exit:  median {statistics.median(tails):.1f} ms wall")
    print(f"  zv-shazam on a missing file:    median {statistics.median(starts):.1f} ms CPU")
    print(f"  CPU / query CPU of the same excerpt: median {statistics.median(ratios):.2f} "
          f"(goal: at most 2); of the medians {c / q:.2f}")
    print(f"  wall - CPU {w - c:.1f} ms (goal: at most 20)")
    print(f"  machine load average: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cpus")


if __name__ == "__main__":
    sys.exit(main())
