#!/usr/bin/env bash
# Pictures of the window in the states a download passes through and of its dialogs,
# for people to look at (no test compares them): build/screenshots/*.png, drawn without
# a screen and cut to the window's outline, and the same at device pixel ratio 2 in
# build/screenshots/scale2/. The window's own tests take them while they drive it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_deps test
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target window_tests
out=$PWD/build/screenshots
rm -rf "$out"
mkdir -p "$out/scale2"
filter='WindowDownloadTest.*:WindowFormTest.CollapsedShape*:WindowFormTest.ExitChoice*'
QT_QPA_PLATFORM=offscreen BRISKLANE_SCREENSHOTS=$out \
    build/release/tests/window_tests --gtest_filter="$filter" >"$out/run.log" 2>&1 ||
    { tail -n 30 "$out/run.log"; exit 1; }
QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=2 BRISKLANE_SCREENSHOTS=$out/scale2 \
    build/release/tests/window_tests --gtest_filter="$filter" >"$out/scale2/run.log" 2>&1 ||
    { tail -n 30 "$out/scale2/run.log"; exit 1; }
echo "screenshots in $out:"
(cd "$out" && ls ./*.png scale2/*.png)
