#!/usr/bin/env bash
# The Windows command line under Wine against Wine's own xcopy of the converted tree + sync -f:
# FILES files of about 2 KB (code page 949, nested folders) converted with -s (new targets) and
# in place (the window's default), each against its floor.
#   bash bench/windows.sh [FILES]
# Settings (environment): ROUNDS (5), WIN_BUILD (build/win64, built here), WIN_PREFIX
# (build/wine), CP2_CORPUS (build/corpus), CP2_BENCH_WORK (build/bench-win); CP2UTF16_KEEP_RUNS=0
# reaches the program and measures it without run records.
# Each contender runs on a fresh copy of the files, synced outside the timed part, in an order
# that alternates from round to round; every timed command is one `wine` start, so start-up
# costs both sides alike. Prints the medians and their ratios.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
root=$PWD
files=${1:-500}
rounds=${ROUNDS:-5}
build=${WIN_BUILD:-build/win64}
prefix=${WIN_PREFIX:-build/wine}
corpus=${CP2_CORPUS:-$root/build/corpus}
work=${CP2_BENCH_WORK:-$root/build/bench-win}

sh scripts/deps.sh windows wine bench >/dev/null
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCP2_WERROR=ON >/dev/null
cmake --build "$build" -j2 --target cp2utf16-cli >/dev/null
cli=$root/$build/src/cli/cp2utf16-cli.exe
python3 bench/make_corpus.py --out "$corpus" >/dev/null

WINEPREFIX=$root/$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES WINEARCH
mkdir -p "$WINEPREFIX"
wineserver -p 2>/dev/null || true # kept running (or already): no server start in a timed command
trap 'wineserver -k 2>/dev/null || true' EXIT
wineboot -u </dev/null >/dev/null 2>&1 # makes the prefix the first time (about 20 s)

mkdir -p "$work"
work=$(cd "$work" && pwd)
source_tree=$corpus/sized/2k
head -n "$files" "$corpus/sized-2k.list" >"$work/names"
# Paths as Windows programs see them: drive Z: is the Linux root.
sed "s|^|Z:$work/tree/|; s|/|\\\\|g" "$work/names" >"$work/list.txt"
wine_path() { printf 'Z:%s' "$1" | tr / '\\'; }

# The converted tree, made once by the program itself: what the floor copies.
rm -rf "$work/tree" "$work/converted"
mkdir -p "$work/tree"
(cd "$source_tree" && xargs -a "$work/names" cp --parents -t "$work/tree")
wine "$cli" -c 949 --files-from "$(wine_path "$work/list.txt")" >/dev/null
mv "$work/tree" "$work/converted"

fresh() { # a new copy of the sources, synced
  rm -rf "$work/tree" "$work/copy"
  mkdir -p "$work/tree"
  (cd "$source_tree" && xargs -a "$work/names" cp --parents -t "$work/tree")
  if [ "$1" = over ]; then cp -r "$work/tree" "$work/copy"; fi
  sync
}

# time_of COMMAND...: wall seconds of the command.
time_of() {
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >/dev/null 2>"$work/stderr" || {
    echo "windows.sh: failed: $*" >&2
    cat "$work/stderr" >&2
    exit 2
  }
  t1=$EPOCHREALTIME
  echo "$t0 $t1" | awk '{ printf "%.4f\n", $2 - $1 }'
}

run_s() { wine "$cli" -s -c 949 --files-from "$(wine_path "$work/list.txt")" && sync -f "$work/tree"; }
run_in_place() { wine "$cli" -c 949 --files-from "$(wine_path "$work/list.txt")" && sync -f "$work/tree"; }
# The floors: the converted files copied by xcopy, as new files and over existing ones.
floor_new() { wine xcopy /E /I /Q /Y "$(wine_path "$work/converted")" "$(wine_path "$work/copy")" && sync -f "$work/copy"; }
floor_over() { wine xcopy /E /I /Q /Y "$(wine_path "$work/converted")" "$(wine_path "$work/copy")" && sync -f "$work/copy"; }

: >"$work/times"
for ((r = 0; r <= rounds; r++)); do
  for pair in "s floor_new" "in_place floor_over"; do
    set -- $pair
    order=("$1" "$2")
    ((r % 2)) && order=("$2" "$1")
    for which in "${order[@]}"; do
      case $which in
        s) fresh new && t=$(time_of run_s) ;;
        in_place) fresh new && t=$(time_of run_in_place) ;;
        floor_new) fresh new && rm -rf "$work/copy" && t=$(time_of floor_new) ;;
        floor_over) fresh over && t=$(time_of floor_over) ;;
      esac
      # round 0 is a warm-up
      [ "$r" = 0 ] || echo "$which $t" >>"$work/times"
    done
  done
done

echo "run records: $([ "${CP2UTF16_KEEP_RUNS:-1}" = 0 ] && echo off || echo on) (CP2UTF16_KEEP_RUNS);" \
  "load: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/times" "$files" <<'PY'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    name, t = line.split()
    times.setdefault(name, []).append(float(t))
med = {k: statistics.median(v) for k, v in times.items()}
for k in ("s", "floor_new", "in_place", "floor_over"):
    print(f"{k:11} median {med[k]:.3f} s  ({', '.join(f'{t:.3f}' for t in times[k])})")
print(f"-s, {sys.argv[2]} files of about 2 KB: {med['s'] / med['floor_new']:.2f}x xcopy + sync -f")
print(f"in place, {sys.argv[2]} files of about 2 KB: "
      f"{med['in_place'] / med['floor_over']:.2f}x xcopy over them + sync -f")
PY
