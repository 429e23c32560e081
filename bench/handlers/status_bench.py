#!/usr/bin/env python3
"""Times `zv-default status` for 20 extensions in one run, on the real GIO
backend, in a private freedesktop world (temporary XDG folders, a MIME
database built by update-mime-database, fixture desktop files indexed by
update-desktop-database), the way the parent application starts the tool:
a fresh process per run, stdin closed, no D-Bus session.

Usage: status_bench.py [--tool PATH] [--runs N]
The tool defaults to build/bench/bin/zv-default (an optimised build without
sanitizers). Prints the wall time per run (spawn to exit): min, median, p90,
max, in milliseconds, and the first (cold) run apart; then the tool's own
CPU time (user + system), which the machine's load disturbs less.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

EXTS = ["mp3", "MP3", "flac", "m4a", "wav", "aiff", "aif", "ogg", "opus", "aac",
        "wma", "mka", "m4b", "mp2", "ape", "wv", "mp4", "mkv", "xyz", "ts"]
TYPES = "audio/mpeg;audio/flac;audio/mp4;audio/x-wav;audio/x-aiff;audio/x-vorbis+ogg;"


def find_package():
    dirs = os.environ.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share"
    for d in dirs.split(":"):
        p = os.path.join(d, "mime", "packages", "freedesktop.org.xml")
        if os.path.exists(p):
            return p
    sys.exit("no shared-mime-info package (freedesktop.org.xml) found")


def build_world(root):
    sys_dir = os.path.join(root, "sys")
    os.makedirs(os.path.join(sys_dir, "mime", "packages"))
    apps = os.path.join(sys_dir, "applications")
    os.makedirs(apps)
    for sub in ("home", "data/applications", "config", "etc"):
        os.makedirs(os.path.join(root, sub))
    shutil.copy(find_package(), os.path.join(sys_dir, "mime", "packages"))
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.path.join(root, "home"),
        "XDG_DATA_HOME": os.path.join(root, "data"),
        "XDG_CONFIG_HOME": os.path.join(root, "config"),
        "XDG_CONFIG_DIRS": os.path.join(root, "etc"),
        "XDG_DATA_DIRS": sys_dir,
        "GIO_USE_VFS": "local",
    }
    quiet = dict(env, PKGSYSTEM_ENABLE_FSYNC="0")
    subprocess.run(["update-mime-database", os.path.join(sys_dir, "mime")], env=quiet,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for name in ("org.example.Player", "org.example.Other"):
        with open(os.path.join(apps, name + ".desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName={name}\nExec=true %U\n"
                    f"MimeType={TYPES}\n")
    subprocess.run(["update-desktop-database", apps], env=env, check=True)
    with open(os.path.join(root, "config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\naudio/mpeg=org.example.Player.desktop\n"
                "audio/flac=org.example.Other.desktop\n")
    return env


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.path.join(here, "..", "..", "build", "bench", "bin",
                                                   "zv-default"))
    ap.add_argument("--runs", type=int, default=50)
    args = ap.parse_args()
    if not os.access(args.tool, os.X_OK):
        sys.exit(f"no tool at {args.tool}: build it first (see bench/README.md)")

    with tempfile.TemporaryDirectory(prefix="zv-default-bench.") as root:
        env = build_world(root)
        cmd = [args.tool, "status", "org.example.Player"] + EXTS
        times, cpu = [], []
        for _ in range(args.runs + 1):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            done = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True)
            times.append((time.perf_counter() - start) * 1000.0)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu.append((after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1000)
            if done.returncode != 0 or done.stderr or len(done.stdout.splitlines()) != len(EXTS):
                sys.exit(f"unexpected run: status {done.returncode}, stderr {done.stderr!r}")
        cold, warm = times[0], sorted(times[1:])
        p90 = warm[int(0.9 * (len(warm) - 1))]
        print(f"zv-default status, {len(EXTS)} extensions, {len(warm)} runs (wall ms, spawn to exit)")
        print(f"  cold {cold:.1f}  min {warm[0]:.1f}  median {statistics.median(warm):.1f}  "
              f"p90 {p90:.1f}  max {warm[-1]:.1f}   goal: under 30")
        cpu_warm = sorted(cpu[1:])
        print(f"  cpu (user+sys of the tool): min {cpu_warm[0]:.1f}  "
              f"median {statistics.median(cpu_warm):.1f}  max {cpu_warm[-1]:.1f}")
        print(f"  machine load average: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cpus")


if __name__ == "__main__":
    main()
