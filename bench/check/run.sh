#!/usr/bin/env bash
# Times --check against a conversion of the same files: the 10,000 small files and the 64 MiB
# file of bench/make_corpus.py, in 949. Each round: a fresh copy of the inputs, synced outside
# the timed part; then --check -c 949, --check -c auto, the conversion (-s, the way bench/run.sh
# converts the small files; in place for the big file) and --strict --keep-going -c auto.
# Prints medians and the ratio check / conversion; exits 1 when --check -c 949 is slower than
# the conversion. Settings (environment): ROUNDS (5), BUILD_DIR (build/bench), CP2_CORPUS
# (build/corpus), CP2_BENCH_WORK (build/bench-work/check).
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/../.."
sh scripts/deps.sh build bench
root=$PWD
rounds=${ROUNDS:-5}
build=${BUILD_DIR:-build/bench}
corpus=${CP2_CORPUS:-$root/build/corpus}
work=${CP2_BENCH_WORK:-$root/build/bench-work/check}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCP2_BUILD_BENCH=ON \
  -DCP2_BUILD_TESTS=OFF -DCP2_BUILD_UI=OFF >/dev/null
log=$(cmake --build "$build" --target cp2utf16-cli 2>&1) || { echo "$log" >&2; exit 2; }
cli=$(cd "$build" && pwd)/src/cli/cp2utf16-cli
python3 bench/make_corpus.py --out "$corpus" >/dev/null

mkdir -p "$work"
work=$(cd "$work" && pwd)
results=$work/results.tsv
: >"$results"

restore() {
  rm -rf "$work/small" "$work/big"
  cp -a "$corpus/small/949" "$work/small"
  mkdir -p "$work/big"
  cp "$corpus/big/949.txt" "$work/big/in.txt"
  sync
}

# measure SET NAME EXPECTED-STATUS COMMAND...
measure() {
  local set=$1 name=$2 want=$3 t0 t1 status=0
  shift 3
  t0=$EPOCHREALTIME
  "$@" >"$work/out.txt" 2>"$work/err.txt" || status=$?
  t1=$EPOCHREALTIME
  if [ "$status" != "$want" ]; then
    echo "check/run.sh: $set $name exited with $status, not $want" >&2
    tail -3 "$work/out.txt" "$work/err.txt" >&2
    exit 2
  fi
  printf '%s\t%s\t%s\n' "$set" "$name" "$(echo "$t1 - $t0" | bc -l)" >>"$results"
}

sed "s|^|$work/small/|" "$corpus/small-949.list" >"$work/small.list"
for ((r = 0; r <= rounds; r++)); do
  restore
  measure small "check 949" 0 "$cli" --check -c 949 --files-from "$work/small.list"
  measure small "check auto" 0 "$cli" --check -c auto --files-from "$work/small.list"
  measure big "check 949" 0 "$cli" --check -c 949 "$work/big/in.txt"
  measure big "check auto" 0 "$cli" --check -c auto "$work/big/in.txt"
  measure small "convert 949" 0 "$cli" -c 949 -s --files-from "$work/small.list"
  measure big "convert 949" 0 "$cli" -c 949 "$work/big/in.txt"
  restore
  measure small "strict auto" 0 "$cli" -c auto --strict --keep-going -s --files-from \
    "$work/small.list"
  measure big "strict auto" 0 "$cli" -c auto --strict --keep-going "$work/big/in.txt"
  [ "$r" != 0 ] || : >"$results" # the first round only warms the caches
done

python3 - "$results" <<'EOF'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    s, name, t = line.rstrip("\n").split("\t")
    times.setdefault((s, name), []).append(float(t))
print("| set | run | median s | min s | max s | / convert 949 |")
print("|---|---|---:|---:|---:|---:|")
ok = True
for s in ("small", "big"):
    base = statistics.median(times[(s, "convert 949")])
    for name in ("check 949", "check auto", "convert 949", "strict auto"):
        t = times[(s, name)]
        m = statistics.median(t)
        print("| %s | %s | %.3f | %.3f | %.3f | %.2f |" % (s, name, m, min(t), max(t), m / base))
    ok = ok and statistics.median(times[(s, "check 949")]) <= base
print("PASS" if ok else "FAIL", "--check -c 949 at least as fast as converting the same files")
sys.exit(0 if ok else 1)
EOF
