"""Recordings through a room, made from a clean excerpt with sox and ffmpeg,
seeded: the same seed gives the same excerpt.

The chain, in the order sound meets it:
  turntable speed or key-locked tempo (the DJ) -> the PA (bass boost, soft
  clipping) -> the room (a synthesised impulse response) -> the crowd
  (babble) -> the microphone (its band, automatic gain) -> the codec.

Impulse responses are synthesised: the direct sound, a few early
reflections (5-40 ms), and a late tail of Gaussian noise decaying by 60 dB
in RT60 seconds, whose high frequencies die sooner (air and walls absorb
them: the tail is low-passed more and more along its length), at a chosen
direct-to-reverberant ratio. Babble is a pool of crowds made once per run:
each crowd is 10 talkers, pink noise shaped to a voice's band and switched
on and off at syllable rate (3-7 Hz, random), so it masks the spectrum the
way a crowd does, in bursts, not as steady noise.
"""
import math
import os
import random
import struct
import subprocess
import wave

RATE = 16000  # room processing rate: the fingerprint reads up to 4 kHz


def _run(args):
    subprocess.run(args, check=True, capture_output=True)


def _write_wav(path, samples, rate=RATE):
    peak = max(1e-9, max(abs(s) for s in samples))
    scale = 0.7 / peak
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(s * scale * 32767)) for s in samples))


def impulse_response(rt60, drr_db, rng):
    """FIR taps at RATE: direct sound, early reflections, decaying tail with
    a direct-to-reverberant energy ratio of drr_db."""
    n = int(RATE * min(rt60 * 1.1, 2.2))
    tail = [0.0] * n
    decay = 6.91 / (rt60 * RATE)  # amplitude e^-6.91 = -60 dB at rt60
    low = 0.0
    start = int(0.005 * RATE)
    for i in range(start, n):
        # One-pole low-pass whose cut-off falls along the tail.
        a = min(0.95, 0.1 + 0.85 * i / n)
        low = a * low + (1 - a) * rng.gauss(0, 1)
        tail[i] = low * math.exp(-decay * i)
    for _ in range(6):  # early reflections
        k = int(rng.uniform(0.005, 0.04) * RATE)
        tail[k] += rng.choice((-1, 1)) * rng.uniform(0.3, 0.8) * math.exp(-decay * k) * 3
    energy = sum(x * x for x in tail)
    gain = math.sqrt(10 ** (-drr_db / 10) / max(energy, 1e-12))
    taps = [x * gain for x in tail]
    taps[0] = 1.0
    return taps


def make_crowds(folder, count, seconds, seed):
    """`count` babble files of `seconds` at RATE in `folder`; returns their
    paths."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for c in range(count):
        path = os.path.join(folder, f"crowd-{seed}-{c}.wav")
        paths.append(path)
        if os.path.exists(path):
            continue
        rng = random.Random(seed * 1000 + c)
        n = int(seconds * RATE)
        total = [0.0] * n
        for _ in range(10):
            # Pink-ish noise (two one-pole filters) band-limited to a voice.
            centre = rng.uniform(350, 1400)
            a = math.exp(-2 * math.pi * centre * 2 / RATE)
            hp = math.exp(-2 * math.pi * 150 / RATE)
            lp_state = hp_state = prev = 0.0
            gain = rng.uniform(0.5, 1.0)
            t = 0
            while t < n:
                syllable = int(rng.uniform(1 / 7, 1 / 3) * RATE)
                on = rng.random() < 0.7
                level = gain * rng.uniform(0.4, 1.0) if on else 0.0
                for i in range(t, min(n, t + syllable)):
                    x = rng.gauss(0, 1)
                    lp_state = a * lp_state + (1 - a) * x
                    hp_state = hp * (hp_state + lp_state - prev)
                    prev = lp_state
                    ramp = min(1.0, (i - t) / 160, (t + syllable - i) / 160)
                    total[i] += hp_state * level * ramp
                t += syllable
        _write_wav(path, total)
    return paths


def rms(path):
    err = subprocess.run(["sox", path, "-n", "stat"], capture_output=True, text=True).stderr
    for line in err.splitlines():
        if line.startswith("RMS     amplitude"):
            return float(line.split()[-1])
    raise RuntimeError(f"no RMS for {path}")


# name -> room settings. speed/tempo: the DJ's change (1 = none); rt60: a
# range the excerpt's room is drawn from; drr: direct-to-reverberant ratio
# (dB); bass: PA bass boost (dB at 100 Hz); drive: sox overdrive gain (soft
# clipping, 0 = none); snr: crowd level (dB below the music, a range);
# band: microphone band (Hz) or None; agc: automatic gain; codec: None,
# "gsm" (13 kbit/s at 8 kHz), "opus-12k" (8 kHz), "mp3-32k" (8 kHz).
ROOMS = {
    "room-small": dict(rt60=(0.3, 0.5), drr=(4, 8), snr=(15, 15)),
    "hall": dict(rt60=(1.6, 2.0), drr=(-4, 0), snr=(10, 10)),
    "club": dict(rt60=(0.8, 1.5), drr=(-3, 2), bass=8, drive=8, snr=(5, 5)),
    "club-crowd-0dB": dict(rt60=(0.8, 1.5), drr=(-3, 2), bass=8, drive=8, snr=(0, 0)),
    "phone-gsm": dict(rt60=(0.3, 0.8), drr=(0, 6), snr=(10, 10), band=(300, 3400), agc=True,
                      codec="gsm"),
    "phone-mp3-32k": dict(rt60=(0.3, 0.8), drr=(0, 6), snr=(10, 10), band=(300, 3400),
                          agc=True, codec="mp3-32k"),
    "phone-club-opus": dict(rt60=(0.8, 1.5), drr=(-3, 2), bass=8, drive=8, snr=(5, 10),
                            band=(300, 3400), agc=True, codec="opus-12k"),
}
# The DJ's change on top: (room, "speed"|"tempo", factor).
ROOM_CHANGES = [
    ("club", "speed", "0.92"), ("club", "speed", "0.96"), ("club", "speed", "1.04"),
    ("club", "speed", "1.08"), ("club", "tempo", "1.06"),
    ("phone-gsm", "speed", "1.04"), ("room-small", "speed", "0.94"),
]


def room_conditions():
    return list(ROOMS) + [f"{r}-{kind}-{f}" for r, kind, f in ROOM_CHANGES]


def parse(cond):
    """(room settings, kind, factor) of a room condition, None otherwise."""
    if cond in ROOMS:
        return ROOMS[cond], None, 1.0
    for r, kind, f in ROOM_CHANGES:
        if cond == f"{r}-{kind}-{f}":
            return ROOMS[r], kind, float(f)
    return None


def true_skew(cond):
    p = parse(cond)
    return p[2] - 1 if p and p[1] == "speed" else 0.0


def make(cond, base, out, seconds, crowds, seed):
    """Writes `out` (WAV, or the codec's file; returns its path): `base` (a
    longer mono excerpt) through the condition's chain, cut to `seconds`."""
    room, kind, factor = parse(cond)
    rng = random.Random(seed)
    tmp = [out + s for s in (".a.wav", ".b.wav", ".ir.txt", ".c.wav", ".d.wav")]
    a, b, ir, c, d = tmp
    # The DJ, then the PA.
    dj = []
    if kind == "speed":
        dj = ["speed", str(factor)]
    elif kind == "tempo":
        dj = ["tempo", "-m", str(factor)]
    pa = []
    if room.get("bass"):
        pa += ["bass", f"+{room['bass']}", "100"]
    if room.get("drive"):
        pa += ["gain", "-n", "-3", "overdrive", str(room["drive"]), "10"]
    # The room: music at its start keeps its reverberation from before (a
    # second of lead, cut off after).
    lead = 1.0
    rt60 = rng.uniform(*room["rt60"])
    drr = rng.uniform(*room["drr"])
    with open(ir, "w") as f:
        f.write("\n".join(f"{x:.7g}" for x in impulse_response(rt60, drr, rng)))
    _run(["sox", base, "-r", str(RATE), a] + dj + ["rate", str(RATE)] + pa +
         ["gain", "-n", "-24", "fir", ir, "gain", "-n", "-3", "trim", str(lead), str(seconds)])
    # The crowd.
    snr = rng.uniform(*room["snr"])
    crowd = rng.choice(crowds)
    cstart = rng.uniform(0, 60 - seconds - 1)
    _run(["sox", crowd, c, "trim", f"{cstart:.3f}", str(seconds)])
    gain = rms(a) / max(rms(c), 1e-9) / (10 ** (snr / 20))
    _run(["sox", "-m", "-v", "0.5", a, "-v", f"{gain / 2:.6f}", c, b, "gain", "-n", "-3"])
    # The microphone: its band, then automatic gain (a slow compressor that
    # brings the level up to a target).
    mic = []
    if room.get("band"):
        mic += ["sinc", f"{room['band'][0]}-{room['band'][1]}"]
    if room.get("agc"):
        mic += ["compand", "0.3,1", "6:-70,-60,-20", "-5", "-90", "0.2"]
    codec = room.get("codec")
    if not codec:
        _run(["sox", b, out] + mic)
    else:
        _run(["sox", b, "-r", "8000", d] + mic)
        if codec == "gsm":
            coded = out[:-4] + ".gsm"
            _run(["sox", d, coded])
        elif codec == "mp3-32k":
            coded = out[:-4] + ".mp3"
            _run(["sox", d, "-C", "32", coded])
        else:
            coded = out[:-4] + ".opus"
            _run(["ffmpeg", "-v", "error", "-y", "-i", d, "-c:a", "libopus", "-b:a", "12k", coded])
        # Decoded back to WAV: the shipped tool reads WAV without FFmpeg and
        # the coded file's format is not what is measured.
        _run(["ffmpeg", "-v", "error", "-y", "-i", coded, "-ar", "8000", out])
        os.remove(coded)
    for f in tmp:
        if os.path.exists(f):
            os.remove(f)
    return out
