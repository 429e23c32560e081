# Shared by the benchmarks' `run` scripts: source it from bench/<name>/run.
# Every benchmark measures the shipped build: the release flags of
# scripts/lib.sh (Debian's, hardened), in ZV_BENCH_BUILD (default
# build/bench), with the benchmarks on and the tests off. The build's own
# output goes to stderr, so a run prints only its table on stdout.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
ZV_BENCH_BUILD="${ZV_BENCH_BUILD:-$ZV_ROOT/build/bench}"

# zv_bench_build TARGET...: builds the targets in the benchmark build.
zv_bench_build() {
  zv_configure_release "$ZV_BENCH_BUILD" -DZV_TESTS=OFF -DZV_BENCH=ON
  zv_build "$ZV_BENCH_BUILD" "$@" >&2
}

# The folder the benchmark build puts its binaries in.
zv_bench_bin() { printf '%s/bin' "$ZV_BENCH_BUILD"; }
