#!/usr/bin/env python3
"""Peak resident memory of `zv-catalog add`: one long file (a DJ mix) and
many files in one add, on real music (Debian's game-music packages).

Usage: memory_bench.py [--tool PATH] [--hours H] [--files N] [--clip S] [--work DIR]
The tool defaults to build/bench/bin/zv-catalog (an optimised build without
sanitizers). In a work folder (kept when --work is given, reused when the
files are already there) it makes, with sox:
  - mix.flac: tracks played one after another up to H hours (default 3),
    44.1 kHz stereo, the way a DJ mix is stored;
  - clips/: N files (default 1000) of S seconds (default 20) cut at
    different places of the tracks, 44.1 kHz stereo FLAC, all different.
Then runs `zv-catalog add` on each into a fresh catalogue and prints the
process's peak resident size (all worker threads; GNU time's report),
its wall and CPU time, and the audio indexed per second.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

TIME = "/usr/bin/time"  # GNU time (Debian package "time")

SOURCES = [
    "/usr/share/games/wesnoth/1.16/data/core/music",
    "/usr/share/games/singularity/music",
]


def tracks():
    found = []
    for d in SOURCES:
        found += glob.glob(os.path.join(d, "**", "*.ogg"), recursive=True)
    found = sorted(set(os.path.realpath(t) for t in found))
    if not found:
        sys.exit("no music found: apt-get install wesnoth-1.16-music singularity-music")
    return found


def duration(path):
    out = subprocess.run(["soxi", "-D", path], capture_output=True, text=True, check=True)
    return float(out.stdout)


def make_mix(out, hours, music):
    """Tracks after one another, as one 44.1 kHz stereo FLAC of `hours`."""
    raw = ["-t", "raw", "-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer"]
    enc = subprocess.Popen(["sox"] + raw + ["-", out], stdin=subprocess.PIPE)
    total, i = 0.0, 0
    while total < hours * 3600:
        t = music[i % len(music)]
        i += 1
        dec = subprocess.run(["sox", t] + raw + ["-", "rate", "44100", "channels", "2"],
                             capture_output=True, check=True)
        enc.stdin.write(dec.stdout)
        total += len(dec.stdout) / (44100 * 2 * 2)
    enc.stdin.close()
    if enc.wait() != 0:
        sys.exit("sox failed to write " + out)
    return total


def make_clips(folder, count, seconds, music):
    os.makedirs(folder, exist_ok=True)
    lengths = {t: duration(t) for t in music}
    made = []
    for n in range(count):
        t = music[n % len(music)]
        # Each pass over the tracks cuts a little later, so every clip differs.
        rounds = n // len(music)
        span = max(0.0, lengths[t] - seconds)
        start = (rounds * 7.3) % span if span > 0 else 0.0
        out = os.path.join(folder, f"clip-{n:05d}.flac")
        if not os.path.exists(out):
            subprocess.run(["sox", "-V1", t, "-r", "44100", "-c", "2", out, "trim", f"{start:.3f}",
                            str(seconds), "gain", f"-{(n % 5) * 0.1:.1f}"], check=True)
        made.append(out)
    return made


def add(tool, catalogue, paths):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(catalogue + suffix):
            os.remove(catalogue + suffix)
    env = dict(os.environ, ZV_CATALOGUE=catalogue)
    # The kernel counts a child's peak from before its exec: a child forked
    # from this (large) interpreter would report the interpreter's size. GNU
    # time is small and reports the tool's own peak.
    with tempfile.NamedTemporaryFile("r") as report:
        t0 = time.monotonic()
        done = subprocess.run([TIME, "-o", report.name, "-f", "%M %U %S", tool, "add"] + paths,
                              env=env, stdout=subprocess.DEVNULL)
        wall = time.monotonic() - t0
        if done.returncode != 0:
            sys.exit(f"zv-catalog add failed with status {done.returncode}")
        peak_kb, user, system = report.read().split()[-3:]
    return int(peak_kb) / 1024, wall, float(user) + float(system)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default="build/bench/bin/zv-catalog")
    ap.add_argument("--hours", type=float, default=3.0)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--clip", type=float, default=20.0)
    ap.add_argument("--work", help="keep the generated files here (and reuse them)")
    a = ap.parse_args()
    if not os.access(TIME, os.X_OK):
        sys.exit(f"no GNU time at {TIME}: apt-get install time")
    work = a.work or tempfile.mkdtemp(prefix="zv-catalogue-memory.")
    os.makedirs(work, exist_ok=True)
    music = tracks()
    try:
        mix = os.path.join(work, f"mix-{a.hours:g}h.flac")
        if not os.path.exists(mix):
            make_mix(mix + ".part.flac", a.hours, music)
            os.rename(mix + ".part.flac", mix)
        mix_seconds = duration(mix)
        clips = make_clips(os.path.join(work, "clips"), a.files, a.clip, music)
        catalogue = os.path.join(work, "catalogue.sqlite")

        print("| add | audio | peak RSS | wall | CPU | indexed per wall second |")
        print("|---|---|---|---|---|---|")
        rss, wall, cpu = add(a.tool, catalogue, [mix])
        print(f"| one file of {mix_seconds / 3600:.2f} h | {mix_seconds / 3600:.2f} h | "
              f"{rss:.0f} MB | {wall:.1f} s | {cpu:.1f} s | {mix_seconds / wall:.0f}x |")
        rss, wall, cpu = add(a.tool, catalogue, clips)
        hours = len(clips) * a.clip / 3600
        print(f"| {len(clips)} files of {a.clip:g} s | {hours:.2f} h | {rss:.0f} MB | "
              f"{wall:.1f} s | {cpu:.1f} s | {hours * 3600 / wall:.0f}x |")
    finally:
        if not a.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
