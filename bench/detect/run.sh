#!/bin/sh
# Measures -c auto on the code-shaped corpus: builds the command line and detect_bench
# (Release, BUILD_DIR, default build/bench-detect), makes the corpus once (CORPUS, default
# build/detect-corpus), runs `cp2utf16-cli --check -c auto` over it and tallies the lines; then
# the same over real labelled text from Debian source packages (REAL, default
# build/detect-real, made from DEBSRC/src, default /tmp/cp2-deb-src, which
# `sh bench/detect/fetch_debsrc.sh DEBSRC` fills once; said missing, and passed over, when it
# is not there); then runs detect_bench (the calibration, and the detectors of ICU and
# uchardet alone) unless NO_DETECT_BENCH=1.
# CLI=PATH runs another build's command line instead (an older revision, for a before/after).
set -e
cd "$(dirname "$0")/../.."
build="${BUILD_DIR:-build/bench-detect}"
corpus="${CORPUS:-build/detect-corpus}"
real="${REAL:-build/detect-real}"
debsrc="${DEBSRC:-/tmp/cp2-deb-src}"
[ -f "$corpus/manifest.tsv" ] || python3 bench/detect/make_corpus.py "$corpus"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCP2_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target cp2utf16-cli detect_bench
cli="$(realpath "${CLI:-$build/src/cli/cp2utf16-cli}")"
tail -n +2 "$corpus/manifest.tsv" | cut -f1 >"$corpus/list"
(cd "$corpus" && "$cli" --check -c auto --files-from list >check.txt) || true
python3 bench/detect/tally.py "$corpus" "$corpus/check.txt"
if [ ! -f "$real/manifest.tsv" ] && [ -d "$debsrc/src" ]; then
  python3 bench/detect/make_real.py "$debsrc/src" "$real"
fi
if [ -f "$real/manifest.tsv" ]; then
  echo
  echo "Real labelled text ($real; packages: $(tail -n +2 "$real/packages.tsv" | tr '\t\n' '= '))"
  tail -n +2 "$real/manifest.tsv" | cut -f1 >"$real/list"
  (cd "$real" && "$cli" --check -c auto --files-from list >check.txt) || true
  python3 bench/detect/tally.py "$real" "$real/check.txt"
else
  echo
  echo "Real labelled text: missing ($debsrc/src holds no source packages; fetch them once with"
  echo "sh bench/detect/fetch_debsrc.sh $debsrc, or set DEBSRC)"
fi
[ "${NO_DETECT_BENCH:-0}" = 1 ] || "$build/bench/detect/detect_bench" "$corpus"
