# Shared by the scripts: package installation and the builds.
# Source it; it sets ZV_ROOT to the checkout.
set -euo pipefail
ZV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ZV_JOBS="${ZV_JOBS:-$(nproc)}"

zv_log() { printf '== %s\n' "$*" >&2; }

# Installs the packages listed in scripts/deps/*.txt (or the files given)
# that are missing. Runs apt-get update first. Needs root (or sudo).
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
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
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
