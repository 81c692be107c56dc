#!/bin/sh
# Shows the window on a virtual X display, saves docs/screenshot.png and checks that its
# Chinese captions are drawn with real glyphs.
# Usage: scripts/ui-screenshot.sh [OUTPUT.png]   (BUILD_DIR chooses the build, build/release)
set -e
cd "$(dirname "$0")/.."
out="${1:-docs/screenshot.png}"
build="${BUILD_DIR:-build/release}"
sh scripts/deps.sh build test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCP2_BUILD_TESTS=ON
cmake --build "$build" --target ui_screenshot
mkdir -p "$(dirname "$out")"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$build/tests/ui/ui_screenshot" "$out"
