#!/bin/sh
# Times a run over 10,000 files with -c auto against the same run with -c 949 (target: auto at
# most 1.5 x). The files are copies, cycled, of the corpus files that -c auto takes (so both
# runs write every file), run with -s on a fresh copy each time; ROUNDS (default 3), medians.
#   sh bench/detect/time_auto.sh [CLI] [CORPUS]   (after bench/detect/run.sh)
set -e
cd "$(dirname "$0")/../.."
cli="$(realpath "${1:-build/bench-detect/src/cli/cp2utf16-cli}")"
corpus="${2:-build/detect-corpus}"
work="${TMPDIR:-/tmp}/cp2-time-auto.$$"
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/src"
grep -a -v -- '-auto: ' "$corpus/check.txt" | sed -n 's/^\(.*\.\(pas\|c\)\)-[0-9].*/\1/p' >"$work/taken"
python3 - "$corpus" "$work" <<'PY'
import os, shutil, sys
corpus, work = sys.argv[1:]
taken = [l.strip() for l in open(os.path.join(work, "taken")) if l.strip()]
with open(os.path.join(work, "list"), "w") as out:
    for i in range(10000):
        name = "%05d-%s" % (i, taken[i % len(taken)])
        shutil.copyfile(os.path.join(corpus, taken[i % len(taken)]), os.path.join(work, "src", name))
        out.write(name + "\n")
PY
rounds="${ROUNDS:-3}"
for page in 949 auto; do
  times=""
  for r in $(seq "$rounds"); do
    rm -rf "$work/run" && cp -r "$work/src" "$work/run" && sync
    start=$(date +%s.%N)
    (cd "$work/run" && "$cli" -c "$page" -s --keep-going --files-from ../list >/dev/null 2>&1) || true
    end=$(date +%s.%N)
    times="$times $(echo "$end - $start" | bc)"
  done
  median=$(echo $times | tr ' ' '\n' | sort -n | sed -n "$(( (rounds + 1) / 2 ))p")
  echo "-c $page: median $median s of$times"
  eval "t_$page=$median"
done
echo "ratio auto / 949: $(echo "scale=2; $t_auto / $t_949" | bc) (target at most 1.5)"
