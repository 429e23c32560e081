#!/usr/bin/env bash
# The Debian package, checked without touching the system: builds it with
# scripts/package (dpkg-buildpackage, the release build, tests off), then
#   - lintian --pedantic on the package and the .changes: no error and no
#     warning (the pedantic and informational tags are shown);
#   - its name, version and control fields, and the file name made from them;
#   - its content: exactly the four tools, their manual pages, the docs (the
#     larger ones compressed), the copyright, the Debian changelog and
#     lintian's overrides; the same tools, pages and docs that cmake
#     --install puts under DESTDIR and --prefix; and the debug symbols
#     package with one file per tool;
#   - its Depends field: every library the binaries link directly or load
#     at run time, looked up by dpkg -S on this machine, is named there;
#   - unpacked into a scratch folder (dpkg-deb -x): each tool's usage path,
#     byte for byte, the manual pages rendered by man with the usage texts
#     the tools print, and zv-shazam's embedded property list after strip.
# Usage: package_test.sh SOURCE_DIR
set -euo pipefail
SRC="$1"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
TOOLS=(zv-tap zv-shazam zv-default zv-catalog)
failures=0
bad() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

DEB="$(ZV_PACKAGE_DIR="$WORK/out" "$SRC/scripts/package")"
echo "package: $DEB"
[ "$(ls "$WORK/out")" != "" ] && [ "$(dirname "$DEB")" = "$WORK/out" ] ||
  bad "scripts/package printed '$DEB', not a package in $WORK/out"
# The package's CMake build tree (scripts/package keeps it).
BUILD="$(echo "$SRC"/build/debian/zv-tools-*/build/deb)"
[ -f "$BUILD/CMakeCache.txt" ] || bad "no build tree at $BUILD"

# lintian, pedantic: errors and warnings fail, the rest is shown.
changes="$(echo "$WORK"/out/zv-tools_*.changes)"
lintian --pedantic --info --fail-on error,warning "$DEB" "$changes" >"$WORK/lintian.txt" 2>&1 ||
  bad "lintian: errors or warnings (status $?)"
cat "$WORK/lintian.txt"
if grep -q '^[EW]: ' "$WORK/lintian.txt"; then bad "lintian reports errors or warnings (above)"; fi

# Control fields and file name.
field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Package)" = zv-tools ] || bad "Package is '$(field Package)'"
version="$(field Version)"
[ "$version" = "$(cd "$SRC" && dpkg-parsechangelog -S Version)" ] ||
  bad "Version $version is not debian/changelog's"
[[ "$version" == *-* ]] || bad "Version $version has no Debian revision"
arch="$(dpkg --print-architecture)"
[ "$(field Architecture)" = "$arch" ] || bad "Architecture is '$(field Architecture)'"
[ "$(basename "$DEB")" = "zv-tools_${version}_${arch}.deb" ] || bad "file name $(basename "$DEB")"
[ -n "$(field Maintainer)" ] || bad "no Maintainer"

# Content: the regular files, exactly. The install rules put the tools,
# the pages and the docs; the package compresses the docs over 4 KiB, as
# Debian does, and adds the copyright, the Debian changelog and lintian's
# overrides (debian/zv-tools.lintian-overrides says why each is there).
installs="$WORK/installs" expected="$WORK/expected" actual="$WORK/actual"
doc=./usr/share/doc/zv-tools
{
  for t in "${TOOLS[@]}"; do
    echo "./usr/bin/$t"
    echo "./usr/share/man/man1/$t.1.gz"
  done
  echo "$doc/README.md"
  for d in "$SRC"/docs/*.md; do echo "$doc/docs/$(basename "$d")"; done
} | sort >"$installs"
{
  while read -r f; do
    case "$f" in
      "$doc"/*) [ "$(stat -c %s "$SRC/${f#"$doc"/}")" -gt 4096 ] && f="$f.gz" ;;
    esac
    echo "$f"
  done <"$installs"
  echo "$doc/copyright"
  echo "$doc/changelog.Debian.gz"
  echo "./usr/share/lintian/overrides/zv-tools"
} | sort >"$expected"
dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ {print $6}' | sort >"$actual"
diff -u "$expected" "$actual" || bad "the package's files differ from the expected list (above)"
dpkg-deb -c "$DEB" | awk '{print $2}' | grep -qv '^root/root$' && bad "files not owned by root"
cmp -s "$SRC/debian/copyright" <(dpkg-deb --fsys-tarfile "$DEB" | tar -xOf - "$doc/copyright") ||
  bad "the package's copyright file is not debian/copyright"

# The same files from the install rules, with another prefix, under DESTDIR.
DESTDIR="$WORK/destdir" cmake --install "$BUILD" --prefix /opt/zv >/dev/null
(cd "$WORK/destdir" && find . -type f | sed 's|^\./opt/zv/|./usr/|' | sort) >"$WORK/installed"
diff -u "$installs" "$WORK/installed" ||
  bad "cmake --install --prefix /opt/zv with DESTDIR installed other files (above)"

ROOT="$WORK/root"
dpkg-deb -x "$DEB" "$ROOT"
BIN="$ROOT/usr/bin"

# The debug symbols: a package of its own, exactly one file per tool, named
# by the tool's build ID, and the part they share (dh_dwz).
DBG="$(dirname "$DEB")/zv-tools-dbgsym_${version}_${arch}.deb"
if [ ! -f "$DBG" ]; then
  bad "no debug symbols package $(basename "$DBG")"
else
  dpkg-deb -c "$DBG" | awk '$1 !~ /^d/ {print $6}' | sort >"$WORK/dbg.actual"
  for t in "${TOOLS[@]}"; do
    id="$(readelf -n "$BIN/$t" | sed -n 's/^ *Build ID: //p')"
    echo "./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  done >"$WORK/dbg.expected"
  echo "./usr/lib/debug/.dwz/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/zv-tools.debug" \
    >>"$WORK/dbg.expected"
  echo "./usr/share/doc/zv-tools-dbgsym" >>"$WORK/dbg.expected"  # a link to zv-tools
  sort -o "$WORK/dbg.expected" "$WORK/dbg.expected"
  diff -u "$WORK/dbg.expected" "$WORK/dbg.actual" ||
    bad "the debug symbols package's files are not the tools' (above)"
fi

# The package that owns the library at `path` (under /lib or /usr/lib), or "".
owner_of() {
  local p owner
  for p in "$1" "$(readlink -f "$1")" "/usr$1" "${1#/usr}"; do
    owner="$(dpkg -S "$p" 2>/dev/null | head -n1 | cut -d: -f1)" && [ -n "$owner" ] && break
  done
  echo "$owner"
}

# depends_on_owner TOOL VERB SONAME PATH: the package that owns PATH is
# named in Depends (VERB: how the tool uses the library, for the message).
depends_on_owner() {
  local owner
  owner="$(owner_of "$4")"
  if [ -z "$owner" ]; then
    bad "$1: no package owns $3 ($4), which it $2"
  elif ! tr ',|' '\n\n' <<<"$depends" | awk '{print $1}' | grep -qxF "$owner"; then
    bad "$1 $2 $3 from $owner, which Depends does not name"
  fi
}

# The tools are built hardened: position-independent, relocations read-only
# and bound at load time, the stack protector in (lintian above checks the
# fortified functions: hardening-no-fortify-functions).
for t in "${TOOLS[@]}"; do
  dynamic="$(readelf -d "$BIN/$t")"
  grep -q 'Flags:.*\bNOW\b.*\bPIE\b' <<<"$dynamic" || bad "$t: not PIE with BIND_NOW"
  grep -q GNU_RELRO <<<"$(readelf -lW "$BIN/$t")" || bad "$t: no RELRO segment"
  grep -q ' __stack_chk_fail' <<<"$(nm -D "$BIN/$t")" || bad "$t: no stack protector"
done

# Depends names the package of every library the binaries link directly.
depends="$(field Depends)"
echo "Depends: $depends"

for t in "${TOOLS[@]}"; do
  libs="$(ldd "$BIN/$t")"
  if grep -q 'not found' <<<"$libs"; then bad "$t: a library is not found: $libs"; fi
  for soname in $(objdump -p "$BIN/$t" | awk '$1 == "NEEDED" {print $2}'); do
    path="$(awk -v s="$soname" '$1 == s && $2 == "=>" {print $3}' <<<"$libs")"
    depends_on_owner "$t" links "$soname" "$path"
  done
done

# Depends also names the packages of the libraries the tools load at run
# time (dlopen by SONAME, which the binaries carry as text, ending a string;
# strings may print other text the linker put just before it on the same
# line).
for t in zv-shazam zv-catalog; do
  loaded="$(strings "$BIN/$t" | { grep -oE 'lib(avformat|avcodec|pq)\.so\.[0-9]+$' || true; } | sort -u)"
  [ "$(wc -l <<<"$loaded")" = 3 ] || bad "$t: loads '$loaded', not libavformat, libavcodec and libpq"
  for soname in $loaded; do
    path="$(ldconfig -p | awk -v s="$soname" '$1 == s && !n++ {print $NF}')"
    depends_on_owner "$t" loads "$soname" "$path"
  done
done

# Each tool's usage path, byte for byte: OUT is stdout, ERR stderr.
expect() {  # expect STATUS OUT ERR TOOL ARGS...
  local status="$1" out="$2" err="$3" tool="$4"
  shift 4
  local got=0
  env -i PATH=/usr/bin:/bin HOME="$WORK/home" "$BIN/$tool" "$@" </dev/null \
    >"$WORK/out.txt" 2>"$WORK/err.txt" || got=$?
  [ "$got" = "$status" ] || bad "$tool $*: status $got, want $status"
  printf '%s' "$out" | cmp -s - "$WORK/out.txt" || bad "$tool $*: stdout '$(cat "$WORK/out.txt")'"
  printf '%s' "$err" | cmp -s - "$WORK/err.txt" || bad "$tool $*: stderr '$(cat "$WORK/err.txt")'"
}
tap_usage='usage: zv-tap <bundle id prefix> | --device <name> <first channel>'
tap_device_usage='usage: zv-tap --device <name> <first channel>'
shazam_usage='{"error":"usage: zv-shazam <audio file>"}'
catalog_usage="$("$BIN/zv-catalog" --help </dev/null)"$'\n'
expect 2 "" "error $tap_usage"$'\n' zv-tap
expect 2 "" "error $tap_device_usage"$'\n' zv-tap --device "Built-in Audio"
expect 2 "" "error $tap_device_usage"$'\n' zv-tap --device "Built-in Audio" 0
expect 2 "$shazam_usage"$'\n' "" zv-shazam
expect 2 "$shazam_usage"$'\n' "" zv-shazam a.wav b.wav
expect 2 "" "" zv-default
expect 2 "" "" zv-default status org.example.player
expect 2 "" "" zv-default Status org.example.player mp3
expect 2 "" "$catalog_usage" zv-catalog
expect 2 "" "$catalog_usage" zv-catalog list extra
expect 0 "$catalog_usage" "" zv-catalog --help
grep -q '^usage: zv-catalog add PATH' <<<"$catalog_usage" || bad "zv-catalog --help: '$catalog_usage'"

# The installed manual pages render without warnings and carry the texts
# the tools print.
for t in "${TOOLS[@]}"; do
  page="$ROOT/usr/share/man/man1/$t.1.gz"
  text="$(LC_ALL=C.UTF-8 MANWIDTH=250 man --warnings -E UTF-8 -l "$page" 2>"$WORK/man.err" | col -b)"
  [ ! -s "$WORK/man.err" ] || bad "man $t: $(cat "$WORK/man.err")"
  grep -q "^ *$t - " <<<"$text" || bad "man $t: no NAME line"
  case "$t" in
    zv-tap) texts=("$tap_usage" "$tap_device_usage") ;;
    zv-shazam) texts=("$shazam_usage") ;;
    zv-catalog) texts=("zv-catalog add path..." "zv-catalog --help") ;;
    zv-default) texts=("zv-default status app-id ext [ext...]") ;;
  esac
  for s in "${texts[@]}"; do
    grep -qF -- "$s" <<<"$text" || bad "man $t does not show: $s"
  done
done

# zv-shazam's property list survives the packaging's strip.
bundle="$(sed -n 's/^ZV_SHAZAM_BUNDLE_ID:STRING=//p' "$BUILD/CMakeCache.txt")"
python3 "$SRC/tests/recognition/info_plist_test.py" "$BIN/zv-shazam" .zv_info_plist "$bundle" ||
  bad "zv-shazam's property list"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "package checked: $(basename "$DEB")"
