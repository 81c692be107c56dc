#!/usr/bin/env bash
# Times cp2utf16-cli against iconv + sync, a Python peer and cp + sync on the generated corpus.
#
# Every contender runs on the same files in each round, in an order that rotates from round to
# round; the inputs are copied fresh from the pristine corpus and synced before each one,
# outside the timed part. Prints medians, ratios, peak memory and PASS/FAIL per target; exits 1
# when a target fails. Settings (environment): ROUNDS (5), BUILD_DIR (build/bench),
# CP2_CORPUS (build/corpus), CP2_BENCH_WORK (build/bench-work), BIG_CODEPAGES ("949"; any of
# 949 936 950 1251), SETS ("big small sized calls"), SMALL_COUNTS ("2000 10000": how many of
# the small files each small set takes), PYTHON (python3). The sized sets are 2,000 files of
# about 2 KB and of about 23 KB; calls counts the system calls of a 400-file -s run (strace).
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
sh scripts/deps.sh build bench
root=$PWD
rounds=${ROUNDS:-5}
build=${BUILD_DIR:-build/bench}
corpus=${CP2_CORPUS:-$root/build/corpus}
work=${CP2_BENCH_WORK:-$root/build/bench-work}
codepages=${BIG_CODEPAGES:-949}
sets=${SETS:-big small sized calls}
small_counts=${SMALL_COUNTS:-2000 10000}
# The interpreter itself, not a wrapper script that would add its own start-up to every run.
python=$("${PYTHON:-python3}" -c 'import sys; print(sys.executable)')
peer=$root/bench/peers/convert.py

[ -x /usr/bin/time ] || { echo "run.sh: /usr/bin/time is missing (package time)" >&2; exit 2; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCP2_BUILD_BENCH=ON \
  -DCP2_BUILD_TESTS=OFF -DCP2_BUILD_UI=OFF >/dev/null
log=$(cmake --build "$build" --target cp2utf16-cli 2>&1) || { echo "$log" >&2; exit 2; }
cli=$(cd "$build" && pwd)/src/cli/cp2utf16-cli
"$python" bench/make_corpus.py --out "$corpus" --big "$(echo "$codepages" | tr ' ' ',')"

mkdir -p "$work"
work=$(cd "$work" && pwd)
results=$work/results.tsv
printf 'set\tcontender\tround\tstart\tend\tmaxrss_kib\tuser_s\tsys_s\n' >"$results"
: >"$work/sizes.tsv"

# measure SET CONTENDER ROUND COMMAND...: wall time around /usr/bin/time, which gives the peak
# resident memory of the command and everything it waited for.
measure() {
  local set=$1 name=$2 round=$3 t0 t1
  shift 3
  t0=$EPOCHREALTIME
  if ! /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt"; then
    echo "run.sh: $name failed:" >&2
    cat "$work/stderr.txt" "$work/time.txt" >&2
    exit 2
  fi
  t1=$EPOCHREALTIME
  [ "$round" != 0 ] || return 0 # the untimed first pass
  awk -F': ' -v s="$set" -v n="$name" -v r="$round" -v a="$t0" -v b="$t1" '
    /Maximum resident set size/ { m = $2 } /User time/ { u = $2 } /System time/ { y = $2 }
    END { printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", s, n, r, a, b, m, u, y }' \
    "$work/time.txt" >>"$results"
}

# The contenders in the order of round R: a rotation of the list, so that none always comes
# first after a restore.
rotate() {
  local r=$1
  shift
  local n=$# i
  local list=("$@")
  for ((i = 0; i < n; i++)); do echo "${list[(i + r) % n]}"; done
}

iconv_name() { case $1 in 949) echo CP949 ;; 936) echo CP936 ;; 950) echo CP950 ;; 1251) echo CP1251 ;; esac; }
codec_name() { case $1 in 949) echo cp949 ;; 936) echo gbk ;; 950) echo cp950 ;; 1251) echo cp1251 ;; esac; }

big_restore() {
  rm -f "$work/big/in.txt" "$work/big/in.txt.Unicode" "$work/big/iconv.out" \
    "$work/big/floor.out" "$work/big"/.cp2*
  cp "$corpus/big/$1.txt" "$work/big/in.txt"
  sync
}

big_run() { # CONTENDER CODEPAGE ROUND
  local set="big-$2" b=$work/big
  case $1 in
    ours) measure "$set" ours "$3" "$cli" -c "$2" "$b/in.txt" ;;
    ours-s) measure "$set" ours-s "$3" "$cli" -c "$2" -s "$b/in.txt" ;;
    iconv+sync) measure "$set" iconv+sync "$3" sh -c \
      'iconv -f "$1" -t UTF-16LE "$2" >"$3" && sync "$3"' sh "$(iconv_name "$2")" "$b/in.txt" \
      "$b/iconv.out" ;;
    python) measure "$set" python "$3" "$python" "$peer" -c "$(codec_name "$2")" "$b/in.txt" ;;
    cp+sync) measure "$set" cp+sync "$3" sh -c 'cp "$1" "$2" && sync "$2"' sh "$b/floor.src" \
      "$b/floor.out" ;;
  esac
}

big_set() {
  local cp=$1 r c
  mkdir -p "$work/big"
  # Untimed first pass: warms the caches, checks that the outputs agree, and makes the floor's
  # source, a file of exactly our output's size.
  for c in ours ours-s python iconv+sync; do
    big_restore "$cp"
    big_run "$c" "$cp" 0
    case $c in
      ours) cp "$work/big/in.txt" "$work/big/floor.src" ;;
      ours-s) cmp -s "$work/big/in.txt.Unicode" "$work/big/floor.src" ||
        { echo "run.sh: ours with -s differs from ours in place ($cp)" >&2; exit 2; } ;;
      python) cmp -s "$work/big/in.txt" "$work/big/floor.src" ||
        { echo "run.sh: python's output differs from ours ($cp)" >&2; exit 2; } ;;
      iconv+sync) tail -c +3 "$work/big/floor.src" | cmp -s - "$work/big/iconv.out" &&
        echo "big-$cp: iconv's output equals ours without the byte-order mark" ||
        echo "big-$cp: iconv's output differs from ours without the byte-order mark" ;;
    esac
  done
  printf 'big-%s\t%s\t%s\n' "$cp" "$(stat -c %s "$corpus/big/$cp.txt")" \
    "$(stat -c %s "$work/big/floor.src")" >>"$work/sizes.tsv"
  for ((r = 1; r <= rounds; r++)); do
    for c in $(rotate "$r" ours ours-s iconv+sync python cp+sync); do
      big_restore "$cp"
      big_run "$c" "$cp" "$r"
    done
  done
  rm -f "$work/big"/*
}

small_source=$corpus/small/949
small_restore() {
  rm -rf "$work/small" "$work/small-floor.out"
  cp -a "$small_source" "$work/small"
  sync
}

small_run() { # SET CONTENDER ROUND
  case $2 in
    ours) measure "$1" ours "$3" "$cli" -c 949 -s --files-from "$work/small.list" ;;
    python) measure "$1" python "$3" "$python" "$peer" -c cp949 -s \
      --files-from "$work/small.list" ;;
    cp-r+sync) measure "$1" cp-r+sync "$3" sh -c 'cp -r "$1" "$2" && sync -f "$2"' sh \
      "$work/small-floor.src" "$work/small-floor.out" ;;
  esac
}

small_outputs() { (cd "$work/small" && find . -name '*.Unicode' | sort | xargs cat | sha256sum); }

small_set() { # COUNT [SET SOURCE LIST]
  local set=${2:-small-949-$1} r c ours_sum
  small_source=${3:-$corpus/small/949}
  head -n "$1" "${4:-$corpus/small-949.list}" | sed "s|^|$work/small/|" >"$work/small.list"
  small_restore
  small_run "$set" ours 0
  ours_sum=$(small_outputs)
  # The floor copies a tree of exactly our outputs and makes it durable.
  rm -rf "$work/small-floor.src"
  mkdir -p "$work/small-floor.src"
  (cd "$work/small" && find . -name '*.Unicode' -print0 | tar -cf - --null -T -) |
    tar -xf - -C "$work/small-floor.src"
  small_restore
  small_run "$set" python 0
  [ "$(small_outputs)" = "$ours_sum" ] ||
    { echo "run.sh: python's outputs differ from ours ($set)" >&2; exit 2; }
  printf '%s\t%s\t%s\n' "$set" "$(sed "s|^$work/small/|$small_source/|" "$work/small.list" |
    xargs stat -c %s | awk '{ s += $1 } END { print s }')" \
    "$(find "$work/small" -name '*.Unicode' -printf '%s\n' | awk '{ s += $1 } END { print s }')" \
    >>"$work/sizes.tsv"
  for ((r = 1; r <= rounds; r++)); do
    for c in $(rotate "$r" ours python cp-r+sync); do
      small_restore
      small_run "$set" "$c" "$r"
    done
  done
  rm -rf "$work/small" "$work/small-floor.src" "$work/small-floor.out"
}

# calls: the system calls of one -s run of 400 files of about 2 KB, start-up included.
calls_set() {
  command -v strace >/dev/null || { echo "run.sh: strace is missing (package strace)" >&2; exit 2; }
  small_source=$corpus/sized/2k
  head -n 400 "$corpus/sized-2k.list" | sed "s|^|$work/small/|" >"$work/small.list"
  small_restore
  strace -f -c -o "$work/strace.txt" "$cli" -c 949 -s --files-from "$work/small.list" >/dev/null
  awk '$NF == "total" { print $(NF - 2) }' "$work/strace.txt" >"$work/calls.txt"
  rm -rf "$work/small"
}

dirty=$(git status --porcelain -- src 2>/dev/null | grep -q . && echo ", src has local changes" || true)
echo "revision $(git rev-parse --short HEAD 2>/dev/null)$dirty; $rounds rounds"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for s in $sets; do
  case $s in
    big) for cp in $codepages; do big_set "$cp"; done ;;
    small) for n in $small_counts; do small_set "$n"; done ;;
    sized) for kb in 2 23; do
        small_set 2000 "sized-${kb}k" "$corpus/sized/${kb}k" "$corpus/sized-${kb}k.list"
      done ;;
    calls) calls_set ;;
    *) echo "run.sh: unknown set $s" >&2; exit 2 ;;
  esac
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

[[ " $sets " == *" calls "* ]] || rm -f "$work/calls.txt"
"$python" - "$results" "$work/sizes.tsv" "$work/calls.txt" <<'EOF'
import statistics, sys
from collections import defaultdict

runs = defaultdict(list)
with open(sys.argv[1]) as f:
    next(f)
    for line in f:
        s, c, r, a, b, rss, u, y = line.split("\t")
        runs[s, c].append((float(b) - float(a), int(rss) / 1024, float(u), float(y)))
sizes = {}
with open(sys.argv[2]) as f:
    for line in f:
        s, i, o = line.split("\t")
        sizes[s] = (int(i), int(o))

med = {k: statistics.median(t for t, *_ in v) for k, v in runs.items()}
peak = {k: max(m for _, m, *_ in v) for k, v in runs.items()}
print("\n| set | contender | median s | min s | max s | input MB/s | peak RSS MiB | user s | sys s |")
print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
for (s, c), v in runs.items():
    t = [x[0] for x in v]
    mbs = sizes[s][0] / 1e6 / med[s, c]
    print(f"| {s} | {c} | {med[s, c]:.3f} | {min(t):.3f} | {max(t):.3f} | {mbs:.0f} | "
          f"{peak[s, c]:.0f} | {statistics.median(x[2] for x in v):.2f} | "
          f"{statistics.median(x[3] for x in v):.2f} |")

print()
failed = 0
def target(text, value, limit, unit=""):
    global failed
    ok = value <= limit
    failed += not ok
    print(f"{'PASS' if ok else 'FAIL'}  {text}: {value:.2f}{unit} (limit {limit:.2f}{unit})")

for s, _ in sorted(k for k in runs if k[1] == "ours"):
    if s.startswith("big-"):
        if (s, "iconv+sync") in med:
            target(f"{s} ours / (iconv + sync)", med[s, "ours"] / med[s, "iconv+sync"], 0.5)
        if (s, "cp+sync") in med:
            # Like cp, -s writes a new file beside; in place also frees the old one.
            if (s, "ours-s") in med:
                target(f"{s} ours -s / floor (cp + sync)", med[s, "ours-s"] / med[s, "cp+sync"],
                       1.15)
            print(f"info  {s} ours in place / floor: {med[s, 'ours'] / med[s, 'cp+sync']:.2f}")
        if (s, "python") in med:
            print(f"info  {s} ours / python: {med[s, 'ours'] / med[s, 'python']:.2f}")
        i, o = sizes[s]
        for c in ("ours", "ours-s"):
            if (s, c) in peak:
                target(f"{s} {c} peak memory", peak[s, c], 1.5 * (i + o) / 2**20 + 40, " MiB")
    else:
        target(f"{s} ours / python", med[s, "ours"] / med[s, "python"], 0.8)
        if (s, "cp-r+sync") in med:
            ratio = med[s, "ours"] / med[s, "cp-r+sync"]
            limit = {"sized-2k": 1.25, "sized-23k": 1.15}.get(s)
            if limit:
                target(f"{s} ours / floor (cp -r + sync -f)", ratio, limit)
            else:
                print(f"info  {s} ours / floor (cp -r + sync -f): {ratio:.2f}")
try:
    with open(sys.argv[3]) as f:
        target("system calls per file, 400 files of about 2 KB with -s", int(f.read()) / 400, 12)
except FileNotFoundError:
    pass
sys.exit(1 if failed else 0)
EOF
