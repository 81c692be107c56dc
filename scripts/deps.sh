#!/bin/sh
# Installs what building, testing and running need; a fresh Debian 12 needs nothing else.
set -e
pkgs="cmake make ninja-build g++ pkg-config python3 libicu-dev libgtest-dev libgmock-dev
  libbenchmark-dev libcli11-dev libuchardet-dev qt6-base-dev libgl-dev libqt6svg6
  qt6-translations-l10n fonts-arphic-uming fonts-baekmuk xvfb xauth clang libclang-rt-14-dev
  util-linux e2fsprogs time desktop-file-utils dpkg-dev file man-db g++-mingw-w64-x86-64-posix
  binutils-mingw-w64-x86-64 wine64 wine x11-utils imagemagick openbox"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
