#!/bin/sh
# Builds the programs and starts the window (or the command line front end's help without Qt).
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCP2_BUILD_TESTS=OFF
cmake --build build/release -j "$(nproc)"
if [ -x build/release/src/ui/cp2utf16 ]; then
  exec build/release/src/ui/cp2utf16 "$@"
fi
exec build/release/src/cli/cp2utf16-cli --help
