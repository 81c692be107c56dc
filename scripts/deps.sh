#!/bin/sh
# Installs with apt-get what a task needs; a fresh Debian 12 needs nothing else.
# Usage: sh scripts/deps.sh GROUP...
#   build    build the programs and run the window (scripts/run.sh)
#   test     what the tests add (scripts/test.sh): GoogleTest, a virtual display and a window
#            manager, the manual page, desktop file and AppStream checks
#   package  the Debian packages and lintian (scripts/package.sh)
#   windows  the cross-build for Windows and its zip (scripts/windows.sh zip)
#   wine     the Windows tests and screenshot under Wine on a virtual display, with the fonts
#            the Wine prefix links the window's faces to
#   bench    the benchmarks (bench/), with the tools of its loop images
#   fuzz     the fuzzers (tests/fuzz/)
set -e
pkgs=""
for group in "$@"; do
  case "$group" in
    build)
      pkgs="$pkgs cmake ninja-build g++ pkg-config python3 libicu-dev libcli11-dev qt6-base-dev zlib1g-dev
        fonts-arphic-uming fonts-baekmuk" ;;
    test)
      pkgs="$pkgs libgtest-dev libgmock-dev qt6-translations-l10n xvfb xauth openbox x11-utils
        desktop-file-utils appstream man-db" ;;
    package) pkgs="$pkgs dpkg-dev file lintian" ;;
    windows)
      pkgs="$pkgs cmake ninja-build python3 libcli11-dev libgtest-dev libgmock-dev
        g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev" ;;
    wine) pkgs="$pkgs wine64 wine xvfb x11-utils imagemagick fonts-arphic-uming fonts-baekmuk" ;;
    bench) pkgs="$pkgs libbenchmark-dev libuchardet-dev time strace rsync btrfs-progs xfsprogs" ;;
    fuzz) pkgs="$pkgs clang libclang-rt-14-dev" ;;
    *)
      echo "deps.sh: unknown group '$group' (build, test, package, windows, wine, bench, fuzz)" >&2
      exit 2 ;;
  esac
done
[ -n "$pkgs" ] || { echo "usage: sh scripts/deps.sh GROUP..." >&2; exit 2; }
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    case " $missing " in *" $p "*) ;; *) missing="$missing $p" ;; esac
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
