#!/bin/sh
# Builds the Debian packages cp2utf16-cli and cp2utf16 into dist/ (a Release build with Debian's
# hardening flags, stripped) and runs lintian on them.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh build package
build=build/package
# Every hardening feature Debian has, bind-now included.
DEB_BUILD_MAINT_OPTIONS=hardening=+all
export DEB_BUILD_MAINT_OPTIONS
# Times in the package are those of the newest changelog entry, so a rebuild gives the same bytes.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l data/deb/changelog -STimestamp)}
export SOURCE_DATE_EPOCH
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCP2_BUILD_TESTS=OFF \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
cmake --build "$build" -j "$(nproc)"
rm -rf "$build/cpack"
(cd "$build" && cpack -B cpack)
mkdir -p dist
rm -f dist/cp2utf16_*.deb dist/cp2utf16-cli_*.deb
debs=""
for deb in "$build"/cpack/*.deb; do
  cp "$deb" dist/
  debs="$debs dist/$(basename "$deb")"
  echo "package: dist/$(basename "$deb")"
done
# Warnings fail too: the packages are meant to draw none.
# shellcheck disable=SC2086
lintian --fail-on error,warning $debs
