#!/usr/bin/env bash
# Measures one BitTorrent download from a single local aria2c seed, with the file held
# in the page cache, every contender finding the seed through a private opentracker on
# loopback:
#   - the packed console program as a player runs it: a package whose four files come
#     only from the seed (their HTTP addresses lead to a closed port); the big file is
#     the measured one, the three others are small;
#   - the engine alone (bench/bt_driver) fetching the big file;
#   - an aria2c leecher;
#   - transmission-cli. It ignores 127.x peers a tracker names, so it only announces
#     itself and the seed, announcing every 2 s, dials it: its figure includes up to
#     one such interval of waiting.
# Best of BENCH_RUNS wall times per contender, runs interleaved; CPU and peak RSS are
# those of the best run; "spread" is the slowest run over the fastest. Goals:
# throughput at least 1.0 x aria2c's leecher, CPU per GiB at most 1.2 x aria2c's.
#
# Then HTTP and BitTorrent together: the packed console program fetches a file of
# BENCH_MIX_MIB (default 512) from one nginx mirror that sends at most BENCH_MIX_CONN_KIB
# KiB/s per connection (default 2500) and one aria2c seed capped at BENCH_MIX_SEED_KIB
# KiB/s (default 20480). Both caps together are 8 connections' worth of the mirror (a
# source's connection limit) plus the seed's; goal: at least 90 % of that sum, both
# sources carrying a part. BENCH_MIX=0 leaves it out.
#
# Then a swarm of four of ours (bt_driver): one seed and three leechers started
# together, the aria2c seed stopped: the time until all three leechers are complete and
# the bytes the leechers served each other.
#
# Environment: see scripts/bench-lib.sh (BENCH_BUILD_DIR, BENCH_JOBS, BENCH_PREBUILT,
# BENCH_TMP), and BENCH_MIB (size of the big file, default 1024), BENCH_RUNS (default 3),
# BENCH_SWARM (0 leaves the swarm out), BENCH_CONTENDERS (default "cli driver aria2c
# transmission"), BENCH_PERF (a folder: each run of ours is recorded there with
# `perf record -g`, named after the contender and the run, with the console's log beside).
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_deps bench
. scripts/bench-lib.sh

mib=${BENCH_MIB:-1024}
runs=${BENCH_RUNS:-3}
read -r -a contenders <<<"${BENCH_CONTENDERS:-cli driver aria2c transmission}"

bench_build bt_driver brisklane-cli brisklane-pack
driver=$(bench_program bench/bt_driver)
cli=$(bench_program ui/console/brisklane-cli)
pack=$(bench_program tools/pack/brisklane-pack)

bench_workdir brisklane-bt
seed_dir="$work/seed"
out_dir="$work/out"
tracker_dir="$work/tracker"
mkdir -p "$seed_dir" "$out_dir" "$tracker_dir"

# The package: the big file is its archive volume; the others are small.
names=(setup.exe main.zip main.z01 patch.pak)
big=2
echo "=== writing the package: $mib MiB and three files of 256 KiB to $seed_dir"
for i in 0 1 2 3; do
    size=$((262144 + 1000 * i))
    [ "$i" -ne "$big" ] || size=$((mib * 1048576))
    head -c "$size" /dev/urandom >"$seed_dir/${names[i]}"
done
data="$seed_dir/${names[big]}"
bench_bytes=$(stat -c %s "$data")
cat "$seed_dir"/* >/dev/null

tracker_port=$(free_port)
announce="http://127.0.0.1:$tracker_port/announce"
for n in "${names[@]}"; do
    mktorrent -l 20 -a "$announce" -o "$work/$n.torrent" "$seed_dir/$n" >/dev/null
    aria2c -S "$work/$n.torrent" | awk '/Info Hash:/ { print $3 }' >>"$tracker_dir/whitelist"
done
torrent="$work/${names[big]}.torrent"
mix=${BENCH_MIX:-1}
if [ "$mix" != 0 ]; then
    # The mixed run's package: the same small files, and a big file of its own whose
    # torrent the tracker must know from the start.
    mix_dir="$work/mix"
    mkdir -p "$mix_dir/www"
    for i in 0 1 2 3; do
        [ "$i" -eq "$big" ] || ln "$seed_dir/${names[i]}" "$mix_dir/www/${names[i]}"
    done
    head -c $((${BENCH_MIX_MIB:-512} * 1048576)) /dev/urandom >"$mix_dir/www/${names[big]}"
    mktorrent -l 20 -a "$announce" -o "$work/mix.torrent" "$mix_dir/www/${names[big]}" >/dev/null
    aria2c -S "$work/mix.torrent" | awk '/Info Hash:/ { print $3 }' >>"$tracker_dir/whitelist"
fi
echo "access.whitelist /whitelist" >"$tracker_dir/opentracker.conf"
opentracker -i 127.0.0.1 -p "$tracker_port" -P "$tracker_port" -d "$tracker_dir" -u nobody \
    -f "$tracker_dir/opentracker.conf" >"$work/opentracker.log" 2>&1 &
bench_pids+=($!)
wait_port "$tracker_port" 50 || { echo "opentracker did not start" >&2; exit 1; }

seed_port=$(free_port)
aria2c --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
    --seed-ratio=0 --bt-seed-unverified=true --bt-tracker-interval=2 --listen-port="$seed_port" \
    --console-log-level=warn --summary-interval=0 -d "$seed_dir" "$work"/*.torrent >"$work/seed.log" 2>&1 &
seed_pid=$!
bench_pids+=("$seed_pid")
wait_port "$seed_port" 100 || { echo "the aria2c seed did not start" >&2; cat "$work/seed.log" >&2; exit 1; }
echo "=== aria2c seeding on port $seed_port, opentracker on $tracker_port"
sleep 3 # the seed's first announce

# --- The packed console program: the files' HTTP addresses (and the resource list and
# the statistics) lead to a port nothing listens on, so every byte comes from the seed.
dead="http://127.0.0.1:$(free_port)"
# write_deploy OUT FILES_URL BIG_TORRENT FILES_DIR: the package's deployment, its files at
# FILES_URL/<name>, the big one described by BIG_TORRENT.
write_deploy() {
    local out=$1 files=$2 big_torrent=$3 dir=$4 i n sep t
    {
        echo "{"
        echo "  \"resourceList\": \"$dead/resources.xml\","
        echo "  \"files\": ["
        for i in 0 1 2 3; do
            n=${names[i]}
            sep=","
            [ "$i" -lt 3 ] || sep=""
            t="$work/$n.torrent"
            [ "$i" -ne "$big" ] || t=$big_torrent
            echo "    {\"url\": \"$files/$n\", \"name\": \"$n\", \"size\": $(stat -c %s "$dir/$n"),"
            echo "     \"md5\": \"$(md5sum "$dir/$n" | cut -d' ' -f1)\", \"torrent\": \"$t\"}$sep"
        done
        echo "  ],"
        echo "  \"statistics\": {\"submitUrls\": [\"$dead/submit\"], \"batchSubmitUrls\": [\"$dead/batch\"]}"
        echo "}"
    } >"$out"
}
write_deploy "$work/deploy.json" "$dead/pkg" "$torrent" "$seed_dir"
"$pack" --deployment "$work/deploy.json" --program "$cli" --output "$work/cli-packed" >/dev/null

run_dir="$work/run"
run=0
# What a run of ours is started under: perf when asked.
perf_prefix() {
    perf_cmd=()
    if [ -n "${BENCH_PERF:-}" ]; then
        mkdir -p "$BENCH_PERF"
        perf_cmd=(perf record -g -q -o "$BENCH_PERF/$1-$run.data" --)
    fi
}
check_out() {
    local label=$1 file=$2
    if ! cmp -s "$data" "$file"; then
        echo "$label: output differs from the source" >&2
        exit 1
    fi
}

run_cli() {
    local label=$1 program=${2:-$work/cli-packed} source=${3:-$seed_dir}
    rm -rf "$run_dir"
    mkdir -p "$run_dir/home" "$run_dir/data" "$run_dir/runtime" "$run_dir/save"
    chmod 700 "$run_dir/runtime"
    perf_prefix cli
    bench_timed "$label" "${perf_cmd[@]}" env HOME="$run_dir/home" XDG_DATA_HOME="$run_dir/data" \
        XDG_RUNTIME_DIR="$run_dir/runtime" BRISKLANE_LISTEN_ADDRESS=127.0.0.1 \
        "$program" --save-dir "$run_dir/save" --no-install --verify no
    [ -z "${BENCH_PERF:-}" ] || cp "$work/stderr.txt" "$BENCH_PERF/cli-$run.log"
    for n in "${names[@]}"; do
        cmp -s "$source/$n" "$run_dir/save/Orlanta10117/$n" || { echo "$label: $n differs" >&2; exit 1; }
    done
    bench_record "$label" || true
}

run_driver() {
    local label=$1
    rm -rf "$run_dir"
    mkdir -p "$run_dir"
    perf_prefix driver
    bench_timed "$label" "${perf_cmd[@]}" "$driver" "$torrent" "$run_dir/out.bin"
    check_out "$label" "$run_dir/out.bin"
    bench_record "$label" || true
}

run_aria2c() {
    local label=$1
    rm -rf "$run_dir"
    mkdir -p "$run_dir"
    bench_timed "$label" aria2c --enable-dht=false --enable-dht6=false --bt-enable-lpd=false \
        --enable-peer-exchange=false --seed-time=0 --file-allocation=none --listen-port="$(free_port)" \
        --console-log-level=warn --summary-interval=0 -q -d "$run_dir" "$torrent"
    check_out "$label" "$run_dir/${names[big]}"
    bench_record "$label" || true
}

# transmission-cli does not end by itself: its finish script leaves a mark, and a small
# shell stops it then. /usr/bin/time counts the CPU of the waited-for children.
run_transmission() {
    local label=$1 port
    rm -rf "$run_dir"
    mkdir -p "$run_dir/config" "$run_dir/out"
    port=$(free_port)
    cat >"$run_dir/config/settings.json" <<EOF
{
    "dht-enabled": false,
    "lpd-enabled": false,
    "pex-enabled": false,
    "utp-enabled": false,
    "port-forwarding-enabled": false,
    "encryption": 0,
    "peer-port": $port,
    "download-dir": "$run_dir/out",
    "incomplete-dir-enabled": false,
    "message-level": 1
}
EOF
    printf '#!/bin/sh\ntouch "%s"\n' "$run_dir/done" >"$run_dir/finish.sh"
    chmod 755 "$run_dir/finish.sh"
    bench_timed "$label" bash -c '
        transmission-cli -g "$1/config" -w "$1/out" -p "$2" -M -et -f "$1/finish.sh" "$3" >"$1/tr.log" 2>&1 &
        p=$!
        for _ in $(seq 1 6000); do
            [ -e "$1/done" ] && break
            kill -0 $p 2>/dev/null || exit 1
            sleep 0.05
        done
        kill -INT $p
        wait $p || true
        [ -e "$1/done" ]' transmission "$run_dir" "$port" "$torrent"
    check_out "$label" "$run_dir/out/${names[big]}"
    bench_record "$label" || true
}

declare -A label_of=([cli]="Brisklane console" [driver]="Brisklane engine" [aria2c]="aria2c" [transmission]="transmission-cli")
for run in $(seq 1 "$runs"); do
    echo "=== run $run of $runs"
    for c in "${contenders[@]}"; do
        "run_$c" "${label_of[$c]}"
    done
done

echo
echo "file: $bench_bytes bytes ($mib MiB), one aria2c seed, best of $runs runs"
printf "%-22s %8s %9s %11s %14s %8s %9s %9s\n" "contender" "wall s" "MB/s" "CPU s/GiB" "peak RSS MiB" "spread" \
    "MB/s /a" "CPU /a"
for c in "${contenders[@]}"; do
    l=${label_of[$c]}
    ratio_mbs="n/a" ratio_cpu="n/a"
    if [ -n "${best_wall[aria2c]:-}" ]; then
        ratio_mbs=$(awk -v o="$(label_mbs "$l")" -v a="$(label_mbs aria2c)" 'BEGIN { printf "%.3f", o / a }')
        ratio_cpu=$(awk -v o="$(label_cpu "$l")" -v a="$(label_cpu aria2c)" \
            'BEGIN { if (a <= 0) print "n/a"; else printf "%.3f", o / a }')
    fi
    printf "%-22s %8s %9s %11s %14s %8s %9s %9s\n" "$l" "${best_wall[$l]}" "$(label_mbs "$l")" "$(label_cpu "$l")" \
        "$(rss_mib "${best_rss[$l]}")" "$(label_spread "$l")" "$ratio_mbs" "$ratio_cpu"
done
echo "(\"/a\": ratio to the aria2c leecher; the console's time covers its whole run and three more files of 256 KiB)"
if [ -n "${best_wall[aria2c]:-}" ]; then
    for c in cli driver; do
        l=${label_of[$c]}
        [ -n "${best_wall[$l]:-}" ] || continue
        awk -v l="$l" -v o="$(label_mbs "$l")" -v a="$(label_mbs aria2c)" -v oc="$(label_cpu "$l")" \
            -v ac="$(label_cpu aria2c)" 'BEGIN {
            r = o / a
            printf "%-18s throughput / aria2c %6.3f (goal >= 1.0: %s)", l, r, (r >= 1.0) ? "PASS" : "MISS"
            if (ac > 0) { c = oc / ac; printf ", CPU/GiB / aria2c %6.3f (goal <= 1.2: %s)", c, (c <= 1.2) ? "PASS" : "MISS" }
            printf "\n" }'
    done
fi

# --- HTTP and BitTorrent together.
if [ "$mix" != 0 ]; then
    conn_kib=${BENCH_MIX_CONN_KIB:-2500}
    seed_kib=${BENCH_MIX_SEED_KIB:-20480}
    echo
    echo "=== HTTP and BitTorrent together: a mirror at $conn_kib KiB/s per connection, a seed at $seed_kib KiB/s"
    bench_stop "$seed_pid" # unthrottled, it would carry everything
    # At most 8 connections at once (more are refused with 503), so the mirror's cap is
    # 8 times the per-connection rate whatever the program tries.
    bench_nginx "$mix_dir/www" \
        "log_format sent '\$request_uri \$status \$bytes_sent'; access_log $work/nginx/mix.log sent; limit_conn_zone \$server_name zone=mirror:1m;" \
        "limit_rate ${conn_kib}k; limit_conn mirror 8; limit_conn_status 503;"
    mix_seed_port=$(free_port)
    aria2c --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
        --seed-ratio=0 --bt-seed-unverified=true --bt-tracker-interval=2 --listen-port="$mix_seed_port" \
        --max-overall-upload-limit="${seed_kib}K" --console-log-level=warn --summary-interval=0 \
        -d "$mix_dir/www" "$work/mix.torrent" >"$work/mix-seed.log" 2>&1 &
    mix_seed_pid=$!
    bench_pids+=("$mix_seed_pid")
    wait_port "$mix_seed_port" 100 || { echo "the capped seed did not start" >&2; exit 1; }
    sleep 3 # its first announce
    write_deploy "$work/deploy-mix.json" "http://127.0.0.1:$nginx_port" "$work/mix.torrent" "$mix_dir/www"
    "$pack" --deployment "$work/deploy-mix.json" --program "$cli" --output "$work/cli-mix" >/dev/null
    mix_bytes=$(stat -c %s "$mix_dir/www/${names[big]}")
    saved_bytes=$bench_bytes
    bench_bytes=$mix_bytes
    run_cli "mixed" "$work/cli-mix" "$mix_dir/www"
    http=$(awk -v f="/${names[big]}" '$1 == f && $2 ~ /^2/ { s += $3 } END { printf "%.0f", s }' "$work/nginx/mix.log")
    refused=$(awk '$2 == 503 { n++ } END { print n + 0 }' "$work/nginx/mix.log")
    awk -v w="${best_wall[mixed]}" -v b="$mix_bytes" -v h="$http" -v c="$conn_kib" -v sk="$seed_kib" -v r="$refused" 'BEGIN {
        cap = (8 * c + sk) * 1024
        rate = b / w
        p = b - h; if (p < 0) p = 0
        printf "mixed: %.2f s, %.1f MB/s; from the mirror %.0f bytes (%.0f %%), from the seed about %.0f\n",
            w, rate / 1e6, h, 100 * h / b, p
        printf "  both caps together %.1f MB/s; reached %.1f %% (goal >= 90: %s); connections the mirror refused: %d\n",
            cap / 1e6, 100 * rate / cap, (rate >= 0.9 * cap) ? "PASS" : "MISS", r }'
    bench_bytes=$saved_bytes
    bench_stop "$mix_seed_pid"
fi

[ "${BENCH_SWARM:-1}" != 0 ] || exit 0

# --- A swarm of four of ours.
echo
echo "=== swarm: one seed and three leechers of ours (the aria2c seed stopped)"
bench_stop "$seed_pid"
swarm="$work/swarm"
mkdir -p "$swarm"
cp "$data" "$swarm/seed.bin"
swarm_ports=()
swarm_pids=()
start_member() {
    local i=$1 target=$2 port
    port=$(free_port)
    "$driver" --port "$port" --stay "$torrent" "$target" >"$swarm/member$i.out" 2>"$swarm/member$i.err" &
    swarm_pids[i]=$!
    bench_pids+=("${swarm_pids[i]}")
    swarm_ports[i]=$port
}
start_member 0 "$swarm/seed.bin"
for _ in $(seq 1 1200); do
    grep -q complete "$swarm/member0.out" 2>/dev/null && break
    sleep 0.05
done
grep -q complete "$swarm/member0.out" || { echo "our seed never became complete" >&2; exit 1; }
sleep 3 # our seed's first announce
started=$(date +%s.%N)
for i in 1 2 3; do start_member "$i" "$swarm/leech$i.bin"; done
done_at=()
for _ in $(seq 1 12000); do
    left=0
    for i in 1 2 3; do
        if [ -z "${done_at[i]:-}" ]; then
            if grep -q complete "$swarm/member$i.out" 2>/dev/null; then
                done_at[i]=$(date +%s.%N)
            else
                left=$((left + 1))
                kill -0 "${swarm_pids[i]}" 2>/dev/null || { echo "leecher $i ended early" >&2; exit 1; }
            fi
        fi
    done
    [ "$left" -gt 0 ] || break
    sleep 0.05
done
[ "$left" -eq 0 ] || { echo "the swarm did not finish" >&2; exit 1; }
served=0
seed_served=0
for i in 0 1 2 3; do
    kill "${swarm_pids[i]}"
    wait "${swarm_pids[i]}" || true
    u=$(awk '/^uploaded/ { print $2 }' "$swarm/member$i.out")
    if [ "$i" -eq 0 ]; then seed_served=${u:-0}; else served=$((served + ${u:-0})); fi
done
for i in 1 2 3; do check_out "swarm leecher $i" "$swarm/leech$i.bin"; done
last=$(printf '%s\n' "${done_at[@]}" | sort -n | tail -n 1)
awk -v s="$started" -v e="$last" -v b="$bench_bytes" -v u="$served" -v su="$seed_served" \
    -v t1="${done_at[1]}" -v t2="${done_at[2]}" -v t3="${done_at[3]}" 'BEGIN {
    w = e - s
    printf "swarm of four of ours: all three leechers complete after %.2f s (each: %.2f %.2f %.2f s), %.1f MB/s each on average\n",
        w, t1 - s, t2 - s, t3 - s, b / 1e6 / w
    printf "  bytes the leechers served each other: %.0f (%.0f %% of what they received); the seed served %.0f\n",
        u, 100 * u / (3 * b), su }'
