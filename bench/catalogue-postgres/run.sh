#!/usr/bin/env bash
# The PostgreSQL catalogue benchmark (see bench/README.md): builds the
# release tools, starts three private servers (one server, a coordinator's
# second database on it, two shards), catalogues MUSIC (default: Debian's
# drascula-music) as the source, cuts excerpts with sox (clean and 4 % fast),
# and runs zv-catalogue-pg-bench growing through the sizes N (synthetic
# tracks, comma-separated, default 10000,100000).
#   bench/catalogue-postgres/run.sh [N[,N...]] [MUSIC-FOLDER]
# ZV_BENCH_CPUS=0,1 runs the servers and the benchmark on those processors
# only (taskset), as on a two-core machine.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
if [ -n "${ZV_BENCH_CPUS:-}" ] && [ -z "${ZV_BENCH_PINNED:-}" ]; then
  ZV_BENCH_PINNED=1 exec taskset -c "$ZV_BENCH_CPUS" "$0" "$@"
fi
N="${1:-10000,100000}"
MUSIC="${2:-/usr/share/scummvm/drascula/audio}"
B="${ZV_BENCH_BUILD:-$ROOT/build/bench-release}"
cmake -S "$ROOT" -B "$B" -DCMAKE_BUILD_TYPE=Release -DZV_SANITIZE= -DZV_TESTS=OFF -DZV_BENCH=ON >/dev/null
cmake --build "$B" -j "${ZV_JOBS:-2}" --target zv-catalog zv-catalogue-pg-bench >/dev/null
W="$(mktemp -d)"
servers=()
cleanup() {
  for s in "${servers[@]}"; do "$ROOT/scripts/postgres-server" stop "$s" || true; done
  rm -rf "$W"
}
trap cleanup EXIT
conn=()
ports=()
for i in 1 2 3; do
  read -r dir port < <("$ROOT/scripts/postgres-server" start)
  servers+=("$dir")
  ports+=("$port")
  conn+=("host=127.0.0.1 port=$port user=zv dbname=postgres")
done
psql -X -q -d "${conn[0]}" -c "CREATE DATABASE coordinator"
ZV_CATALOGUE="$W/source.sqlite" "$B/bin/zv-catalog" add "$MUSIC" >/dev/null
excerpts=()
i=0
for f in "$MUSIC"/*.ogg; do
  [ "$i" -lt 8 ] || break
  # Tracks long enough for an excerpt from 20 s on.
  [ "$(soxi -D "$f" | cut -d. -f1)" -ge 40 ] || continue
  sox "$f" "$W/q$i.wav" trim 20 12
  sox "$f" "$W/f$i.wav" trim 20 12 speed 1.04
  excerpts+=("$W/q$i.wav" "$W/f$i.wav")
  i=$((i + 1))
done
ZV_BENCH_PG_ONE="${conn[0]}" \
  ZV_BENCH_PG_COORD="host=127.0.0.1 port=${ports[0]} user=zv dbname=coordinator" \
  ZV_BENCH_PG_SHARDS="${conn[1]};${conn[2]}" \
  "$B/bin/zv-catalogue-pg-bench" "$W/source.sqlite" "$W" "$N" "${excerpts[@]}"
