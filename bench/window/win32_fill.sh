#!/bin/sh
# The Win32 window's file list filling under Wine (bench/window/win32_fill_bench.cpp): the real
# window's scan of LINES paths (default 200,000), then, with WAYS set, a bare edit box filled in
# each of those ways. Cross-builds the bench into WIN_BUILD (build/win64); Wine's prefix is
# WIN_PREFIX (build/wine), made on first use.
#   sh bench/window/win32_fill.sh [LINES]
#   WAYS="settext 100 grow:16 short,grow:16 own,grow:16" sh bench/window/win32_fill.sh 20000
set -e
cd "$(dirname "$0")/../.."
lines=${1:-200000}
build="${WIN_BUILD:-build/win64}"
sh scripts/deps.sh windows wine
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCP2_WERROR=ON -DCP2_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 2 --target win32_fill_bench >/dev/null
WINEPREFIX="$(pwd)/${WIN_PREFIX:-build/wine}"
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
WINEARCH=win64
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES WINEARCH
# The fonts as scripts/windows.sh sets them up (run it once first for the same pictures).
if [ -f "$WINEPREFIX-fonts/fonts.conf" ]; then
  FONTCONFIG_FILE="$WINEPREFIX-fonts/fonts.conf"
  export FONTCONFIG_FILE
fi
display=90
while [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
DISPLAY=":$display"
export DISPLAY
trap 'wineserver -k 2>/dev/null || true; kill $xvfb_pid 2>/dev/null || true' EXIT
wineserver -p
wineboot -u </dev/null >/dev/null 2>&1
bench="$build/bench/window/win32_fill_bench.exe"
wine "$bench" window "$lines" </dev/null
for way in ${WAYS:-}; do
  wine "$bench" edit "$way" "$lines" </dev/null || true
done
