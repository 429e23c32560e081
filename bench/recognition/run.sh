#!/usr/bin/env bash
# The recognition benchmark (see bench/README.md): builds the release tools
# and runs bench.py on Debian's game music. Arguments go to bench.py
# (--dj for the speed, tempo and pitch conditions; --seed N; --keep DIR).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
B="${ZV_BENCH_BUILD:-$ROOT/build/bench-release}"
cmake -S "$ROOT" -B "$B" -DCMAKE_BUILD_TYPE=Release -DZV_SANITIZE= -DZV_TESTS=OFF >/dev/null
cmake --build "$B" -j "${ZV_JOBS:-2}" --target zv-catalog zv-recognition-bench \
  zv-recognition-diagnose >/dev/null
exec python3 "$ROOT/bench/recognition/bench.py" --catalogue-tool "$B/bin/zv-catalog" \
  --query-tool "$B/bin/zv-recognition-bench" "$@"
