#!/usr/bin/env python3
"""How faithfully a recording holds what a player played.

Usage: fidelity.py PLAYED RECORDING [NAME [SECONDS [WINDOW]]]

Both files are raw interleaved stereo float32. The recording is followed
frame by frame at one offset into PLAYED while its frames equal those
there; a frame that does not is looked up in PLAYED (a stretch of three
equal frames, so silence or a repeated sample does not mislead it) and the
recording goes on at the place found. Between two frames found, the
played frames skipped and the recorded frames in between tell what
happened there:
  lost             played frames missing from the recording outright
  as zeros         played frames the recording holds as silence (a capture
                   that gives zeros for cycles it missed)
  player silence   silence added where the player starved: the output
                   played nothing and the player went on later (the
                   player's own underruns, not the recorder's doing)
  repeated         frames the recording holds again after later ones
  never played     sound found nowhere in PLAYED
Prints one line: the share of the played frames between the first and the
last one found that the recording holds bit for bit, then those counts,
then the played frames it holds bit for bit counted absolutely (so that a
recorder that drops a cycle is not rewarded over one that keeps the clock
and gives zeros) and the frames it delivered, with SECONDS (how long the
recorder ran) also as a share of the 48 kHz clock. With WINDOW (another
recording of the same run), the absolute count is also given over the
played frames that WINDOW spans, so recorders that ran for different
times are compared over the same stretch of the track.
Exits 1 when nothing of PLAYED is found.
"""
import sys

FRAME = 8
CONFIRM = 3


def analyse(played, rec, window=None):
    n_played = len(played) // FRAME
    where = {}
    for i in range(n_played - 1, -1, -1):  # the first place of each frame wins
        f = played[FRAME * i:FRAME * i + FRAME]
        if f != bytes(FRAME):
            where[f] = i
    zero = bytes(FRAME)
    n = len(rec) // FRAME
    r = dict(exact=0, lost=0, zeroed=0, player_silence=0, repeated=0, unplayed=0, in_window=0)
    first = last = None
    prev = None  # (j, i) of the last frame found
    offset = None
    zeros = unplayed = 0  # since the last frame found

    def at(i):
        return played[FRAME * i:FRAME * i + FRAME] if 0 <= i < n_played else None

    for j in range(n):
        f = rec[FRAME * j:FRAME * j + FRAME]
        i = None
        if offset is not None and f != zero and at(j + offset) == f:
            i = j + offset
        elif f == zero:
            zeros += 1
            continue
        else:
            k = where.get(f)
            if k is not None and all(
                    rec[FRAME * (j + d):FRAME * (j + d + 1)] == at(k + d)
                    for d in range(1, CONFIRM) if j + d < n):
                i = k
            else:
                unplayed += 1
                continue
        if prev is not None and (zeros or unplayed or i != prev[1] + 1):
            gap_j = j - prev[0] - 1
            gap_i = i - prev[1] - 1
            if i <= prev[1]:
                r["repeated"] += prev[1] - i + 1
            else:
                r["lost"] += max(gap_i - gap_j, 0)
                r["zeroed"] += min(gap_i, zeros)
                r["player_silence"] += min(max(gap_j - gap_i, 0), zeros)
        r["unplayed"] += unplayed
        zeros = unplayed = 0
        r["exact"] += 1
        if window is not None and window[0] <= i <= window[1]:
            r["in_window"] += 1
        first = i if first is None else min(first, i)
        last = i if last is None else max(last, i)
        prev = (j, i)
        offset = i - j
    r["unplayed"] += unplayed
    r["span"] = last - first + 1 if first is not None else 0
    r["first"], r["last"] = first, last
    return r


def main():
    if len(sys.argv) not in (3, 4, 5, 6):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    played = open(sys.argv[1], "rb").read()
    rec = open(sys.argv[2], "rb").read()
    name = sys.argv[3] if len(sys.argv) >= 4 else sys.argv[2]
    secs = float(sys.argv[4]) if len(sys.argv) >= 5 and sys.argv[4] else None
    window = None
    if len(sys.argv) == 6:
        w = analyse(played, open(sys.argv[5], "rb").read())
        if w["span"]:
            window = (w["first"], w["last"])
    r = analyse(played, rec, window)
    share = 100.0 * r["exact"] / r["span"] if r["span"] else 0.0
    delivered = len(rec) // FRAME
    clock = f" ({delivered / (48000 * secs):.4f} of the clock)" if secs else ""
    print(f"{name:10s} {share:8.3f} % of {r['span']} played frames bit for bit; "
          f"lost {r['lost']}, as zeros {r['zeroed']}, player silence {r['player_silence']}, "
          f"repeated {r['repeated']}, never played {r['unplayed']}; "
          f"exact {r['exact']} frames ({r['exact'] / 48000:.2f} s), "
          f"delivered {delivered}{clock}"
          + (f"; exact within the window {r['in_window']}" if window else ""))
    return 0 if r["span"] else 1


if __name__ == "__main__":
    sys.exit(main())
