#!/usr/bin/env bash
# Measures what a player runs: the packed console downloader fetching a four-file
# package of about 1 GiB from a private nginx on loopback, from start to exit, beside
# four parallel curls and aria2c fetching the same four files. The package is held in
# the page cache and every run writes fresh targets, so neither the disk nor the network
# is what is measured. Best of two wall times per contender, runs interleaved; CPU and
# peak RSS are those of the best run (for the curls: their sum of CPU, the largest
# process's RSS).
#
# Four tables:
#   1. no limit anywhere: MB/s, CPU s/GiB, peak RSS, and the ratios to the curls;
#   2. nginx limit_rate on every connection: how close the program and aria2c get to
#      (connections open at once) x limit;
#   3. the same package with the MD5 verification, to show what it adds;
#   4. the same package from a local FTP server (pyftpdlib), beside four parallel curls
#      over FTP.
#
# Goals (issue of the package benchmark): throughput >= 0.8 x the four curls, CPU per GiB
# <= 1.2 x curl's, peak RSS <= 64 MiB plus the piece-cache budget, >= 85 % of
# connections x limit.
#
# Environment: see scripts/bench-lib.sh (BENCH_BUILD_DIR, BENCH_JOBS, BENCH_PREBUILT,
# BENCH_TMP), and BENCH_SIZES (the four sizes in MiB, default "3 400 400 221"; each file gets a few odd
# bytes more, so no size is whole pieces), BENCH_RATE (the per-connection limit of table
# 2 as nginx writes it, default 20m), BENCH_RUNS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_deps bench
. scripts/bench-lib.sh
export PATH="$PATH:/usr/sbin:/sbin"

read -r -a sizes <<<"${BENCH_SIZES:-3 400 400 221}"
rate=${BENCH_RATE:-20m}
runs=${BENCH_RUNS:-2}
[ ${#sizes[@]} -eq 4 ] || { echo "BENCH_SIZES needs four sizes" >&2; exit 2; }

bench_build brisklane-cli brisklane-pack
cli=$(bench_program ui/console/brisklane-cli)
pack=$(bench_program tools/pack/brisklane-pack)

bench_workdir brisklane-package
www="$work/www"
mkdir -p "$www/pkg"

# --- The package.
names=(setup.exe main.zip main.z01 patch.pak)
odd=(12345 777 3333 99)
total=0
echo "=== writing the package: ${sizes[*]} MiB"
for i in 0 1 2 3; do
    head -c $((sizes[i] * 1048576 + odd[i])) /dev/urandom >"$www/pkg/${names[i]}"
    total=$((total + sizes[i] * 1048576 + odd[i]))
done
cat "$www"/pkg/* >/dev/null # into the page cache

# --- nginx: /pkg/ at full speed, /limited/ the same files throttled per connection. The
# log keeps, per request, when it ended and how long it took, so that the connections
# open at once can be counted afterwards.
bench_nginx "$www" "log_format timed '\$msec \$request_time \$bytes_sent \$connection \$request';
    access_log $work/nginx/access.log timed;" "location /limited/ { alias $www/pkg/; limit_rate $rate; }"
port=$nginx_port
base="http://127.0.0.1:$port"
for n in "${names[@]}"; do
    code=$(curl -s -o /dev/null -w '%{http_code}' "$base/pkg/$n")
    [ "$code" = 200 ] || { echo "nginx answers $code for /pkg/$n" >&2; exit 1; }
done
echo "=== nginx serving $base"

# --- An FTP server on the same folder: Debian's pyftpdlib, run with Debian's python3,
# anonymous and read-only.
ftp_port=""
for _ in $(seq 1 10); do
    candidate=$((20000 + RANDOM % 40000))
    port_in_use "$candidate" && continue
    /usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$candidate" -d "$www/pkg" >"$work/ftp.log" 2>&1 &
    ftp_pid=$!
    for _ in $(seq 1 50); do
        port_in_use "$candidate" && { ftp_port=$candidate; break; }
        kill -0 "$ftp_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -n "$ftp_port" ]; then
        bench_pids+=("$ftp_pid")
        break
    fi
    kill "$ftp_pid" 2>/dev/null || true
    wait "$ftp_pid" 2>/dev/null || true
done
[ -n "$ftp_port" ] || { echo "could not start the FTP server" >&2; cat "$work/ftp.log" >&2 || true; exit 1; }
ftp_base="ftp://127.0.0.1:$ftp_port"
echo "=== pyftpdlib serving $ftp_base"

# --- Two packed programs: one for /pkg/, one for /limited/.
pack_for() {
    local dir=$1 out=$2 files=${3:-$base/$1}
    cat >"$work/deploy-$dir.json" <<JSON
{
  "resourceList": "$base/resources.xml",
  "files": [
    {"url": "$files/${names[0]}", "name": "${names[0]}", "path": "www/pkg/${names[0]}"},
    {"url": "$files/${names[1]}", "name": "${names[1]}", "path": "www/pkg/${names[1]}"},
    {"url": "$files/${names[2]}", "name": "${names[2]}", "path": "www/pkg/${names[2]}"},
    {"url": "$files/${names[3]}", "name": "${names[3]}", "path": "www/pkg/${names[3]}"}
  ],
  "statistics": {
    "submitUrls": ["$base/launchersubmit/eventInfoSubmit"],
    "batchSubmitUrls": ["$base/launchersubmit/eventListSubmit"]
  }
}
JSON
    "$pack" --deployment "$work/deploy-$dir.json" --program "$cli" --output "$out" >/dev/null
}
echo "=== packing brisklane-cli three times"
pack_for pkg "$work/cli-full"
pack_for limited "$work/cli-limited"
pack_for ftp "$work/cli-ftp" "$ftp_base"

# --- One run of a contender: fresh targets, timed, checked byte for byte.
declare -A best_log
run_dir="$work/run"
log_mark=0

check_files() {
    local dir=$1 label=$2
    for n in "${names[@]}"; do
        if ! cmp -s "$www/pkg/$n" "$dir/$n"; then
            echo "$label: $n differs from the source" >&2
            exit 1
        fi
    done
}

timed() {
    log_mark=$(wc -l <"$work/nginx/access.log")
    bench_timed "$@"
}

record() {
    local label=$1
    if bench_record "$label"; then
        # The requests of this run, for the connection count of table 2.
        tail -n +$((log_mark + 1)) "$work/nginx/access.log" >"$work/log-$label.txt"
        best_log[$label]="$work/log-$label.txt"
    fi
}

run_ours() {
    local label=$1 program=$2
    shift 2
    rm -rf "$run_dir"
    mkdir -p "$run_dir/home" "$run_dir/data" "$run_dir/runtime" "$run_dir/save"
    chmod 700 "$run_dir/runtime"
    timed "$label" env HOME="$run_dir/home" XDG_DATA_HOME="$run_dir/data" XDG_RUNTIME_DIR="$run_dir/runtime" \
        BRISKLANE_LISTEN_ADDRESS=127.0.0.1 "$program" --save-dir "$run_dir/save" --no-install "$@"
    check_files "$run_dir/save/Orlanta10117" "$label"
    record "$label"
}

# The four files from one URL prefix (the nginx's /pkg/ by default).
run_curls() {
    local label=$1 dir=$2 files=${3:-$base/$2}
    rm -rf "$run_dir"
    mkdir -p "$run_dir"
    timed "$label" bash -c '
        files=$1 out=$2
        shift 2
        for n in "$@"; do curl -s -f -o "$out/$n" "$files/$n" & done
        failed=0
        for _ in "$@"; do wait -n || failed=1; done
        exit $failed' curls "$files" "$run_dir" "${names[@]}"
    check_files "$run_dir" "$label"
    record "$label"
}

run_aria() {
    local label=$1 dir=$2
    rm -rf "$run_dir"
    mkdir -p "$run_dir"
    for n in "${names[@]}"; do echo "$base/$dir/$n"; done >"$work/aria.list"
    timed "$label" aria2c -j4 -x16 -s16 --file-allocation=none --enable-dht=false --enable-dht6=false \
        --bt-enable-lpd=false --enable-peer-exchange=false --allow-overwrite=true --console-log-level=warn \
        --summary-interval=0 -q -d "$run_dir" -i "$work/aria.list"
    check_files "$run_dir" "$label"
    record "$label"
}

ours="Brisklane"
for run in $(seq 1 "$runs"); do
    echo "=== run $run of $runs, no limit"
    run_ours "$ours" "$work/cli-full" --verify no
    run_curls "4 x curl" pkg
    run_aria "aria2c" pkg
done
for run in $(seq 1 "$runs"); do
    echo "=== run $run of $runs, $rate per connection"
    run_ours "$ours limited" "$work/cli-limited" --verify no
    run_aria "aria2c limited" limited
done
for run in $(seq 1 "$runs"); do
    echo "=== run $run of $runs, with verification"
    run_ours "$ours + verify" "$work/cli-full" --verify yes
done
for run in $(seq 1 "$runs"); do
    echo "=== run $run of $runs, over FTP"
    run_ours "$ours FTP" "$work/cli-ftp" --verify no
    run_curls "4 x curl FTP" ftp "$ftp_base"
done

# --- Tables.
bench_bytes=$total
cpu2() { awk -v c="$(cpu_per_gib "$1" "$2")" 'BEGIN { printf "%.2f", c }'; }
row() {
    local label=$1
    printf "%-22s %8s %9s %11s %14s\n" "$label" "${best_wall[$label]}" "$(label_mbs "$label")" \
        "$(cpu2 "${best_user[$label]}" "${best_sys[$label]}")" "$(rss_mib "${best_rss[$label]}")"
}
header() { bench_header; }

# The most requests served at one moment: each log line ends a request at $msec that
# took $request_time.
most_at_once() {
    awk '{ end = $1; start = end - $2; print start, 1; print end, -1 }' "$1" | sort -n -k1,1 -k2,2 |
        awk '{ n += $2; if (n > m) m = n } END { print m + 0 }'
}
rate_bytes() {
    awk -v r="$rate" 'BEGIN {
        n = r + 0; u = substr(r, length(r))
        if (u == "k" || u == "K") n *= 1024; else if (u == "m" || u == "M") n *= 1048576
        printf "%d", n }'
}

echo
echo "package: $total bytes (${sizes[*]} MiB), best of $runs runs"
echo
echo "1. no limit"
header
for label in "$ours" "4 x curl" "aria2c"; do row "$label"; done
echo
awk -v o="$(mbs "${best_wall[$ours]}")" -v c="$(mbs "${best_wall["4 x curl"]}")" -v a="$(mbs "${best_wall[aria2c]}")" 'BEGIN {
    printf "throughput  ours / 4 x curl  %6.3f  (goal >= 0.8: %s)\n", o / c, (o / c >= 0.8) ? "PASS" : "MISS"
    printf "throughput  ours / aria2c    %6.3f\n", o / a }'
awk -v o="$(cpu2 "${best_user[$ours]}" "${best_sys[$ours]}")" \
    -v c="$(cpu2 "${best_user["4 x curl"]}" "${best_sys["4 x curl"]}")" 'BEGIN {
    if (c <= 0) { print "CPU/GiB     ours / curl      n/a"; exit }
    printf "CPU/GiB     ours / curl      %6.3f  (goal <= 1.2: %s)\n", o / c, (o / c <= 1.2) ? "PASS" : "MISS" }'
# The piece cache holds 64 pieces of 256 KiB per task at the most.
awk -v r="$(rss_mib "${best_rss[$ours]}")" 'BEGIN {
    budget = 4 * 64 * 0.25
    printf "peak RSS    ours             %6.1f MiB  (goal <= 64 + %d MiB cache: %s)\n", r, budget, (r <= 64 + budget) ? "PASS" : "MISS" }'

echo
echo "2. nginx limit_rate $rate per connection"
printf "%-22s %8s %9s %11s %14s %10s %10s\n" "contender" "wall s" "MB/s" "CPU s/GiB" "peak RSS MiB" "at once" "of cap"
limit=$(rate_bytes)
for label in "$ours limited" "aria2c limited"; do
    n=$(most_at_once "${best_log[$label]}")
    share=$(awk -v b="$total" -v s="${best_wall[$label]}" -v n="$n" -v l="$limit" \
        'BEGIN { if (n < 1 || s <= 0) { print "n/a"; exit } printf "%.1f%%", 100 * b / s / (n * l) }')
    printf "%-22s %8s %9s %11s %14s %10s %10s\n" "$label" "${best_wall[$label]}" "$(mbs "${best_wall[$label]}")" \
        "$(cpu2 "${best_user[$label]}" "${best_sys[$label]}")" "$(rss_mib "${best_rss[$label]}")" "$n" "$share"
done
echo "(\"at once\": the most requests nginx served at one moment; \"of cap\": MB/s over that many x $rate; goal >= 85 %)"

echo
echo "3. with the MD5 verification"
header
row "$ours"
row "$ours + verify"
awk -v a="${best_wall[$ours]}" -v b="${best_wall["$ours + verify"]}" 'BEGIN {
    printf "verification adds %.2f s (%.0f %% of the download)\n", b - a, (a > 0 ? 100 * (b - a) / a : 0) }'

echo
echo "4. over FTP (pyftpdlib on loopback)"
header
row "$ours FTP"
row "4 x curl FTP"
awk -v o="$(mbs "${best_wall["$ours FTP"]}")" -v c="$(mbs "${best_wall["4 x curl FTP"]}")" 'BEGIN {
    printf "throughput  ours / 4 x curl over FTP  %6.3f\n", o / c }'
