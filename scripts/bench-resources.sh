#!/usr/bin/env bash
# Times the resource list reader on an ordinary list and on a document at its size bound
# (4 MiB of mirror addresses), and the statistics client building a full batch of 20
# events. Goals: the bound document read and planned in under 500 ms, so that a hostile
# list cannot stall a refresh; a full batch built in under 50 ms.
#
# Environment: BENCH_BUILD_DIR (default build/bench), BENCH_JOBS (default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_deps bench

build_dir=${BENCH_BUILD_DIR:-build/bench}
jobs=${BENCH_JOBS:-$(nproc)}
echo "=== building resource_bench (Release) in $build_dir"
mkdir -p "$build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRISKLANE_TESTS=OFF -DBRISKLANE_BENCH=ON \
    >"$build_dir/configure.log" 2>&1 || { cat "$build_dir/configure.log"; exit 1; }
cmake --build "$build_dir" -j "$jobs" --target resource_bench >"$build_dir/build.log" 2>&1 ||
    { cat "$build_dir/build.log"; exit 1; }

work=$(mktemp -d "${BENCH_TMP:-/tmp}/brisklane-resources.XXXXXX")
trap 'rm -rf "$work"' EXIT
out=$("$build_dir/bench/resource_bench" --passes 5 "$work")
echo "$out"
bound=$(echo "$out" | awk '$1 == "list-at-size-bound" { print $2 }')
batch=$(echo "$out" | awk '$1 == "statistics-batch" { print $2 }')
verdict() { awk -v v="$1" -v goal="$2" 'BEGIN { print (v + 0 <= goal + 0) ? "met" : "MISSED" }'; }
echo "goal: list at size bound under 500 ms: $bound ms, $(verdict "$bound" 500)"
echo "goal: full statistics batch under 50 ms: $batch ms, $(verdict "$batch" 50)"
