#!/usr/bin/env bash
# Measures one plain HTTP download through the engine against curl and aria2c, all
# fetching the same random file from a private nginx on loopback, with the file held
# in the page cache so that neither the disk nor the network is what is measured.
# Best of three wall times per contender; CPU and peak RSS are those of the best run.
# Goals: throughput at least 1.0 x aria2c's, CPU per GiB at most 1.2 x curl's.
#
# Environment: see scripts/bench-lib.sh (BENCH_BUILD_DIR, BENCH_JOBS, BENCH_PREBUILT,
# BENCH_TMP), and BENCH_MIB (file size, default 2048).
set -euo pipefail
# nginx lives in /usr/sbin, which an ordinary user's PATH leaves out.
PATH=$PATH:/usr/sbin:/sbin
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_deps bench
. scripts/bench-lib.sh

# Tools the shared list does not carry; checked one by one by the binary they provide so
# that a machine which already has them is never touched.
extra=()
command -v curl >/dev/null || extra+=(curl)
command -v aria2c >/dev/null || extra+=(aria2)
[ -x /usr/bin/time ] || extra+=(time)
command -v nginx >/dev/null || extra+=(nginx-light)
if [ ${#extra[@]} -gt 0 ]; then
    echo "=== installing ${extra[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${extra[@]}" >/dev/null
fi

mib=${BENCH_MIB:-2048}
runs=3

bench_build http_driver
driver=$(bench_program bench/http_driver)

bench_workdir brisklane-http
www="$work/www"
out_dir="$work/out"
mkdir -p "$www" "$out_dir"

data="$www/random.bin"
echo "=== writing $mib MiB of random data to $data"
head -c $((mib * 1048576)) /dev/urandom >"$data"
bench_bytes=$(stat -c %s "$data")
cat "$data" >/dev/null # into the page cache

bench_nginx "$www" "access_log $work/nginx/access.log;" ""
url="http://127.0.0.1:$nginx_port/random.bin"
echo "=== nginx serving $url"

out_name="download.bin"
out="$out_dir/$out_name"

run_one() {
    local name=$1
    shift
    rm -f "$out" "$out.resume" "$out.aria2"
    bench_timed "$name" "$@"
    if ! cmp -s "$data" "$out"; then
        echo "$name: output differs from the source" >&2
        exit 1
    fi
    bench_record "$name" || true
    rm -f "$out" "$out.resume" "$out.aria2"
}

ours="Brisklane"
names=("$ours" "curl" "aria2c")

# Interleaved so that load from elsewhere on the machine falls on every contender alike.
for run in $(seq 1 $runs); do
    echo "=== run $run of $runs"
    run_one "$ours" "$driver" "$url" "$out"
    run_one "curl" curl -s -o "$out" "$url"
    run_one "aria2c" aria2c -x16 -s16 --file-allocation=none --enable-dht=false --bt-enable-lpd=false \
        --allow-overwrite=true --console-log-level=warn --summary-interval=0 -q \
        -d "$out_dir" -o "$out_name" "$url"
done

echo
echo "file: $bench_bytes bytes ($mib MiB), best of $runs runs"
bench_header
for name in "${names[@]}"; do bench_row "$name"; done

echo
awk -v o="$(label_mbs "$ours")" -v a="$(label_mbs aria2c)" 'BEGIN {
    r = o / a
    printf "throughput %-9s / aria2c   %6.3f  (goal >= 1.0: %s)\n", "ours", r, (r >= 1.0) ? "PASS" : "MISS"
}'
awk -v o="$(label_cpu "$ours")" -v c="$(label_cpu curl)" 'BEGIN {
    if (c <= 0) { printf "CPU/GiB    ours      / curl     n/a    (curl CPU below timer resolution)\n"; exit }
    r = o / c
    printf "CPU/GiB    %-9s / curl     %6.3f  (goal <= 1.2: %s)\n", "ours", r, (r <= 1.2) ? "PASS" : "MISS"
}'
