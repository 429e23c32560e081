#!/bin/sh
# Lints one manual page, failing on any message: mandoc's lint mode (style
# messages included) and groff's warnings through man, as Debian's tools
# check a package's pages.
set -u
page="$1"
status=0
out=$(mandoc -T lint "$page" 2>&1) || status=1
[ -z "$out" ] || { printf '%s\n' "$out"; status=1; }
out=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
  status=1
[ -z "$out" ] || { printf 'man --warnings: %s\n' "$out"; status=1; }
exit "$status"
