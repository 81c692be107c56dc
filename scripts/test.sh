#!/bin/sh
# Builds and runs every test: a warnings-as-errors build, then an address/UB sanitizer build, a
# thread sanitizer build of the run's threads, then the Debian packages, each installed alone
# into a throw-away root and run from there.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh build test
jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCP2_WERROR=ON
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCP2_WERROR=ON -DCP2_SANITIZE=ON
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"
# The threads of a run (work ahead, staged files, the side sync, the scan feeding the run, the
# record's entries made ahead) under the thread sanitizer:
# only the test programs and cases that run them.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCP2_WERROR=ON -DCP2_TSAN=ON \
  -DCP2_BUILD_UI=OFF
cmake --build build/tsan -j "$jobs" --target test_conversion test_platform
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/tests/test_conversion \
  --gtest_brief=1 --gtest_filter='RunConversionTest.*:WorkAhead*:StagedConversion*:RunFaults*:ProducedPaths*:RunRecordTest.*'
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/tests/test_platform \
  --gtest_brief=1 --gtest_filter='StagedFileTest.*:RunScope*:ReplaceFileTest.*'
sh scripts/package.sh
sh tests/package/check_deb.sh dist/cp2utf16-cli_*.deb dist/cp2utf16_*.deb
# The Windows programs: cross-built, tested under Wine, and the release zip.
sh scripts/windows.sh
