#!/usr/bin/env bash
# Measures one BitTorrent download from a single local aria2c seed: our engine against
# an aria2c leecher, each finding the seed through a private opentracker on loopback,
# with the file held in the page cache. Best of three wall times per contender; CPU and
# peak RSS are those of the best run. Goals: throughput at least 1.0 x aria2c's leecher,
# CPU per GiB at most 1.2 x aria2c's.
#
# Environment: BENCH_BUILD_DIR (default build/bench), BENCH_JOBS (default 2), BENCH_TMP
# (work folder, default a fresh mktemp folder under /tmp, made searchable for the
# tracker's unprivileged user; removed at the end), BENCH_MIB (file size, default 1024).
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_deps bench

build_dir=${BENCH_BUILD_DIR:-build/bench}
jobs=${BENCH_JOBS:-2}
mib=${BENCH_MIB:-1024}
runs=3

echo "=== building bt_driver (Release) in $build_dir"
mkdir -p "$build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRISKLANE_TESTS=OFF \
    >"$build_dir/configure.log" 2>&1 || { cat "$build_dir/configure.log"; exit 1; }
cmake --build "$build_dir" -j "$jobs" --target bt_driver >"$build_dir/build.log" 2>&1 ||
    { cat "$build_dir/build.log"; exit 1; }
driver="$(pwd)/$build_dir/bench/bt_driver"

if [ -n "${BENCH_TMP:-}" ]; then
    work=$BENCH_TMP
    mkdir -p "$work"
else
    work=$(mktemp -d /tmp/brisklane-bt.XXXXXX)
fi
work=$(cd "$work" && pwd)
# opentracker drops to nobody and chroots into its folder: every folder above it must
# be searchable.
chmod 755 "$work"
seed_dir="$work/seed"
out_dir="$work/out"
tracker_dir="$work/tracker"
mkdir -p "$seed_dir" "$out_dir" "$tracker_dir"

pids=()
cleanup() {
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 40000))
        port_in_use "$p" || { echo "$p"; return; }
    done
}

data="$seed_dir/random.bin"
echo "=== writing $mib MiB of random data to $data"
head -c $((mib * 1048576)) /dev/urandom >"$data"
bytes=$(stat -c %s "$data")
cat "$data" >/dev/null

tracker_port=$(free_port)
torrent="$work/random.torrent"
mktorrent -l 20 -a "http://127.0.0.1:$tracker_port/announce" -o "$torrent" "$data" >/dev/null
hash=$(aria2c -S "$torrent" | awk '/Info Hash:/ { print $3 }')
echo "$hash" >"$tracker_dir/whitelist"
echo "access.whitelist /whitelist" >"$tracker_dir/opentracker.conf"
opentracker -i 127.0.0.1 -p "$tracker_port" -P "$tracker_port" -d "$tracker_dir" -u nobody \
    -f "$tracker_dir/opentracker.conf" >"$work/opentracker.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do port_in_use "$tracker_port" && break; sleep 0.1; done

seed_port=$(free_port)
aria2c --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
    --seed-ratio=0 --bt-seed-unverified=true --bt-tracker-interval=2 --listen-port="$seed_port" \
    --console-log-level=warn --summary-interval=0 -d "$seed_dir" "$torrent" >"$work/seed.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do port_in_use "$seed_port" && break; sleep 0.1; done
echo "=== aria2c seeding on port $seed_port, opentracker on $tracker_port"
sleep 3 # the seed's first announce

declare -A best_wall best_user best_sys best_rss
out="$out_dir/random.bin"

run_one() {
    local name=$1
    shift
    rm -rf "$out_dir"/*
    local tf="$work/time.txt"
    if ! /usr/bin/time -o "$tf" -f '%e %U %S %M' "$@" >"$work/stdout.txt" 2>"$work/stderr.txt"; then
        echo "$name: download failed" >&2
        cat "$work/stderr.txt" "$work/stdout.txt" >&2
        exit 1
    fi
    if ! cmp -s "$data" "$out"; then
        echo "$name: output differs from the source" >&2
        exit 1
    fi
    local wall user sys rss
    read -r wall user sys rss < <(tail -n 1 "$tf")
    echo "    $name: ${wall}s"
    if [ -z "${best_wall[$name]:-}" ] || awk -v a="$wall" -v b="${best_wall[$name]}" 'BEGIN { exit !(a < b) }'; then
        best_wall[$name]=$wall
        best_user[$name]=$user
        best_sys[$name]=$sys
        best_rss[$name]=$rss
    fi
}

ours="Brisklane"
names=("$ours" "aria2c")
for run in $(seq 1 $runs); do
    echo "=== run $run of $runs"
    run_one "$ours" "$driver" "$torrent" "$out"
    run_one "aria2c" aria2c --enable-dht=false --enable-dht6=false --bt-enable-lpd=false \
        --enable-peer-exchange=false --seed-time=0 --file-allocation=none \
        --listen-port="$(free_port)" --console-log-level=warn --summary-interval=0 -q -d "$out_dir" "$torrent"
done

mbs() { awk -v b="$bytes" -v s="$1" 'BEGIN { if (s < 0.01) s = 0.01; printf "%.1f", b / 1e6 / s }'; }
cpu_per_gib() { awk -v b="$bytes" -v u="$1" -v s="$2" 'BEGIN { printf "%.3f", (u + s) / (b / 1073741824) }'; }

echo
echo "file: $bytes bytes ($mib MiB), one aria2c seed, best of $runs runs"
printf "%-12s %10s %10s %14s %14s\n" "contender" "wall s" "MB/s" "CPU s/GiB" "peak RSS MiB"
for name in "${names[@]}"; do
    printf "%-12s %10s %10s %14s %14s\n" "$name" "${best_wall[$name]}" "$(mbs "${best_wall[$name]}")" \
        "$(cpu_per_gib "${best_user[$name]}" "${best_sys[$name]}")" \
        "$(awk -v k="${best_rss[$name]}" 'BEGIN { printf "%.1f", k / 1024 }')"
done
echo
awk -v o="$(mbs "${best_wall[$ours]}")" -v a="$(mbs "${best_wall[aria2c]}")" 'BEGIN {
    r = o / a
    printf "throughput ours / aria2c   %6.3f  (goal >= 1.0: %s)\n", r, (r >= 1.0) ? "PASS" : "MISS"
}'
awk -v o="$(cpu_per_gib "${best_user[$ours]}" "${best_sys[$ours]}")" \
    -v c="$(cpu_per_gib "${best_user[aria2c]}" "${best_sys[aria2c]}")" 'BEGIN {
    if (c <= 0) { print "CPU/GiB    ours / aria2c   n/a"; exit }
    r = o / c
    printf "CPU/GiB    ours / aria2c   %6.3f  (goal <= 1.2: %s)\n", r, (r <= 1.2) ? "PASS" : "MISS"
}'
