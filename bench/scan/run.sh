#!/bin/sh
# Builds the scan benchmark in Release and times it against find(1); see bench.py.
# BUILD_DIR (default build/bench) and ROUNDS (default 9) may be set; the tree is made once
# under bench/corpus/scan_tree.
set -e
cd "$(dirname "$0")/../.."
sh scripts/deps.sh build bench
build=${BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCP2_BUILD_BENCH=ON \
  -DCP2_BUILD_TESTS=OFF -DCP2_BUILD_UI=OFF >/dev/null
cmake --build "$build" --target scan_bench >/dev/null
# The front end is timed too when it builds; the scan alone decides the run.
cmake --build "$build" --target cp2utf16-cli >/dev/null 2>&1 || rm -f "$build/src/cli/cp2utf16-cli"
python3 bench/scan/bench.py "$build/bench/scan/scan_bench" "$build/src/cli/cp2utf16-cli" \
  "$PWD/bench/corpus/scan_tree"
