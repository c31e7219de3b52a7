#!/usr/bin/env bash
# Builds a local package world and runs the console downloader in it:
#   demo-world/package/   the four package files (made once, random data)
#   demo-world/nginx/     a private nginx serving them on a loopback port (kept between runs),
#                         the resource list over HTTPS and two mirror servers
#   demo-world/tls/       the demo's certificate authority and the list server's certificate
#   demo-world/stats/     what the demo's statistics server received
#   demo-world/tracker/   opentracker on loopback, and an aria2c seed of main.z01 announcing
#                         to it (both only while the demo runs; skipped when not installed)
#   demo-world/deploy.json, demo-world/brisklane-cli   the deployment and the packed program
#   demo-world/data/      the program's data folder (job file, logs, resume data)
#   demo-world/games/     the folder the player picked; the package lands in .../Orlanta10117
# Run it again and the downloader resumes, or finds the package complete and installs.
# Arguments go to brisklane-cli (for example --speed-limit 5000 or --verify no).
# BRISKLANE_DEMO_PROGRAM=window runs the window program instead (it takes no arguments;
# the folder is chosen with its change-folder button).
set -euo pipefail
# nginx lives in /usr/sbin, which an ordinary user's PATH leaves out.
PATH=$PATH:/usr/sbin:/sbin
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BRISKLANE_BUILD:-$root/build/release}
world=${BRISKLANE_DEMO_WORLD:-$root/demo-world}
cli=$build/ui/console/brisklane-cli
name=brisklane-cli
if [ "${BRISKLANE_DEMO_PROGRAM:-console}" = window ]; then
    cli=$build/ui/window/brisklane
    name=brisklane
fi
pack=$build/tools/pack/brisklane-pack
for f in "$cli" "$pack"; do
    [ -x "$f" ] || { echo "demo: $f is missing; build first (scripts/demo.sh does)" >&2; exit 1; }
done
mkdir -p "$world/package" "$world/nginx" "$world/data" "$world/games"

# --- The package: an installer script and three archives of random data.
pkg=$world/package
if [ ! -f "$pkg/.complete" ]; then
    echo "demo: generating the package (3 MiB, 160 MiB, 200 MiB, 40 MiB)"
    {
        printf '#!/bin/sh\n'
        printf '# Demo installer of the Orlanta package.\n'
        printf 'echo "Orlanta installer started in $(pwd)"\n'
        printf 'for f in main.zip main.z01 patch.pak; do\n'
        printf '    [ -f "$f" ] && echo "  found $f ($(wc -c <"$f") bytes)"\n'
        printf 'done\n'
        printf 'echo "Orlanta installer: done"\n'
        printf ': > .installer-done\n'
        printf 'exit 0\n'
        # Padding to the installer's usual size; the shell never reads past exit.
        head -c 2359296 /dev/urandom | base64 -w 76 | sed 's/^/# /'
    } >"$pkg/setup.sh"
    head -c $((160 << 20)) /dev/urandom >"$pkg/main.zip"
    head -c $((200 << 20)) /dev/urandom >"$pkg/main.z01"
    head -c $((40 << 20)) /dev/urandom >"$pkg/patch.pak"
    touch "$pkg/.complete"
fi

# --- nginx on a loopback port that stays the same between runs (the packed URLs name it).
ngx=$world/nginx
port_free() {
    python3 - "$1" <<'PY'
import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
PY
}
stop_nginx() {
    if [ -f "$ngx/nginx.pid" ]; then
        kill "$(cat "$ngx/nginx.pid")" 2>/dev/null || true
        rm -f "$ngx/nginx.pid"
    fi
}
stop_nginx
# A loopback port kept in demo-world/NAME between runs while it stays free.
pick_port() {
    local p
    p=$(cat "$world/$1" 2>/dev/null || echo "")
    if [ -z "$p" ] || ! port_free "$p"; then
        p=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
        echo "$p" >"$world/$1"
    fi
    echo "$p"
}
port=$(pick_port port)
list_port=$(pick_port port-list)
mirror1_port=$(pick_port port-mirror1)
mirror2_port=$(pick_port port-mirror2)
stats_port=$(pick_port port-stats)

# --- The resource list's server speaks HTTPS with a certificate of the demo's own
# authority, which the deployment packs.
tls=$world/tls
if [ ! -f "$tls/server.pem" ]; then
    mkdir -p "$tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=brisklane-demo-ca \
        -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$tls/server.key" \
        -out "$tls/server.csr" 2>/dev/null
    echo "subjectAltName=IP:127.0.0.1" >"$tls/server.ext"
    openssl x509 -req -days 3650 -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
        -CAcreateserial -extfile "$tls/server.ext" -out "$tls/server.pem" 2>/dev/null
fi
mkdir -p "$ngx/tmp"
# Started as root, nginx serves through workers running as nobody, who cannot read a
# world inside a folder closed to others (a clone in /root or in a 0700 home folder):
# let them run as the invoking user. Anyone else's nginx keeps its own user anyway.
user_line=""
[ "$(id -u)" -ne 0 ] || user_line="user $(id -un) $(id -gn);"
cat >"$ngx/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $ngx/nginx.pid;
error_log $ngx/error.log;
events { worker_connections 256; }
http {
    access_log $ngx/access.log;
    client_body_temp_path $ngx/tmp/body;
    proxy_temp_path $ngx/tmp/proxy;
    fastcgi_temp_path $ngx/tmp/fastcgi;
    uwsgi_temp_path $ngx/tmp/uwsgi;
    scgi_temp_path $ngx/tmp/scgi;
    sendfile on;
    keepalive_timeout 65;
    types { }
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$port;
        # A per-connection limit, so that the progress can be watched.
        location /package/ { alias $pkg/; limit_rate ${BRISKLANE_DEMO_RATE:-12m}; }
    }
    server {
        listen 127.0.0.1:$list_port ssl;
        ssl_certificate $tls/server.pem;
        ssl_certificate_key $tls/server.key;
        root $world/list;
    }
    server {
        listen 127.0.0.1:$mirror1_port;
        access_log $ngx/mirror1.log;
        location /mirror/ { alias $pkg/; limit_rate ${BRISKLANE_DEMO_RATE:-12m}; }
    }
    server {
        listen 127.0.0.1:$mirror2_port;
        access_log $ngx/mirror2.log;
        location /mirror/ { alias $pkg/; limit_rate ${BRISKLANE_DEMO_RATE:-12m}; }
    }
}
CONF
# The resource list: peer-to-peer on, and both mirrors for every package file.
mkdir -p "$world/list"
{
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<project><configs><p2p-switch>on</p2p-switch></configs><resources>'
    n=0
    for f in setup.sh main.zip main.z01 patch.pak; do
        n=$((n + 1))
        echo "<resource id=\"$n\" task=\"http://127.0.0.1:$port/package/$f\">"
        echo "<cdn id=\"1\" name=\"demo\" middle-dir=\"/mirror/\" file-name=\"$f\" open=\"true\">"
        echo "<ip>127.0.0.1:$mirror1_port</ip><ip>127.0.0.1:$mirror2_port</ip></cdn></resource>"
    done
    echo '</resources></project>'
} >"$world/list/resources.xml"
# -e: the log nginx opens before it reads the configuration, kept out of /var/log.
log_mark=$(stat -c %s "$ngx/error.log" 2>/dev/null || echo 0)
nginx -c "$ngx/nginx.conf" -p "$ngx" -e "$ngx/error.log" 2>"$ngx/start.log" ||
    { cat "$ngx/start.log" >&2; exit 1; }
# The statistics server, recording what it receives for the summary at the end.
mkdir -p "$world/stats"
: >"$world/stats/received"
python3 "$root/tools/demo/stats_sink.py" "$stats_port" "$world/stats/received" &
stats_pid=$!
stop_all() {
    stop_nginx
    kill "$stats_pid" 2>/dev/null || true
}
trap stop_all EXIT

base=http://127.0.0.1:$port/package

# --- Ask for every package file before the downloader starts: a server that cannot serve
# them answers each of its requests with an error, and it would wait for ever.
http_status() { # port path: the status and its reason ("200 OK"), or nothing without an answer
    local status=""
    { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 0
    printf 'HEAD %s HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n' "$2" "$1" >&3
    read -r -t 10 _ status <&3 || true
    exec 3<&-
    echo "${status%$'\r'}"
}
for f in setup.sh main.zip main.z01 patch.pak; do
    status=$(http_status "$port" "/package/$f")
    [ "${status%% *}" = 200 ] && continue
    echo "demo: the demo server answers ${status:-nothing} for $base/$f, so the downloader cannot fetch it." >&2
    said=$(tail -c +$((log_mark + 1)) "$ngx/error.log" 2>/dev/null | tail -n 3 || true)
    [ -z "$said" ] || printf 'demo: nginx says (in %s):\n%s\n' "$ngx/error.log" "$(echo "$said" | sed 's/^/    /')" >&2
    echo "demo: nginx serves as $(id -un) from $pkg; that user must be able to read it and enter every" >&2
    echo "      folder above it. Make them readable, or put the demo world elsewhere, for example" >&2
    echo "      BRISKLANE_DEMO_WORLD=/tmp/demo-world scripts/demo.sh" >&2
    exit 1
done

# --- A tracker and one seed, so that the package comes from servers and peers together.
trk=$world/tracker
trackers_json=""
tracker_pid=""
seed_pid=""
stop_peers() {
    for p in $seed_pid $tracker_pid; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
}
trap 'stop_peers; stop_nginx' EXIT
if command -v opentracker >/dev/null && command -v aria2c >/dev/null && command -v mktorrent >/dev/null; then
    mkdir -p "$trk/torrents"
    tport=$(cat "$world/tracker-port" 2>/dev/null || echo "")
    if [ -z "$tport" ] || ! port_free "$tport"; then
        tport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
        echo "$tport" >"$world/tracker-port"
    fi
    announce=http://127.0.0.1:$tport/announce
    : >"$trk/whitelist"
    for f in setup.sh main.zip main.z01 patch.pak; do
        # The packer's torrents hold the same info dictionary (name, length, 1 MiB pieces).
        # Made again on every run: they name the tracker's port of this run.
        rm -f "$trk/torrents/$f.torrent"
        mktorrent -l 20 -a "$announce" -o "$trk/torrents/$f.torrent" "$pkg/$f" >/dev/null
        aria2c -S "$trk/torrents/$f.torrent" | awk '/Info Hash:/ { print $3 }' >>"$trk/whitelist"
    done
    echo "access.whitelist /whitelist" >"$trk/opentracker.conf"
    # opentracker drops to nobody and chroots into its folder.
    chmod 755 "$trk"
    opentracker -i 127.0.0.1 -p "$tport" -P "$tport" -d "$trk" -u nobody -f "$trk/opentracker.conf" \
        >"$trk/opentracker.log" 2>&1 &
    tracker_pid=$!
    sport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    aria2c --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
        --seed-ratio=0 --bt-seed-unverified=true --bt-tracker-interval=5 --listen-port="$sport" \
        --max-upload-limit="${BRISKLANE_DEMO_SEED_RATE:-8M}" --console-log-level=warn --summary-interval=0 \
        -d "$pkg" "$trk/torrents/main.z01.torrent" >"$trk/seed.log" 2>&1 &
    seed_pid=$!
    # The seed's first announce, so that the downloader's first answer names it.
    sleep 3
    trackers_json="\"trackers\": [\"$announce\"],"
    echo "demo: opentracker on 127.0.0.1:$tport, an aria2c seed of main.z01 on port $sport"
else
    echo "demo: opentracker, aria2c or mktorrent missing: the package comes from the server alone"
fi

# --- The deployment and the packed program (packed again only when something changed).
cat >"$world/deploy.json.new" <<JSON
{
  "resourceList": "https://127.0.0.1:$list_port/resources.xml",
  "resourceListCa": "tls/ca.pem",
  "files": [
    {"url": "$base/setup.sh", "name": "setup.sh", "path": "package/setup.sh"},
    {"url": "$base/main.zip", "name": "main.zip", "path": "package/main.zip"},
    {"url": "$base/main.z01", "name": "main.z01", "path": "package/main.z01"},
    {"url": "$base/patch.pak", "name": "patch.pak", "path": "package/patch.pak"}
  ],
  $trackers_json
  "pieceLength": 1048576,
  "statistics": {
    "submitUrls": ["http://127.0.0.1:$stats_port/launchersubmit/eventInfoSubmit"],
    "batchSubmitUrls": ["http://127.0.0.1:$stats_port/launchersubmit/eventListSubmit"]
  },
  "version": "1.0.3.0"
}
JSON
if ! cmp -s "$world/deploy.json.new" "$world/deploy.json" || [ "$cli" -nt "$world/$name" ] ||
    [ ! -x "$world/$name" ]; then
    mv "$world/deploy.json.new" "$world/deploy.json"
    # A copy of the other program packed for an earlier deployment is stale too.
    rm -f "$world/brisklane-cli" "$world/brisklane"
    echo "demo: packing $name for http://127.0.0.1:$port"
    "$pack" --deployment "$world/deploy.json" --program "$cli" --output "$world/$name"
else
    rm -f "$world/deploy.json.new"
fi

# --- Run the downloader as a player would, with everything kept inside the demo world.
save=$world/games/Orlanta10117
if [ "$name" = brisklane ]; then
    echo "demo: starting the window; its folder button picks the save folder (for example $world/games)"
else
    echo "demo: starting the downloader (save folder $save)"
fi
rm -f "$save/.installer-done"
set +e
if [ "$name" = brisklane ]; then
    XDG_DATA_HOME=$world/data BRISKLANE_LISTEN_ADDRESS=127.0.0.1 "$world/$name"
else
    XDG_DATA_HOME=$world/data BRISKLANE_LISTEN_ADDRESS=127.0.0.1 \
        "$world/$name" --save-dir "$world/games" "$@"
fi
code=$?
set -e
echo "demo: $name exited with code $code"
for m in 1 2; do
    echo "demo: mirror $m served $(grep -c ' 20[06] ' "$ngx/mirror$m.log" 2>/dev/null || echo 0) requests"
done
python3 "$root/tools/demo/stats_sink.py" --show "$world/stats/received"
case " $* " in *" --no-install "*) installs=no ;; *) installs=yes ;; esac
if [ "$code" -eq 0 ] && [ "$installs" = yes ]; then
    # The installer runs on after the downloader has closed; its output ends the demo.
    for _ in $(seq 1 150); do
        [ -f "$save/.installer-done" ] && break
        sleep 0.1
    done
fi
exit $code
