#!/bin/sh
# Builds the window's scan driver and the command line in Release and compares their scans of the
# tree of bench/scan (made once under bench/corpus/scan_tree). BUILD_DIR (default
# build/bench-window), ROUNDS (default 7) and FILTER (default *.pas) may be set.
set -e
cd "$(dirname "$0")/../.."
sh scripts/deps.sh build bench
build=${BUILD_DIR:-build/bench-window}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCP2_BUILD_BENCH=ON \
  -DCP2_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target window_scan_bench window_pause_bench text_fill_bench cp2utf16-cli \
  >/dev/null
python3 bench/window/bench.py "$build/bench/window/window_scan_bench" \
  "$build/src/cli/cp2utf16-cli" "$PWD/bench/corpus/scan_tree" "${FILTER:-*.pas}"
# The longest pause of the window's event loop while the scan fills 200,000 lines (under 100 ms).
QT_QPA_PLATFORM=offscreen "$build/bench/window/window_pause_bench" 200000 100
