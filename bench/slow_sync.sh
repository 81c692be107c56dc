#!/usr/bin/env bash
# The tail of -s runs while another program fills the page cache of the same file system, so
# that a sync of the whole file system is slow: each run converts 2,000 files of about 2 KB
# while a writer puts NOISE_MIB there, unsynced, as the run starts. Prints each run's time and
# syncs, then the median and the worst.
# Usage: bench/slow_sync.sh [CLI] (default: the Release build of bench/run.sh); RUNS (15),
# NOISE_MIB (128), CP2_CORPUS (build/corpus), CP2_BENCH_WORK (build/bench-work).
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
runs=${RUNS:-15}
noise=${NOISE_MIB:-128}
corpus=${CP2_CORPUS:-$PWD/build/corpus}
work=${CP2_BENCH_WORK:-$PWD/build/bench-work}/slow-sync
cli=${1:-$PWD/build/bench/src/cli/cp2utf16-cli}
command -v strace >/dev/null || { echo "slow_sync.sh: strace is missing (package strace)" >&2; exit 2; }
[ -x "$cli" ] || { echo "slow_sync.sh: no program at $cli (run bench/run.sh first)" >&2; exit 2; }
python3 bench/make_corpus.py --out "$corpus" >/dev/null
mkdir -p "$work"

echo "program $cli; $runs runs; $noise MiB written beside; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'run\tseconds\tsyncfs\tfsync\n'
for ((r = 1; r <= runs; r++)); do
  rm -rf "$work/files" "$work/noise"
  cp -a "$corpus/sized/2k" "$work/files"
  sed "s|^|$work/files/|" "$corpus/sized-2k.list" >"$work/list"
  sync
  # Dirty data of another program, written while the run goes on and never synced by it.
  dd if=/dev/zero of="$work/noise" bs=1M count="$noise" status=none &
  writer=$!
  t0=$EPOCHREALTIME
  strace -f --seccomp-bpf -e trace=syncfs,fsync -c -o "$work/strace.txt" \
    "$cli" -c 949 -s --files-from "$work/list" >/dev/null
  t1=$EPOCHREALTIME
  wait "$writer"
  calls() { awk -v n="$1" '$NF == n { c = $4 } END { print c + 0 }' "$work/strace.txt"; }
  printf '%s\t%.3f\t%s\t%s\n' "$r" "$(echo "$t1 - $t0" | bc)" "$(calls syncfs)" "$(calls fsync)"
done | tee "$work/runs.tsv"
rm -rf "$work/files" "$work/noise"
sort -t "$(printf '\t')" -k2,2n "$work/runs.tsv" | awk -F'\t' '{ t[NR] = $2; f = $4 > f ? $4 : f }
  END { printf "median %.3f s, worst %.3f s, most fsync calls in a run %d\n",
        (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2), t[NR], f }'
