#!/bin/bash
# Two builds of cp2utf16-cli, alternately, on fresh copies of the same corpus files: the 64 MiB
# 949 file in place and the first COUNT small files beside themselves. Prints medians (s).
# Usage: bench/compare.sh OLD_CLI NEW_CLI [ROUNDS] (SMALLONLY=1 skips the big file; COUNT=2000;
# SIZED=2 or 23 takes the files of about 2 KB or 23 KB instead of the small files of 2 to 20 KB)
set -u
old=$1 new=$2 rounds=${3:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
c=${CP2_CORPUS:-$root/build/corpus} w=$(mktemp -d /tmp/cp2compare.XXXXXX)
trap 'rm -rf "$w"' EXIT
src=$c/small/949 list=$c/small-949.list
[ -z "${SIZED:-}" ] || src=$c/sized/${SIZED}k list=$c/sized-${SIZED}k.list
head -n "${COUNT:-2000}" "$list" | sed "s|^|$w/small/|" >"$w/list"
declare -A t
for r in $(seq "$rounds"); do
  for who in old new; do
    bin=${!who}
    if [ -z "${SMALLONLY:-}" ]; then
      rm -f "$w/big.txt"; cp "$c/big/949.txt" "$w/big.txt"; sync
      s=$EPOCHREALTIME; "$bin" -c 949 "$w/big.txt" >/dev/null || echo "$who failed"; e=$EPOCHREALTIME
      t[big-$who]+="$(echo "$e - $s" | bc) "
    fi
    rm -rf "$w/small"; cp -a "$src" "$w/small"; sync
    s=$EPOCHREALTIME; "$bin" -c 949 -s --files-from "$w/list" >/dev/null || echo "$who failed"
    e=$EPOCHREALTIME
    t[small-$who]+="$(echo "$e - $s" | bc) "
  done
done
for k in big-old big-new small-old small-new; do
  [ -n "${t[$k]:-}" ] || continue
  echo "$k: median $(echo ${t[$k]} | tr ' ' '\n' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}') (${t[$k]})"
done
