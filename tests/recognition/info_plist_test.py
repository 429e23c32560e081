#!/usr/bin/env python3
"""Checks the property list embedded in a built zv-shazam executable.

Usage: info_plist_test.py EXECUTABLE SECTION BUNDLE_ID

Extracts SECTION with objcopy, checks readelf lists it, and parses it as an
XML property list 1.0 whose dictionary holds exactly CFBundleIdentifier
(BUNDLE_ID) and CFBundleName ("zv-shazam").
"""
import plistlib
import subprocess
import sys
import tempfile
import os


def main():
    exe, section, bundle_id = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as tmp:
        dumped = os.path.join(tmp, "info.plist")
        subprocess.run(["objcopy", "--dump-section", f"{section}={dumped}", exe,
                        os.path.join(tmp, "copy")], check=True)
        data = open(dumped, "rb").read()
    listing = subprocess.run(["readelf", "-x", section, exe], check=True,
                             capture_output=True, text=True).stdout
    failures = []
    if f"Hex dump of section '{section}'" not in listing:
        failures.append(f"readelf does not show {section}")
    if not data.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n'):
        failures.append(f"not an XML document: {data[:60]!r}")
    if b'<plist version="1.0">' not in data:
        failures.append("not a property list of version 1.0")
    if b"\0" in data:
        failures.append("the section holds a NUL byte")
    try:
        plist = plistlib.loads(data, fmt=plistlib.FMT_XML)
    except Exception as error:  # noqa: BLE001 - any parse failure fails the test
        failures.append(f"does not parse: {error}")
        plist = None
    expected = {"CFBundleIdentifier": bundle_id, "CFBundleName": "zv-shazam"}
    if plist is not None and plist != expected:
        failures.append(f"holds {plist!r}, want {expected!r}")
    for failure in failures:
        print(f"{exe}: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
