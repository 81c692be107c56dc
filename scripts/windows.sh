#!/bin/sh
# The Windows programs, cross-built with mingw-w64 and tested under Wine.
#   sh scripts/windows.sh          build, run the tests under Wine, make the release zip
#   sh scripts/windows.sh test     build and run the tests under Wine
#   sh scripts/windows.sh zip      build and make dist/cp2utf16-1.0.0-win64.zip
# The build is build/win64; Wine keeps its own prefix in build/wine (first start: ~20 s).
set -e
cd "$(dirname "$0")/.."
what="${1:-all}"
sh scripts/deps.sh

build=build/win64
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCP2_WERROR=ON
cmake --build "$build" -j "$(nproc)"

run_tests() {
  WINEPREFIX="$(pwd)/build/wine"
  WINEDEBUG=-all
  WINEDLLOVERRIDES="mscoree,mshtml="
  WINEARCH=win64
  export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES WINEARCH
  [ -f "$WINEPREFIX/system.reg" ] || wineboot -u >/dev/null 2>&1
  # One server for every test program saves seconds on each start.
  wineserver -p
  status=0
  # Verbose, so that every skipped case shows with its reason.
  ctest --test-dir "$build" -V || status=$?
  wineserver -k || true
  return $status
}

make_zip() {
  stage="$build/zip"
  rm -rf "$stage"
  mkdir -p "$stage" dist
  cp "$build/src/cli/cp2utf16-cli.exe" README.md "$stage/"
  if [ -f "$build/src/win32/cp2utf16.exe" ]; then
    cp "$build/src/win32/cp2utf16.exe" "$stage/"
  else
    echo "windows.sh: the window cp2utf16.exe was not built; the zip is made without it" >&2
  fi
  if [ -f LICENSE ]; then
    cp LICENSE "$stage/"
  else
    echo "windows.sh: no LICENSE in the tree; the zip is made without it" >&2
  fi
  zip="$(pwd)/dist/cp2utf16-1.0.0-win64.zip"
  rm -f "$zip"
  (cd "$stage" && python3 -m zipfile -c "$zip" *)
  echo "windows.sh: wrote dist/cp2utf16-1.0.0-win64.zip:"
  python3 -m zipfile -l "$zip"
}

case "$what" in
  test) run_tests ;;
  zip) make_zip ;;
  all) run_tests && make_zip ;;
  *) echo "usage: sh scripts/windows.sh [test|zip]" >&2; exit 2 ;;
esac
