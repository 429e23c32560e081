# Shared by the scripts: package installation and the builds.
# Source it; it sets ZV_ROOT to the checkout.
set -euo pipefail
ZV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ZV_JOBS="${ZV_JOBS:-$(nproc)}"

zv_log() { printf '== %s\n' "$*" >&2; }

# Installs the packages listed in scripts/deps/*.txt (or the files given)
# that are missing. Runs apt-get update first. Needs root (or sudo). Where
# another apt-get or dpkg holds the dpkg lock, waits for it (up to
# ZV_APT_LOCK_WAIT seconds, default 600) instead of failing. All of apt's
# output goes to stderr: callers keep stdout for their own answer.
zv_install_deps() {
  local files=("$@")
  [ ${#files[@]} -gt 0 ] || files=("$ZV_ROOT"/scripts/deps/*.txt)
  local want=() missing=()
  mapfile -t want < <(grep -hv '^\s*#' "${files[@]}" | awk 'NF {print $1}')
  local p
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    zv_log "packages: all present"
    return 0
  fi
  zv_log "packages: installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  local wait="${ZV_APT_LOCK_WAIT:-600}"
  local apt=($sudo apt-get -q -o "DPkg::Lock::Timeout=$wait")
  if ! zv_dpkg_lock_free; then
    zv_log "packages: another apt-get or dpkg holds the dpkg lock; waiting for it (at most $wait s)"
  fi
  "${apt[@]}" update >&2
  "${apt[@]}" install -y --no-install-recommends "${missing[@]}" </dev/null >&2
}

# Whether nobody holds the dpkg lock now (true where that can't be told).
zv_dpkg_lock_free() {
  command -v fuser >/dev/null || return 0
  ! fuser /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock >/dev/null 2>&1
}

# zv_configure_release BUILD_DIR [cmake args...]: a release build with
# Debian's build flags and every hardening feature, the same flags the
# Debian package is built with (dpkg-buildflags with the
# DEB_BUILD_MAINT_OPTIONS that debian/rules states), then -O3 -DNDEBUG.
zv_configure_release() {
  local dir="$1"; shift
  local options cppflags
  options="$(sed -n 's/^export DEB_BUILD_MAINT_OPTIONS *= *//p' "$ZV_ROOT/debian/rules")"
  [ -n "$options" ] || { zv_log "debian/rules states no DEB_BUILD_MAINT_OPTIONS"; return 1; }
  zv_buildflag() { (cd "$ZV_ROOT" && DEB_BUILD_MAINT_OPTIONS="$options" dpkg-buildflags --get "$1"); }
  # CMake reads no CPPFLAGS: they go with the compiler flags, as debhelper does.
  cppflags="$(zv_buildflag CPPFLAGS)"
  local ldflags
  ldflags="$(zv_buildflag LDFLAGS)"
  zv_configure "$dir" -DCMAKE_BUILD_TYPE=Release -DZV_SANITIZE= \
    "-DCMAKE_C_FLAGS=$(zv_buildflag CFLAGS) $cppflags" \
    "-DCMAKE_CXX_FLAGS=$(zv_buildflag CXXFLAGS) $cppflags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" \
    "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags" "$@"
}

# zv_configure BUILD_DIR [cmake args...]
zv_configure() {
  local dir="$1"; shift
  cmake -S "$ZV_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

# zv_build BUILD_DIR [targets...]
zv_build() {
  local dir="$1"; shift
  local targets=()
  local t
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$dir" -j "$ZV_JOBS" "${targets[@]}"
}
