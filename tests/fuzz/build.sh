#!/bin/sh
# Configures and builds the libFuzzer targets with clang into build/h-fuzz (or $1).
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/h-fuzz}
sh "$root/scripts/deps.sh" build fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCP2_FUZZ=ON -DCP2_BUILD_TESTS=OFF -DCP2_BUILD_UI=OFF -DCP2_WERROR=ON >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target decode_fuzz roundtrip_fuzz code_page_text_fuzz \
  wildcard_fuzz lines_fuzz
