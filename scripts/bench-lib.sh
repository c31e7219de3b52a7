# What the benchmark scripts share: building the contenders, the work folder and its
# clean-up, free loopback ports, a private nginx, and timing runs with /usr/bin/time
# into best-of tables. Sourced after `cd` to the project root; the caller keeps
# `set -euo pipefail`.
#
# Environment: BENCH_BUILD_DIR (default build/bench), BENCH_JOBS (default 2),
# BENCH_PREBUILT (1: take the programs already built in BENCH_BUILD_DIR as they are, for
# measuring a build configured by hand, e.g. with symbols for a profiler), BENCH_TMP (work
# folder, default a fresh mktemp folder; removed at the end either way).

bench_build_dir=${BENCH_BUILD_DIR:-build/bench}
bench_jobs=${BENCH_JOBS:-2}

# bench_build TARGET...: a Release build of the targets, tests left out.
bench_build() {
    if [ "${BENCH_PREBUILT:-0}" = 1 ]; then
        echo "=== using the programs already built in $bench_build_dir"
        return
    fi
    echo "=== building $* (Release) in $bench_build_dir"
    mkdir -p "$bench_build_dir"
    cmake -S . -B "$bench_build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRISKLANE_TESTS=OFF \
        >"$bench_build_dir/configure.log" 2>&1 || { cat "$bench_build_dir/configure.log"; exit 1; }
    cmake --build "$bench_build_dir" -j "$bench_jobs" --target "$@" >"$bench_build_dir/build.log" 2>&1 ||
        { cat "$bench_build_dir/build.log"; exit 1; }
}

# bench_program PATH: the absolute path of a program in the build folder.
bench_program() { echo "$(pwd)/$bench_build_dir/$1"; }

# bench_workdir PREFIX: sets `work` to the work folder (searchable by others, since
# opentracker and nginx may drop to an unprivileged user) and arranges that every
# process in `bench_pids` is stopped and the folder removed at exit.
bench_pids=()
bench_workdir() {
    if [ -n "${BENCH_TMP:-}" ]; then
        work=$BENCH_TMP
        mkdir -p "$work"
    else
        work=$(mktemp -d "/tmp/$1.XXXXXX")
    fi
    work=$(cd "$work" && pwd)
    chmod 755 "$work"
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
}
bench_cleanup() {
    local p
    for p in "${bench_pids[@]}"; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    if declare -F bench_extra_cleanup >/dev/null; then bench_extra_cleanup; fi
    rm -rf "$work"
}
# bench_stop PID: stops one process started by the script and forgets it.
bench_stop() {
    local p=$1 kept=() q
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
    for q in "${bench_pids[@]}"; do [ "$q" = "$p" ] || kept+=("$q"); done
    bench_pids=("${kept[@]}")
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 40000))
        port_in_use "$p" || { echo "$p"; return; }
    done
}
# wait_port PORT TENTHS: true once something listens on the port.
wait_port() {
    local i
    for i in $(seq 1 "$2"); do port_in_use "$1" && return 0; sleep 0.1; done
    return 1
}

# bench_nginx ROOT HTTP_LINES SERVER_LINES: a private nginx serving ROOT on a free port,
# with extra lines inside http { } and server { }. Sets nginx_port and adds the process
# to bench_pids. Another program may take a port between the probe and the bind, so a
# failed start is retried on a fresh port.
bench_nginx() {
    local root=$1 http_lines=$2 server_lines=$3 dir="$work/nginx" conf user="" candidate pid
    mkdir -p "$dir"
    conf="$dir/nginx.conf"
    # Started as root, nginx's workers would run as nobody, who may not read the work
    # folder; it serves from its one process here, as the invoking user.
    [ "$(id -u)" -ne 0 ] || user="user $(id -un) $(id -gn);"
    nginx_port=""
    for _ in $(seq 1 10); do
        candidate=$((20000 + RANDOM % 40000))
        port_in_use "$candidate" && continue
        cat >"$conf" <<EOF
$user
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
    $http_lines
    client_body_temp_path $dir/client_body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    types { }
    default_type application/octet-stream;
    sendfile on;
    keepalive_timeout 65;
    server {
        listen 127.0.0.1:$candidate;
        root $root;
        $server_lines
    }
}
EOF
        # -e keeps the log nginx opens before reading the config out of /var/log.
        nginx -p "$dir" -e "$dir/error.log" -c "$conf" &
        pid=$!
        for _ in $(seq 1 50); do
            kill -0 "$pid" 2>/dev/null || break
            if port_in_use "$candidate"; then
                nginx_port=$candidate
                bench_pids+=("$pid")
                return 0
            fi
            sleep 0.1
        done
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    echo "could not start nginx" >&2
    cat "$dir/error.log" >&2 || true
    exit 1
}

# --- Timing. bench_timed LABEL CMD...: runs the command under /usr/bin/time, its output
# in $work/stdout.txt and $work/stderr.txt; a failure ends the script. bench_record LABEL
# then keeps the run when it is the label's fastest so far (true when it was).
declare -A best_wall best_user best_sys best_rss all_walls
bench_timed() {
    local label=$1
    shift
    if ! /usr/bin/time -o "$work/time.txt" -f '%e %U %S %M' "$@" >"$work/stdout.txt" 2>"$work/stderr.txt"; then
        echo "$label: the run failed" >&2
        tail -n 20 "$work/stderr.txt" "$work/stdout.txt" >&2
        exit 1
    fi
}
bench_record() {
    local label=$1 wall user sys rss
    read -r wall user sys rss < <(tail -n 1 "$work/time.txt")
    echo "    $label: ${wall}s"
    all_walls[$label]="${all_walls[$label]:-}${all_walls[$label]:+ }$wall"
    if [ -z "${best_wall[$label]:-}" ] || awk -v a="$wall" -v b="${best_wall[$label]}" 'BEGIN { exit !(a < b) }'; then
        best_wall[$label]=$wall
        best_user[$label]=$user
        best_sys[$label]=$sys
        best_rss[$label]=$rss
        return 0
    fi
    return 1
}

# Figures of the best run; bench_bytes is the amount moved per run. A zero wall time
# (too small a file) would divide by zero; it is clamped to the timer's resolution.
bench_bytes=0
mbs() { awk -v b="$bench_bytes" -v s="$1" 'BEGIN { if (s < 0.01) s = 0.01; printf "%.1f", b / 1e6 / s }'; }
cpu_per_gib() { awk -v b="$bench_bytes" -v u="$1" -v s="$2" 'BEGIN { printf "%.3f", (u + s) / (b / 1073741824) }'; }
rss_mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
label_mbs() { mbs "${best_wall[$1]}"; }
label_cpu() { cpu_per_gib "${best_user[$1]}" "${best_sys[$1]}"; }
# The spread of a label's wall times: slowest over fastest.
label_spread() {
    echo "${all_walls[$1]}" | awk '{ lo = $1; hi = $1; for (i = 2; i <= NF; ++i) { if ($i < lo) lo = $i; if ($i > hi) hi = $i }
        if (lo <= 0) print "n/a"; else printf "%.2f", hi / lo }'
}
bench_header() { printf "%-22s %8s %9s %11s %14s\n" "contender" "wall s" "MB/s" "CPU s/GiB" "peak RSS MiB"; }
bench_row() {
    printf "%-22s %8s %9s %11s %14s\n" "$1" "${best_wall[$1]}" "$(label_mbs "$1")" "$(label_cpu "$1")" \
        "$(rss_mib "${best_rss[$1]}")"
}
