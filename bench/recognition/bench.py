#!/usr/bin/env python3
"""Recognition benchmark: a catalogue of Debian's game music, queried with
12-second excerpts at seeded random offsets under each condition, plus
excerpts of tracks that are not in the catalogue.

Run through bench/recognition/run, which builds the tools and passes their paths.
"""
import argparse
import math
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
from concurrent.futures import ThreadPoolExecutor

import rooms

SOURCES = [
    "/usr/share/games/wesnoth/1.16/data/core/music",
    "/usr/share/games/singularity/music",
    "/usr/share/scummvm/drascula",
]
NEXUIZ_PK3 = "/usr/share/games/nexuiz/data/music.pk3"
# Music kept out of tuning, for a final check (--music holdout).
HOLDOUT_SOURCES = [
    "/usr/share/hyperrogue/music",
    "/usr/share/planetblupi/music",
]
EXCERPT = 12.0

# name -> (sox effects applied to the excerpt, extra step, true skew)
BASE_CONDITIONS = ["clean", "mp3-64k", "bandpass", "pink-10dB", "pink-0dB", "mix-6dB"]
DJ_CONDITIONS = (
    [f"speed-{s}" for s in ("0.90", "0.95", "0.98", "1.02", "1.05", "1.10")]
    + [f"tempo-sox-{t}" for t in ("0.90", "0.95", "1.05", "1.10")]
    + [f"tempo-rubberband-{t}" for t in ("0.90", "0.95", "1.05", "1.10")]
    + ["pitch-100", "pitch+100", "dj-combination"]
)


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


def duration(path):
    return float(run(["soxi", "-D", path]).stdout)


def rms(path):
    err = subprocess.run(["sox", path, "-n", "stat"], capture_output=True, text=True).stderr
    return float(re.search(r"RMS\s+amplitude:\s+([0-9.eE+-]+)", err).group(1))


def collect_tracks(work, holdout=False):
    seen, tracks = set(), []
    for root in HOLDOUT_SOURCES if holdout else SOURCES:
        for folder, _, files in sorted(os.walk(root, followlinks=True)):
            for name in sorted(files):
                if name.endswith(".ogg"):
                    real = os.path.realpath(os.path.join(folder, name))
                    if real not in seen:  # drascula's language folders link to the same files
                        seen.add(real)
                        tracks.append(real)
    if not holdout and os.path.exists(NEXUIZ_PK3):
        out = os.path.join(work, "nexuiz")
        with zipfile.ZipFile(NEXUIZ_PK3) as pk3:
            for name in sorted(pk3.namelist()):
                if name.endswith(".ogg"):
                    pk3.extract(name, out)
                    tracks.append(os.path.join(out, name))
    return tracks


def pink(seconds, out, seed):
    run(["sox", "-R", "-n", "-r", "44100", "-c", "1", out, "synth", str(seconds), "pinknoise",
         "vol", "0.5"])


def mix(a, b, gain_b, out):
    run(["sox", "-m", "-v", "0.5", a, "-v", str(gain_b / 2), b, out])


def with_level(base, other, db, out):
    """Mixes `other` into `base` at `db` below base's RMS."""
    gain = rms(base) / max(rms(other), 1e-9) / (10 ** (db / 20))
    mix(base, other, gain, out)


def make_excerpt(job):
    cond, track, start, other, other_start, seed, out, tmp = job
    base = out + ".base.wav"
    if rooms.parse(cond):
        # A second before the excerpt: the room's reverberation of it.
        run(["sox", track, "-r", "44100", "-c", "1", base, "trim", f"{max(0.0, start - 1):.3f}",
             f"{EXCERPT * 1.25:.3f}"])
        rooms.make(cond, base, out, EXCERPT, CROWDS, seed)
        os.remove(base)
        return out
    lead = EXCERPT * 1.25  # room for slowing down, cut back to 12 s at the end
    src = ["sox", track, "-r", "44100", "-c", "1", base, "trim", f"{start:.3f}", f"{lead:.3f}"]
    run(src)
    cut = ["trim", "0", str(EXCERPT)]
    if cond in ("clean", "mp3-64k", "pink-10dB", "pink-0dB", "mix-6dB", "bandpass"):
        plain = out + ".plain.wav"
        run(["sox", base, plain] + cut + (["sinc", "300-3400"] if cond == "bandpass" else []))
        if cond in ("clean", "bandpass"):
            os.replace(plain, out)
        elif cond == "mp3-64k":
            run(["sox", plain, "-C", "64", out])
            os.remove(plain)
        elif cond.startswith("pink"):
            noise = out + ".noise.wav"
            pink(EXCERPT, noise, seed)
            with_level(plain, noise, 10 if cond == "pink-10dB" else 0, out)
            os.remove(noise)
            os.remove(plain)
        else:
            o = out + ".other.wav"
            run(["sox", other, "-r", "44100", "-c", "1", o, "trim", f"{other_start:.3f}",
                 str(EXCERPT)])
            with_level(plain, o, 6, out)
            os.remove(o)
            os.remove(plain)
    elif cond.startswith("speed-"):
        run(["sox", base, out, "speed", cond[6:], "rate", "44100"] + cut)
    elif cond.startswith("tempo-sox-"):
        run(["sox", base, out, "tempo", "-m", cond[10:]] + cut)
    elif cond.startswith("tempo-rubberband-"):
        stretched = out + ".rb.wav"
        run(["rubberband", "-q", "-T", cond[17:], base, stretched])
        run(["sox", stretched, out] + cut)
        os.remove(stretched)
    elif cond.startswith("pitch"):
        run(["sox", base, out, "pitch", "-100" if cond == "pitch-100" else "100"] + cut)
    elif cond == "dj-combination":
        fast = out + ".fast.wav"
        run(["sox", base, fast, "speed", "1.04", "rate", "44100"] + cut)
        o, n, m1, m2 = (out + s for s in (".other.wav", ".noise.wav", ".m1.wav", ".m2.wav"))
        run(["sox", other, "-r", "44100", "-c", "1", o, "trim", f"{other_start:.3f}",
             str(EXCERPT)])
        with_level(fast, o, 6, m1)
        pink(EXCERPT, n, seed)
        with_level(m1, n, 10, m2)
        mp3 = out[:-4] + ".mp3"
        run(["sox", m2, "-C", "128", mp3])
        for f in (fast, o, n, m1, m2):
            os.remove(f)
        out = mp3
    os.remove(base)
    return out


CROWDS = []


def true_skew(cond):
    if rooms.parse(cond):
        return rooms.true_skew(cond)
    if cond.startswith("speed-"):
        return float(cond[6:]) - 1
    if cond == "dj-combination":
        return 0.04
    if cond == "pitch-100":
        return 2 ** (-100 / 1200) - 1
    if cond == "pitch+100":
        return 2 ** (100 / 1200) - 1
    return 0.0


def pct(values, p):
    values = sorted(values)
    k = (len(values) - 1) * p
    lo, hi = math.floor(k), math.ceil(k)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--catalogue-tool", required=True)
    ap.add_argument("--query-tool", required=True)
    ap.add_argument("--seed", type=int, default=6)
    ap.add_argument("--dj", action="store_true", help="the speed/tempo/pitch conditions too")
    ap.add_argument("--room", action="store_true",
                    help="recordings through rooms: PA, reverberation, crowd, microphone, codec, "
                    "with the DJ's speed and tempo changes")
    ap.add_argument("--only-room", action="store_true",
                    help="with --room: the room conditions and outside excerpts only")
    ap.add_argument("--new-excerpts", action="store_true",
                    help="with --reuse: make the excerpts again (after a change of conditions)")
    ap.add_argument("--music", choices=("tuning", "holdout"), default="tuning",
                    help="holdout: music kept out of tuning, for a final check")
    ap.add_argument("--hours", type=float, default=6.0, help="catalogue size to pad up to")
    ap.add_argument("--per", type=int, default=40,
                    help="excerpts per condition (the first N of the full run's, the same files; "
                    "outside excerpts scaled alike)")
    ap.add_argument("--keep", help="keep the work folder here")
    ap.add_argument("--verbose", action="store_true", help="print each miss")
    ap.add_argument("--reuse", action="store_true",
                    help="with --keep: reuse its catalogue and excerpts, only query again")
    ap.add_argument("--reindex", action="store_true",
                    help="with --keep: reuse its excerpts, build the catalogue again")
    a = ap.parse_args()
    if a.reindex:
        a.reuse = True

    work = a.keep or tempfile.mkdtemp(prefix="zv-recognition-bench.")
    os.makedirs(work, exist_ok=True)
    rng = random.Random(a.seed)
    tracks = collect_tracks(work, a.music == "holdout")
    rng.shuffle(tracks)
    lengths = {t: duration(t) for t in tracks}
    # 20 outside and 40 queried; a small package set (the holdout's 27
    # tracks) keeps a quarter outside and queries every catalogued track.
    split = min(20, len(tracks) // 4)
    outside, inside = tracks[:split], tracks[split:]
    queried = rng.sample(inside, min(40, len(inside)))
    print(f"tracks: {len(tracks)} ({sum(lengths.values()) / 3600:.2f} h); catalogue "
          f"{len(inside)}, outside {len(outside)}, queried {len(queried)}")

    # Indexing: the real tracks, decoding included.
    catalogue = os.path.join(work, "catalogue.sqlite")
    stats = os.path.join(work, "index.txt")
    reuse = a.reuse and os.path.exists(stats)
    excerpts_kept = reuse and not a.new_excerpts
    if a.reindex:
        reuse = False
    for suffix in ("", "-wal", "-shm"):
        if not reuse and os.path.exists(catalogue + suffix):
            os.remove(catalogue + suffix)
    env = {**os.environ, "ZV_CATALOGUE": catalogue}
    inside_hours = sum(lengths[t] for t in inside) / 3600
    if reuse:
        index_seconds, size_per_hour = map(float, open(stats).read().split())
    else:
        t0 = time.monotonic()
        subprocess.run([a.catalogue_tool, "add"] + inside, env=env, check=True,
                       stdout=subprocess.DEVNULL)
        index_seconds = time.monotonic() - t0
        size_per_hour = os.path.getsize(catalogue) / inside_hours / 1e6
        with open(stats, "w") as f:
            f.write(f"{index_seconds} {size_per_hour}\n")

    # Padding up to the catalogue size wanted: catalogued tracks played
    # backwards (the same sound, none of the same pairs).
    padded = inside_hours
    pad_dir = os.path.join(work, "padding")
    os.makedirs(pad_dir, exist_ok=True)
    pads = []
    for t in inside:
        if padded >= a.hours:
            break
        out = os.path.join(pad_dir, f"reversed-{len(pads)}.flac")
        if not os.path.exists(out):
            run(["sox", t, "-r", "16000", "-c", "1", out, "reverse"])
        pads.append(out)
        padded += lengths[t] / 3600
    if pads and not reuse:
        subprocess.run([a.catalogue_tool, "add"] + pads, env=env, check=True,
                       stdout=subprocess.DEVNULL)

    # Excerpts.
    conditions = [] if a.only_room else BASE_CONDITIONS + (DJ_CONDITIONS if a.dj else [])
    if a.room:
        conditions += rooms.room_conditions()
        CROWDS.extend(rooms.make_crowds(os.path.join(work, "crowds"), 4, 60, a.seed))
    jobs, truth = [], {}
    ex_dir = os.path.join(work, "excerpts")
    os.makedirs(ex_dir, exist_ok=True)
    seed = 1000
    # Room excerpts draw from a generator of their own, so the other
    # conditions' excerpts are the same with --room as without.
    room_rng = random.Random(a.seed * 7919 + 28)
    for cond in conditions:
        for i, t in enumerate(queried):
            r = room_rng if rooms.parse(cond) else rng
            start = r.uniform(0, max(0.0, lengths[t] - EXCERPT * 1.3))
            other = r.choice([x for x in inside if x != t])
            other_start = r.uniform(0, max(0.0, lengths[other] - EXCERPT - 1))
            out = os.path.join(ex_dir, f"{cond}-{i:02d}.wav")
            seed += 1
            if i >= a.per:
                continue
            jobs.append((cond, t, start, other, other_start, seed, out, work))
            truth[(cond, i)] = t
    for i in range(160):
        t = outside[i % len(outside)]
        start = rng.uniform(0, max(0.0, lengths[t] - EXCERPT * 1.3))
        out = os.path.join(ex_dir, f"outside-{i:03d}.wav")
        if i < 4 * a.per:
            jobs.append(("clean", t, start, None, 0, 0, out, work))
    # Outside tracks recorded in rooms: unrelated music must stay unmatched.
    for i, cond in enumerate(["room-small", "club"] * 40 if a.room else []):
        t = outside[i % len(outside)]
        start = room_rng.uniform(1.0, max(1.0, lengths[t] - EXCERPT * 1.3))
        out = os.path.join(ex_dir, f"outside-{cond}-{i:03d}.wav")
        seed += 1
        if i < 2 * a.per:
            jobs.append((cond, t, start, None, 0, seed, out, work))
    if excerpts_kept:
        files = [j[6][:-4] + ".mp3" if j[0] == "dj-combination" else j[6] for j in jobs]
    else:
        with ThreadPoolExecutor(max_workers=2) as pool:
            files = list(pool.map(make_excerpt, jobs))

    # Queries.
    lines = run([a.query_tool, catalogue] + files).stdout.splitlines()
    with open(os.path.join(work, "queries.tsv"), "w") as f:  # every answer, for diagnosis
        for (job, line) in zip(jobs, lines):
            truth_path = job[1] if not os.path.basename(job[6]).startswith("outside-") else "-"
            f.write(f"{line}\t{truth_path}\n")
    rows = [l.split("\t") for l in lines]
    times = [float(r[8]) for r in rows]
    cpu = [float(r[11]) for r in rows]
    by_cond = {c: [0, 0, 0] for c in conditions}  # correct, queried, wrong
    skew_err = {c: [] for c in conditions}
    false_matches = 0
    for idx, row in enumerate(rows):
        name = os.path.basename(row[0])
        if name.startswith("outside-"):
            false_matches += row[1] == "1"
            continue
        cond, i = name.rsplit("-", 1)[0], int(name.rsplit("-", 1)[1].split(".")[0])
        ok = row[1] == "1" and row[2] == truth[(cond, i)]
        if not ok and a.verbose:
            print(f"miss {name}: wanted {truth[(cond, i)]}, got {row[2]} "
                  f"(found {row[1]}, score {row[3]}, runner-up {row[4]})")
        by_cond[cond][0] += ok
        by_cond[cond][1] += 1
        by_cond[cond][2] += row[1] == "1" and not ok
        if ok:
            skew_err[cond].append(abs(float(row[6]) - true_skew(cond)))

    print(f"catalogue: {len(inside)} tracks, {inside_hours:.2f} h of music"
          f" (+{padded - inside_hours:.2f} h padding), {os.path.getsize(catalogue) / 1e6:.1f} MB")
    print(f"catalogue size: {size_per_hour:.2f} MB per hour of audio")
    print(f"indexing: {inside_hours * 3600 / index_seconds:.0f}x realtime, decoding included "
          f"({index_seconds:.1f} s for {inside_hours:.2f} h)")
    print()
    print("| condition | top-1 correct | wrong | max skew error |")
    print("|---|---|---|---|")
    for c in conditions:
        err = f"{max(skew_err[c]):.4f}" if skew_err[c] else "-"
        print(f"| {c} | {by_cond[c][0]}/{by_cond[c][1]} | {by_cond[c][2]} | {err} |")
    outside_count = sum(1 for r in rows if os.path.basename(r[0]).startswith("outside-"))
    print(f"| false matches (outside the catalogue) | {false_matches}/{outside_count} | | |")
    print()
    print(f"query time: median {statistics.median(times):.1f} ms, "
          f"95th percentile {pct(times, 0.95):.1f} ms ({len(times)} queries, "
          f"{padded:.2f} h catalogue)")
    print(f"query CPU time: median {statistics.median(cpu):.1f} ms, "
          f"95th percentile {pct(cpu, 0.95):.1f} ms")
    if not a.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
