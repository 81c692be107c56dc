#!/usr/bin/env bash
# The paths around a -s run of new targets: in place, -s over existing targets, hard-linked files
# in place, and --check, each on 2,000 files of about 2 KB (bench/make_corpus.py's sized/2k).
#
# For each path: the system calls per file by kind (strace -f -c over one run), then the median
# time of ROUNDS runs against its floor, each run on a fresh copy of the files, synced outside
# the timed part:
#   in place     rsync replacing each file (--inplace off: a temporary and a rename) + sync -f
#   -s existing  the same floor (a file written beside and renamed over an existing one)
#   hard links   the same files in place without their second links
#   --check      a conversion's processor time (user + sys)
# Settings (environment): ROUNDS (5), CLI (build/bench/src/cli/cp2utf16-cli, built here when
# missing), CP2_CORPUS (build/corpus), CP2_BENCH_WORK (build/bench-paths), PATHS ("inplace
# existing hardlinks check"), COUNT (2000), STRACE (1: count calls; 0: skip). Exits 1 when a goal
# is missed.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
root=$PWD
rounds=${ROUNDS:-5}
corpus=${CP2_CORPUS:-$root/build/corpus}
work=${CP2_BENCH_WORK:-$root/build/bench-paths}
paths=${PATHS:-inplace existing hardlinks check}
count=${COUNT:-2000}
cli=${CLI:-}
if [ -z "$cli" ]; then
  sh scripts/deps.sh build bench
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCP2_BUILD_BENCH=ON \
    -DCP2_BUILD_TESTS=OFF -DCP2_BUILD_UI=OFF >/dev/null
  cmake --build build/bench --target cp2utf16-cli >/dev/null
  cli=$root/build/bench/src/cli/cp2utf16-cli
fi
for tool in rsync strace /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "paths.sh: $tool is missing" >&2; exit 2; }
done
[ -f "$corpus/sized-2k.list" ] || python3 bench/make_corpus.py --out "$corpus" --big 949

mkdir -p "$work"
work=$(cd "$work" && pwd)
src=$corpus/sized/2k
head -n "$count" "$corpus/sized-2k.list" >"$work/rel.list"
sed "s|^|$work/t/|" "$work/rel.list" >"$work/files.list"
export XDG_STATE_HOME=$work/state

# fresh [unicode] [links]: the files anew in $work/t, with their .Unicode targets already made,
# and with a second link each under $work/links.
fresh() {
  rm -rf "$work/t" "$work/links" "$work/floor" "$work/state"
  mkdir -p "$work/t"
  (cd "$src" && tar -cf - -T "$work/rel.list") | tar -xf - -C "$work/t"
  if [ "${1:-}" = unicode ]; then "$cli" -c 949 -s --files-from "$work/files.list" >/dev/null; fi
  if [ "${2:-}" = links ]; then
    mkdir -p "$work/links"
    local n=0 f
    while read -r f; do
      ln "$f" "$work/links/$((n++))"
    done <"$work/files.list"
  fi
  sync
}

# The floor: rsync writes each file to a temporary beside it and renames it over the old one.
floor_fresh() {
  fresh
  rm -rf "$work/floor"
  mkdir -p "$work/floor"
  (cd "$work/t" && tar -cf - .) | tar -xf - -C "$work/floor"
  "$cli" -c 949 --files-from <(sed "s|^|$work/floor/|" "$work/rel.list") >/dev/null
  sync
}
floor_run() { rsync -r "$work/floor/" "$work/t/" && sync -f "$work/t"; }

# timed LABEL COMMAND...: appends "LABEL wall user sys" to times.txt.
timed() {
  local label=$1 t0 t1
  shift
  t0=$EPOCHREALTIME
  /usr/bin/time -f '%U %S' -o "$work/time.txt" bash -c "$1" >/dev/null
  t1=$EPOCHREALTIME
  echo "$label $(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }') $(cat "$work/time.txt")" >>"$work/times.txt"
}

# calls LABEL SETUP OPTION...: the system calls by kind per file of one run.
calls() {
  local label=$1 setup=$2
  shift 2
  $setup
  strace -f -c -o "$work/strace-$label.txt" "$cli" -c 949 "$@" --files-from "$work/files.list" \
    >/dev/null
  awk -v n="$count" -v l="$label" '
    $NF == "total" { printf "%s: %.1f calls per file\n", l, $4 / n; next }
    $1 ~ /^[0-9.]+$/ && NF >= 5 { k[$NF] = $4 }
    END { s = ""; for (x in k) if (k[x] / n >= 0.05) s = s sprintf(" %s %.2f", x, k[x] / n)
          print "  " s }' "$work/strace-$label.txt" | tee -a "$work/calls.txt"
}

run_inplace() { "$cli" -c 949 --files-from "$work/files.list"; }
run_suffix() { "$cli" -c 949 -s --files-from "$work/files.list"; }
run_check() { "$cli" -c 949 --check --files-from "$work/files.list"; }
export -f run_inplace run_suffix run_check floor_run
export cli work
fresh_unicode() { fresh unicode; }
fresh_links() { fresh "" links; }

echo "$count files of about 2 KB; $rounds rounds; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/times.txt"
: >"$work/calls.txt"
if [ "${STRACE:-1}" = 1 ]; then
  for p in $paths; do
    case $p in
      inplace) calls inplace fresh ;;
      existing) calls existing fresh_unicode -s ;;
      hardlinks) calls hardlinks fresh_links ;;
      check) calls check fresh --check ;;
    esac
  done
fi
for ((r = 1; r <= rounds; r++)); do
  for p in $paths; do
    case $p in
      inplace)
        fresh && timed inplace run_inplace
        floor_fresh && timed floor floor_run ;;
      existing) fresh unicode && timed existing run_suffix ;;
      hardlinks)
        fresh "" links && timed hardlinks run_inplace
        fresh && timed unlinked run_inplace ;;
      check)
        fresh && timed check run_check
        fresh && timed convert run_inplace ;;
    esac
  done
done
rm -rf "$work/t" "$work/links" "$work/floor" "$work/state"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

status=0
python3 - "$work/times.txt" <<'EOF' || status=$?
import statistics, sys
from collections import defaultdict
wall, cpu = defaultdict(list), defaultdict(list)
for line in open(sys.argv[1]):
    label, w, u, s = line.split()
    wall[label].append(float(w))
    cpu[label].append(float(u) + float(s))
med = {k: statistics.median(v) for k, v in wall.items()}
cmed = {k: statistics.median(v) for k, v in cpu.items()}
for k in med:
    print(f"{k:10} wall {med[k]:.3f} s   processor {cmed[k]:.3f} s")
failed = 0
def goal(text, value, limit):
    global failed
    ok = value <= limit
    failed += not ok
    print(f"{'PASS' if ok else 'FAIL'}  {text}: {value:.2f} (limit {limit:.2f})")
if "inplace" in med and "floor" in med:
    goal("in place / floor (rsync + sync -f)", med["inplace"] / med["floor"], 1.1)
if "existing" in med and "floor" in med:
    print(f"info  -s over existing targets / floor: {med['existing'] / med['floor']:.2f}")
if "hardlinks" in med and "unlinked" in med:
    goal("hard-linked in place / unlinked", med["hardlinks"] / med["unlinked"], 3)
if "check" in cmed and "convert" in cmed:
    goal("--check processor time / conversion's", cmed["check"] / cmed["convert"], 0.5)
sys.exit(1 if failed else 0)
EOF

exit $status
