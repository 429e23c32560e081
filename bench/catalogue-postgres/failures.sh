#!/usr/bin/env bash
# How long zv-shazam (release build) takes to answer each failure of a
# catalogue on PostgreSQL, and what it answers: a closed port, a server that
# accepts and never answers, a wrong password, no such database, no
# catalogue in the database, a search that runs past its time (a writer
# holds a table locked) and a shard that is down. Prints one row per case:
# the answer's code, the seconds to the answer, and the stated bound (the
# connect timeout 5 s, the search timeout 8 s, plus 1 s).
#   bench/catalogue-postgres/failures.sh [MUSIC-FOLDER]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
MUSIC="${1:-/usr/share/scummvm/drascula/audio}"
B="${ZV_BENCH_BUILD:-$ROOT/build/bench-release}"
cmake -S "$ROOT" -B "$B" -DCMAKE_BUILD_TYPE=Release -DZV_SANITIZE= -DZV_TESTS=OFF -DZV_BENCH=ON >/dev/null
cmake --build "$B" -j "${ZV_JOBS:-2}" --target zv-catalog zv-shazam >/dev/null
W="$(mktemp -d)"
chmod 755 "$W"
servers=()
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for s in "${servers[@]}"; do "$ROOT/scripts/postgres-server" stop "$s" || true; done
  rm -rf "$W"
}
trap cleanup EXIT
# start VARIABLE [PASSWORD-FILE]: a server; its port in VARIABLE.
start() {
  local dir port
  read -r dir port < <("$ROOT/scripts/postgres-server" start "${@:2}")
  servers+=("$dir")
  printf -v "$1" '%s' "$port"
}
# A password server (the password made here, never printed), a coordinator
# and two shards.
head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$W/pw"
chmod 644 "$W/pw"
start locked "$W/pw"
start coord
start one
start two
at() { echo "host=127.0.0.1 port=$1 user=zv dbname=${2:-postgres}"; }
ZV_CATALOGUE="$(at "$coord")" "$B/bin/zv-catalog" shard "$(at "$one")" "$(at "$two")" >/dev/null
mapfile -t tracks < <(find "$MUSIC" -maxdepth 1 -name '*.ogg' | sort | head -4)
ZV_CATALOGUE="$(at "$coord")" "$B/bin/zv-catalog" add "${tracks[@]}" >/dev/null
sox "${tracks[0]}" "$W/q.wav" trim 0 8
# A listener that accepts and never answers.
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
conns = []
while True:
    c, _ = s.accept()
    conns.append(c)
' >"$W/silent" &
pids+=($!)
while [ ! -s "$W/silent" ]; do sleep 0.05; done
silent="$(cat "$W/silent")"

printf '| case | code | answered in | bound |\n|---|---|---|---|\n'
# case NAME BOUND CATALOGUE [ENV...]
case_row() {
  local name="$1" bound="$2" catalogue="$3"
  shift 3
  local start end answer
  start="$(date +%s.%N)"
  answer="$(env "$@" ZV_CATALOGUE="$catalogue" "$B/bin/zv-shazam" "$W/q.wav" 2>/dev/null || true)"
  end="$(date +%s.%N)"
  local code
  code="$(printf '%s' "$answer" | python3 -c 'import json,sys; a = json.load(sys.stdin); print(a.get("code", "match" if a.get("match") else "no match"))')"
  printf '| %s | %s | %.2f s | %s s |\n' "$name" "$code" "$(echo "$end - $start" | bc)" "$bound"
}
case_row "closed port" 6 "host=127.0.0.1 port=1 user=zv dbname=postgres"
case_row "server never answers" 6 "host=127.0.0.1 port=$silent user=zv dbname=postgres"
case_row "wrong password" 6 "$(at "$locked")" PGPASSWORD=wrong
case_row "no such database" 6 "$(at "$locked" nothere)" PGPASSWORD="$(cat "$W/pw")"
case_row "no catalogue in it" 6 "$(at "$locked")" PGPASSWORD="$(cat "$W/pw")"
# A writer holds a table of the search locked until it is ended.
psql -X -q -d "$(at "$coord")" -c "BEGIN; LOCK TABLE dropped IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(60)" \
  >/dev/null 2>&1 &
pids+=($!)
until [ "$(psql -X -At -d "$(at "$coord")" -c "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = 'dropped' AND l.granted AND l.mode = 'AccessExclusiveLock'")" = 1 ]; do
  sleep 0.05
done
case_row "search past its time" 9 "$(at "$coord")"
psql -X -q -d "$(at "$coord")" -c "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE 'BEGIN; LOCK TABLE dropped%'" >/dev/null
case_row "all well (for comparison)" - "$(at "$coord")"
"$ROOT/scripts/postgres-server" kill "${servers[3]}"
case_row "a shard down" 9 "$(at "$coord")"
