#!/usr/bin/env bash
# Sets everything up and runs the downloader on its local demo package: builds the
# programs, then tools/demo/run.sh makes the package world (four files on a private
# nginx on loopback), packs the console downloader for it and runs it until the demo
# installer has started. With a display (DISPLAY or WAYLAND_DISPLAY) the window program
# runs, otherwise the console one; --console forces the console. Other arguments go to
# the console downloader (see README).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_deps demo
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
program=console
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    program=window
fi
args=()
for a in "$@"; do
    if [ "$a" = --console ]; then
        program=console
    else
        args+=("$a")
    fi
done
targets="brisklane-cli brisklane-pack"
[ "$program" = console ] || targets="$targets brisklane"
cmake --build build/release -j "$(nproc)" --target $targets
BRISKLANE_DEMO_PROGRAM=$program exec tools/demo/run.sh "${args[@]+"${args[@]}"}"
