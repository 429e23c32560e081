#!/usr/bin/env python3
"""Tests of scripts/check-layers on small fixture trees.

Usage: check_layers_test.py <path of scripts/check-layers>
"""
import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None
layers = None


def load(path):
    loader = importlib.machinery.SourceFileLoader("check_layers", path)
    spec = importlib.util.spec_from_loader("check_layers", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def tree(files):
    """A temporary folder holding `files` (path -> text)."""
    d = tempfile.TemporaryDirectory()
    for path, text in files.items():
        full = os.path.join(d.name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    return d


def inc(*paths):
    return "".join(f'#include "{p}"\n' for p in paths) + "#include <vector>\n"


# A tree that keeps the layers: every folder includes only what is below it.
GOOD = {
    "common/status.h": "",
    "fingerprint/peaks.h": inc("common/status.h"),
    "decode/reader.h": inc("common/status.h"),
    "catalogue/store.cc": inc("catalogue/store.h", "fingerprint/peaks.h", "decode/reader.h"),
    "catalogue/store.h": "",
    "catalogue/open.cc": inc("catalogue/sqlite/file_store.h", "catalogue/postgres/server_store.h"),
    "catalogue/sqlite/file_store.h": inc("catalogue/store.h", "fingerprint/peaks.h"),
    "catalogue/postgres/server_store.h": inc("catalogue/store.h"),
    "catalogue/postgres/server_store_test.cc": inc("catalogue/sqlite/file_store.h"),
    "fingerprint/matcher/search.h": inc("fingerprint/peaks.h", "common/status.h"),
    "platform/audio_hardware.h": inc("common/status.h"),
    "platform/linux/audio/audio_backend.h": inc("platform/audio_hardware.h"),
    "platform/linux/pulse/pulse_backend.cc": inc("platform/linux/audio/audio_backend.h",
                                                  "platform/linux/pulse/pulse_error.h"),
    "platform/linux/pulse/pulse_error.h": "",
    "platform/linux/pulse/pulse_mute_test.cc": inc("tests/capture_linux/audio_server.h"),
    "platform/sim/sim_world.h": inc("platform/audio_hardware.h"),
    "capture/tap_mode.cc": inc("capture/tap_mode.h", "platform/audio_hardware.h"),
    "capture/tap_mode.h": "",
    "tests/support/child_process.h": inc("capture/tap_mode.h", "platform/linux/pulse/pulse_error.h"),
    "bench/x/bench.cc": inc("catalogue/store.h"),
    "build/junk.cc": inc("capture/tap_mode.h"),  # the build folder is not looked at
    "docs/notes.txt": inc("capture/tap_mode.h"),  # only .h and .cc files count
}


class CheckLayersTest(unittest.TestCase):
    def problems(self, extra=None, remove=(), known=frozenset()):
        files = dict(GOOD)
        files.update(extra or {})
        for path in remove:
            del files[path]
        with tree(files) as d:
            return layers.check(d, layers.RULES, set(known))

    def test_a_tree_that_keeps_the_layers_passes(self):
        self.assertEqual(self.problems(), [])

    def test_includes_from_above_or_beside_fail_with_file_and_line(self):
        cases = [
            # (file, text, the problem's beginning)
            ("common/fdio.cc", inc("common/status.h", "platform/audio_hardware.h"),
             "common/fdio.cc:2: platform/audio_hardware.h"),
            ("fingerprint/match.cc", inc("catalogue/store.h"), "fingerprint/match.cc:1: catalogue/store.h"),
            ("fingerprint/read.cc", inc("decode/reader.h"), "fingerprint/read.cc:1: decode/reader.h"),
            # The matcher's room sits above the signal processing.
            ("fingerprint/peaks.cc", inc("fingerprint/matcher/search.h"),
             "fingerprint/peaks.cc:1: fingerprint/matcher/search.h"),
            # The two stores don't see each other (only the server's tests
            # see the file's) nor the factory above them.
            ("catalogue/sqlite/file_store.cc", inc("catalogue/postgres/server_store.h"),
             "catalogue/sqlite/file_store.cc:1: catalogue/postgres/server_store.h"),
            ("catalogue/postgres/server_store.cc", inc("catalogue/sqlite/file_store.h"),
             "catalogue/postgres/server_store.cc:1: catalogue/sqlite/file_store.h"),
            ("catalogue/tool.cc", inc("platform/linux/pulse/pulse_error.h"),
             "catalogue/tool.cc:1: platform/linux/pulse/pulse_error.h"),
            # "platform" is the interfaces only, not the backends below it.
            ("platform/types.h", inc("platform/linux/audio/audio_backend.h"),
             "platform/types.h:1: platform/linux/audio/audio_backend.h"),
            ("capture/props.cc", inc("platform/linux/audio/audio_backend.h"),
             "capture/props.cc:1: platform/linux/audio/audio_backend.h"),
            # Rooms of one layer: the adapter's room does not reach into a server's.
            ("platform/linux/audio/audio_adapter.cc", inc("platform/linux/pulse/pulse_error.h"),
             "platform/linux/audio/audio_adapter.cc:1: platform/linux/pulse/pulse_error.h"),
            ("platform/linux/pipewire/pipewire_backend.cc", inc("platform/linux/pulse/pulse_error.h"),
             "platform/linux/pipewire/pipewire_backend.cc:1: platform/linux/pulse/pulse_error.h"),
            ("platform/sim/sim_audio.cc", inc("platform/linux/audio/audio_backend.h"),
             "platform/sim/sim_audio.cc:1: platform/linux/audio/audio_backend.h"),
            ("capture/lifetime.cc", inc("handlers/passes.h"), "capture/lifetime.cc:1: handlers/passes.h"),
            # Only tests may use the tests' helpers.
            ("platform/linux/pulse/pulse_server.cc", inc("tests/capture_linux/audio_server.h"),
             "platform/linux/pulse/pulse_server.cc:1: tests/capture_linux/audio_server.h"),
            # Paths that would slip past the table.
            ("capture/text.cc", inc("text.h"), "capture/text.cc:1: text.h (not a path"),
            ("capture/frames.cc", inc("../platform/linux/pulse/pulse_error.h"),
             "capture/frames.cc:1: ../platform/linux/pulse/pulse_error.h (not a path"),
            # A folder nobody placed in the layers.
            ("widgets/button.cc", inc("common/status.h"), "widgets/button.cc: no layer rule"),
            ("fingerprint/extra/x.cc", inc("common/status.h"), "fingerprint/extra/x.cc: no layer rule"),
        ]
        for path, text, want in cases:
            with self.subTest(path=path):
                got = self.problems({path: text})
                self.assertEqual(len(got), 1, got)
                self.assertTrue(got[0].startswith(want), got)

    def test_known_exceptions_are_tolerated_until_they_are_gone(self):
        bad = ("fingerprint/decoder.h", "platform/linux/ffmpeg_reader.h")
        extra = {bad[0]: inc(bad[1])}
        self.assertEqual(self.problems(extra, known={bad}), [])
        # Fixed (or the file removed): the exception itself must go.
        for files in ({bad[0]: inc("common/status.h")}, {}):
            with self.subTest(files=files):
                got = self.problems(files, known={bad})
                self.assertEqual(len(got), 1, got)
                self.assertIn("remove it from KNOWN", got[0])

    def test_the_program_exits_1_and_names_the_include(self):
        files = dict(GOOD)
        files["fingerprint/match.cc"] = inc("catalogue/store.h")
        with tree(files) as d:
            r = subprocess.run([sys.executable, SCRIPT, d], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("fingerprint/match.cc:1: catalogue/store.h", r.stdout)


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    layers = load(SCRIPT)
    unittest.main()
