#!/usr/bin/env bash
# Times cp2utf16-cli on every path users take, each against its floor, on the generated corpus.
#
# Every contender runs on the same files in each round, in an order that rotates from round to
# round; the inputs are copied fresh from the pristine corpus and synced before each one,
# outside the timed part. Prints medians, ratios, peak memory and PASS/FAIL per target; exits 1
# when a target fails. Settings (environment): ROUNDS (5), BUILD_DIR (build/bench),
# CP2_CORPUS (build/corpus), CP2_BENCH_WORK (build/bench-work), BIG_CODEPAGES ("949"; any of
# 949 936 950 1251), SETS ("big small sized calls"; "all" for every set below), SMALL_COUNTS
# ("2000 10000": how many of the small files each small set takes), MANY (100000 files for the
# many and list sets; LIST_MANY adds more for list, e.g. 1000000), WINE_CLI (cp2utf16-cli.exe,
# default build/win64/src/cli/cp2utf16-cli.exe), PYTHON (python3). The sized sets are 2,000
# files of about 2 KB and of about 23 KB; calls counts the system calls of a 400-file -s run
# (strace). Each set says the path it measures:
#   inplace    in place, 2,000 x 2 KB            floor: rsync replacing each file + sync -f
#   existing   -s over existing targets           floor: the same rsync over the old targets
#   hardlinks  in place, each file with a second link   against the same files unlinked
#   fs         -s, 2,000 x 2 KB and one big file on btrfs and xfs loop images
#                                                  floor: cp -r --reflink=never + sync -f
#   bigloop    one big file on an ext4 loop image floor: cp + sync
#   many       -s over MANY files: time and peak memory   floor: cp -r + sync -f
#   check      --check of 2,000 x 2 KB: processor time against converting them
#   list       --list of MANY files (and LIST_MANY)       against find
#   wine       Windows under Wine, 500 x 2 KB -s  floor: Wine's xcopy of the converted tree + sync -f
# Another script may add sets: bench/sets/NAME.sh defines NAME_set and is sourced; a set adds
# a goal with `goal` (below), which the summary prints with every other ratio.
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

if [ "$sets" = all ]; then
  sets="big small sized calls inplace existing hardlinks fs bigloop many check list wine"
fi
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
: >"$work/goals.tsv"
goals=$work/goals.tsv  # $work moves onto the loop images

# goal KIND SET A B LIMIT TEXT: a goal the summary checks. KIND time: median wall time of
# contender A over B's; cpu: median processor time (user + system) of A over B's; peak: A's
# peak memory in MiB (B unused).
goal() { printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$goals"; }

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


# pair_set SET SOURCE LIST COUNT PREPARE OURS... -- FLOOR...: the files of LIST in a fresh copy
# of SOURCE, PREPARE run on the copy before each contender (untimed); ours and the floor timed
# in turns. The floor's tree is our outputs, made by the untimed first pass.
pair_restore() {
  rm -rf "$work/pair" "$work/pair-floor.out"
  cp -a "$1" "$work/pair"
  [ -z "$2" ] || (cd "$work/pair" && eval "$2")
  sync
}
pair_set() {
  local set=$1 source=$2 list=$3 count=$4 prepare=$5 r c
  shift 5
  local ours=() floor=()
  while [ "$1" != -- ]; do ours+=("$1"); shift; done
  shift
  floor=("$@")
  head -n "$count" "$list" | sed "s|^|$work/pair/|" >"$work/pair.list"
  pair_restore "$source" "$prepare"
  measure "$set" ours 0 "${ours[@]}"
  # In place the tree is our outputs; beside them, the outputs alone.
  rm -rf "$work/pair-floor.src"
  if [ -n "$(find "$work/pair" -name '*.Unicode' -print -quit)" ]; then
    mkdir -p "$work/pair-floor.src"
    (cd "$work/pair" && find . -name '*.Unicode' -print0 | tar -cf - --null -T -) |
      tar -xf - -C "$work/pair-floor.src"
  else
    cp -a "$work/pair" "$work/pair-floor.src"
  fi
  for ((r = 1; r <= rounds; r++)); do
    for c in $(rotate "$r" ours floor); do
      pair_restore "$source" "$prepare"
      case $c in
        ours) measure "$set" ours "$r" "${ours[@]}" ;;
        floor) measure "$set" floor "$r" "${floor[@]}" ;;
      esac
    done
  done
  rm -rf "$work/pair" "$work/pair-floor.src"
}

sized2k=$corpus/sized/2k
sized2k_list=$corpus/sized-2k.list
# rsync replaces each file the way a careful program does: a new copy, renamed over the old.
rsync_floor=(sh -c 'rsync -r --ignore-times "$1/" "$2/" && sync -f "$2"' sh "$work/pair-floor.src"
  "$work/pair")

inplace_set() {
  pair_set inplace "$sized2k" "$sized2k_list" 2000 "" "$cli" -c 949 --files-from \
    "$work/pair.list" -- "${rsync_floor[@]}"
  goal time inplace ours floor 1.1 "in place, 2,000 x 2 KB / rsync replacing each file + sync -f"
}

existing_set() {
  # Old targets under every name: -s replaces them.
  local old="find . -type f ! -name '*.Unicode' | while read -r f; do printf old >\"\$f.Unicode\"; done"
  pair_set existing "$sized2k" "$sized2k_list" 2000 "$old" "$cli" -c 949 -s --files-from \
    "$work/pair.list" -- "${rsync_floor[@]}"
  goal time existing ours floor 1.1 "-s over existing targets, 2,000 x 2 KB / rsync + sync -f"
}

hardlinks_set() {
  local link="find . -type f | while read -r f; do ln \"\$f\" \"\$f.link\"; done" r c
  head -n 2000 "$sized2k_list" | sed "s|^|$work/pair/|" >"$work/pair.list"
  for ((r = 0; r <= rounds; r++)); do
    for c in $(rotate "$r" linked unlinked); do
      pair_restore "$sized2k" "$([ "$c" = linked ] && echo "$link")"
      measure hardlinks "$c" "$r" "$cli" -c 949 --files-from "$work/pair.list"
    done
  done
  rm -rf "$work/pair"
  goal time hardlinks linked unlinked 3 "in place, 2,000 x 2 KB each with a second link / unlinked"
}

# loop_image TYPE SIZE_MIB: a file system of TYPE on a loop device mounted at $work/mnt-TYPE.
loop_image() {
  local type=$1 size=$2 mnt=$work/mnt-$1
  [ "$(id -u)" = 0 ] || { echo "run.sh: the $type image needs root (losetup, mount)" >&2; exit 2; }
  command -v "mkfs.$type" >/dev/null || sh scripts/deps.sh bench
  truncate -s "${size}M" "$work/$type.img"
  "mkfs.$type" -q "$work/$type.img" >/dev/null 2>&1 || "mkfs.$type" -f "$work/$type.img" >/dev/null
  mkdir -p "$mnt"
  mount -o loop "$work/$type.img" "$mnt"
  loops+=("$mnt")
}
loops=()
unmount_loops() { local m; for m in "${loops[@]}"; do umount "$m" 2>/dev/null || true; done; }
trap unmount_loops EXIT

# On an image: the sized set -s against cp -r --reflink=never, and one big file against cp.
fs_set() {
  local type saved_work=$work
  for type in btrfs xfs; do
    loop_image "$type" 2048
    work=$saved_work/mnt-$type
    pair_set "$type-2k" "$sized2k" "$sized2k_list" 2000 "" "$cli" -c 949 -s --files-from \
      "$work/pair.list" -- sh -c 'cp -r --reflink=never "$1" "$2" && sync -f "$2"' sh \
      "$work/pair-floor.src" "$work/pair-floor.out"
    goal time "$type-2k" ours floor 1.25 "-s, 2,000 x 2 KB on $type / cp -r --reflink=never + sync -f"
    big_file_set "big-$type"
    work=$saved_work
  done
}

# big_file_set SET: the first big file -s against cp + sync, where $work is.
big_file_set() {
  local set=$1 cp=${codepages%% *} r c b=$work/bigf
  mkdir -p "$b"
  cp "$corpus/big/$cp.txt" "$b/in.txt"
  "$cli" -c "$cp" -s "$b/in.txt" >/dev/null
  mv "$b/in.txt.Unicode" "$b/floor.src"
  for ((r = 1; r <= rounds; r++)); do
    for c in $(rotate "$r" ours cp+sync); do
      rm -f "$b/in.txt.Unicode" "$b/floor.out"
      sync
      case $c in
        ours) measure "$set" ours "$r" "$cli" -c "$cp" -s "$b/in.txt" ;;
        cp+sync) measure "$set" floor "$r" sh -c 'cp "$1" "$2" && sync "$2"' sh "$b/floor.src" \
          "$b/floor.out" ;;
      esac
    done
  done
  rm -rf "$b"
  goal time "$set" ours floor 1.15 "-s, one big file ($cp) / cp + sync, $set"
}

bigloop_set() {
  local saved_work=$work
  big_file_set big-disk
  loop_image ext4 1024
  work=$saved_work/mnt-ext4
  big_file_set big-ext4-image
  work=$saved_work
}

# A tree of MANY files of about 2 KB: the sized set copied over and over.
many_tree() {
  local n=$1 tree=$work/many-$1 k=0
  [ -d "$tree" ] && [ -f "$tree.list" ] && return 0
  rm -rf "$tree"
  mkdir -p "$tree"
  while ((k * 2000 < n)); do
    cp -a "$sized2k" "$tree/c$k"
    k=$((k + 1))
  done
  (cd "$tree" && find . -type f -printf '%P\n' | head -n "$n") >"$tree.list"
}

many_set() {
  local n=${MANY:-100000}
  many_tree "$n"
  pair_set many "$work/many-$n" "$work/many-$n.list" "$n" "" "$cli" -c 949 -s --files-from \
    "$work/pair.list" -- sh -c 'cp -r "$1" "$2" && sync -f "$2"' sh "$work/pair-floor.src" \
    "$work/pair-floor.out"
  goal peak many ours - 32 "-s over $n files: peak memory"
  goal time many ours floor 1.25 "-s over $n files / cp -r + sync -f"
}

check_set() {
  local r c
  head -n 2000 "$sized2k_list" | sed "s|^|$work/pair/|" >"$work/pair.list"
  for ((r = 0; r <= rounds; r++)); do
    for c in $(rotate "$r" check convert); do
      pair_restore "$sized2k" ""
      case $c in
        check) measure check check "$r" "$cli" -c 949 --check --files-from "$work/pair.list" ;;
        convert) measure check convert "$r" "$cli" -c 949 -s --files-from "$work/pair.list" ;;
      esac
    done
  done
  rm -rf "$work/pair"
  goal cpu check check convert 0.5 "--check, 2,000 x 2 KB: processor time / converting them"
}

# --list of a whole tree against find printing the same names; the caches warm for both.
list_set() {
  local n r c set
  for n in ${MANY:-100000} ${LIST_MANY:-}; do
    many_tree "$n"
    set=list-$n
    for ((r = 0; r <= rounds; r++)); do
      for c in $(rotate "$r" ours find); do
        case $c in
          ours) measure "$set" ours "$r" "$cli" --folder "$work/many-$n" --filter '*' \
            --recursive --list ;;
          find) measure "$set" find "$r" find "$work/many-$n" -type f ;;
        esac
      done
    done
    goal time "$set" ours find 1 "--list of $n files / find"
  done
}

# Under Wine: 500 files of about 2 KB with -s against Wine's xcopy of the converted tree.
wine_set() {
  local exe=${WINE_CLI:-$root/build/win64/src/cli/cp2utf16-cli.exe} r c
  [ -f "$exe" ] || { echo "run.sh: $exe is missing (sh scripts/windows.sh builds it)" >&2; exit 2; }
  command -v wine >/dev/null || sh scripts/deps.sh wine
  export WINEPREFIX=${WINEPREFIX:-$root/build/wine} WINEDEBUG=-all
  head -n 500 "$sized2k_list" | sed "s|^|$work/pair/|" | while read -r p; do
    winepath -w "$p"
  done >"$work/pair.list"
  pair_restore "$sized2k" ""
  wine "$exe" -c 949 -s --files-from "$(winepath -w "$work/pair.list")" >/dev/null
  rm -rf "$work/wine-floor.src"
  mkdir -p "$work/wine-floor.src"
  (cd "$work/pair" && find . -name '*.Unicode' -print0 | tar -cf - --null -T -) |
    tar -xf - -C "$work/wine-floor.src"
  for ((r = 1; r <= rounds; r++)); do
    for c in $(rotate "$r" ours floor); do
      pair_restore "$sized2k" ""
      rm -rf "$work/wine-floor.out"
      case $c in
        ours) measure wine ours "$r" wine "$exe" -c 949 -s --files-from \
          "$(winepath -w "$work/pair.list")" ;;
        floor) measure wine floor "$r" sh -c 'wine xcopy /E /I /Q "$1" "$2" && sync -f "$3"' sh \
          "$(winepath -w "$work/wine-floor.src")" "$(winepath -w "$work/wine-floor.out")" \
          "$work" ;;
      esac
    done
  done
  rm -rf "$work/pair" "$work/wine-floor.src" "$work/wine-floor.out"
  goal time wine ours floor 2 "Windows under Wine, 500 x 2 KB -s / Wine's xcopy + sync -f"
}

for extra in bench/sets/*.sh; do
  [ -f "$extra" ] && . "$extra"
done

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
    *)
      declare -F "${s}_set" >/dev/null || { echo "run.sh: unknown set $s" >&2; exit 2; }
      echo "set $s ..." >&2
      "${s}_set"
      ;;
  esac
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

[[ " $sets " == *" calls "* ]] || rm -f "$work/calls.txt"
"$python" - "$results" "$work/sizes.tsv" "$work/calls.txt" "$goals" <<'EOF'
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
    mbs = f"{sizes[s][0] / 1e6 / med[s, c]:.0f}" if s in sizes else "-"
    print(f"| {s} | {c} | {med[s, c]:.3f} | {min(t):.3f} | {max(t):.3f} | {mbs} | "
          f"{peak[s, c]:.0f} | {statistics.median(x[2] for x in v):.2f} | "
          f"{statistics.median(x[3] for x in v):.2f} |")

print()
failed = 0
def target(text, value, limit, unit=""):
    global failed
    ok = value <= limit
    failed += not ok
    print(f"{'PASS' if ok else 'FAIL'}  {text}: {value:.2f}{unit} (limit {limit:.2f}{unit})")

for s, _ in sorted(k for k in runs if k[1] == "ours" and k[0] in sizes):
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
cpu = {k: statistics.median(u + y for _, _, u, y in v) for k, v in runs.items()}
with open(sys.argv[4]) as f:
    for line in f:
        kind, s, a, b, limit, text = line.rstrip("\n").split("\t")
        if (s, a) not in runs:
            continue
        if kind == "peak":
            target(text, peak[s, a], float(limit), " MiB")
        elif kind == "cpu":
            target(text, cpu[s, a] / max(cpu[s, b], 1e-3), float(limit))
        else:
            target(text, med[s, a] / med[s, b], float(limit))
try:
    with open(sys.argv[3]) as f:
        target("system calls per file, 400 files of about 2 KB with -s", int(f.read()) / 400, 12)
except FileNotFoundError:
    pass
sys.exit(1 if failed else 0)
EOF
