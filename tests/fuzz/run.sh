#!/bin/sh
# Builds the fuzz targets and runs each for a bounded time: run.sh [SECONDS] [TARGET...].
# New inputs go to build/h-fuzz/corpus/<target>; crashes to build/h-fuzz/crashes/<target>.
# Targets run one after another, each in one process at low priority, so one core is used.
# To replay a finding: build/h-fuzz/tests/fuzz/<target>_fuzz <crash file>.
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$here/../../build/h-fuzz}
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-decode_fuzz roundtrip_fuzz code_page_text_fuzz wildcard_fuzz lines_fuzz}
sh "$here/build.sh" "$build"
status=0
for t in $targets; do
  name=${t%_fuzz}
  mkdir -p "$build/corpus/$name" "$build/crashes/$name"
  echo "== $t for ${seconds}s"
  # The shared corpus is read only; what the run finds goes to the build folder.
  nice -n 10 "$build/tests/fuzz/$t" -max_total_time="$seconds" \
    -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$name/" "$build/corpus/$name" "$here/corpus/$name" \
    || status=1
done
exit $status
