#!/usr/bin/env bash
# The window's drawing costs without a screen, at device pixel ratio 1 and 2: a full
# paint of each form, the progress bar's repaint and the shape (goals in the output).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_deps bench
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target window_bench
status=0
build/release/bench/window_bench "${1:-200}" || status=1
QT_SCALE_FACTOR=2 build/release/bench/window_bench "${1:-200}" || status=1
exit $status
