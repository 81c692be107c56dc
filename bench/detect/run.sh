#!/bin/sh
# Measures -c auto on the code-shaped corpus: builds the command line and detect_bench
# (Release, BUILD_DIR, default build/bench-detect), makes the corpus once (CORPUS, default
# build/detect-corpus), runs `cp2utf16-cli --check -c auto` over it and tallies the lines, then
# runs detect_bench (the calibration and the detectors of ICU and uchardet alone).
# CLI=PATH runs another build's command line instead (an older revision, for a before/after).
set -e
cd "$(dirname "$0")/../.."
build="${BUILD_DIR:-build/bench-detect}"
corpus="${CORPUS:-build/detect-corpus}"
[ -f "$corpus/manifest.tsv" ] || python3 bench/detect/make_corpus.py "$corpus"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCP2_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target cp2utf16-cli detect_bench
cli="$(realpath "${CLI:-$build/src/cli/cp2utf16-cli}")"
tail -n +2 "$corpus/manifest.tsv" | cut -f1 >"$corpus/list"
(cd "$corpus" && "$cli" --check -c auto --files-from list >check.txt) || true
python3 bench/detect/tally.py "$corpus" "$corpus/check.txt"
"$build/bench/detect/detect_bench" "$corpus"
