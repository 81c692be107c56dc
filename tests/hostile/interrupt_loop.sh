#!/bin/bash
# Interrupts conversion runs at random moments and checks what they leave: every file wholly old
# or wholly new, no file that was not there before, and the exit status the interruption calls
# for. One table row per way of interrupting. Not part of the test command. Usage:
#   tests/hostile/interrupt_loop.sh [CLI] [TRIALS] [WORKDIR]
set -u
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../../build/h-rel/src/cli/cp2utf16-cli}
trials=${2:-20}
work=${3:-$(mktemp -d /tmp/cp2interrupt.XXXXXX)}
[ -x "$cli" ] || { echo "no CLI at $cli" >&2; exit 2; }
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
files=${FILES:-100}
size=${SIZE:-1000000}

# One set of sources, and what each becomes, made once.
mkdir -p "$work/template" "$work/converted"
python3 - "$work/template" "$files" "$size" <<'PY'
import os, random, sys
folder, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
for i in range(count):
    lines, total = [], 0
    while total < size:
        line = "".join(rng.choice("abcdefghij ;()") for _ in range(rng.randint(10, 70)))
        line = line.encode() + bytes([0xB0, 0xA1]) + b"\r\n"
        lines.append(line)
        total += len(line)
    with open(os.path.join(folder, "f%03d.pas" % i), "wb") as f:
        f.write(b"".join(lines))
PY
cp -a "$work/template/." "$work/converted/"
"$cli" -c 949 "$work"/converted/*.pas > /dev/null || { echo "reference run failed" >&2; exit 2; }
(cd "$work/template" && sha256sum -- *.pas) > "$work/old.sha"
(cd "$work/converted" && sha256sum -- *.pas) > "$work/new.sha"

echo "| interruption | trials | delay s | targets damaged | files left behind | exit statuses |"
echo "|---|---|---|---|---|---|"
for how in INT TERM HUP KILL PIPE; do
  damaged=0 left=0 statuses=""
  for ((t = 0; t < trials; t++)); do
    run="$work/run"
    rm -rf "$run"
    cp -a "$work/template" "$run"
    delay=$(python3 -c "import random; print(round(random.uniform(0.02, 1.0), 3))")
    if [ "$how" = PIPE ]; then
      # The reader goes away after the first line, as `| head -1` does.
      delay=0
      "$cli" -c 949 "$run"/*.pas 2> /dev/null | head -c 1 > /dev/null
      status=${PIPESTATUS[0]}
    else
      "$cli" -c 949 "$run"/*.pas > /dev/null 2>&1 &
      pid=$!
      sleep "$delay"
      kill -s "$how" "$pid" 2> /dev/null
      wait "$pid" 2> /dev/null
      status=$?
    fi
    statuses="$statuses $status"
    left=$((left + $(find "$run" -mindepth 1 | wc -l) - files))
    while read -r sum name; do
      if ! grep -q "^$sum  $name\$" "$work/old.sha" && ! grep -q "^$sum  $name\$" "$work/new.sha"; then
        damaged=$((damaged + 1))
        echo "damaged: $name (trial $t, $how)" >&2
      fi
    done < <(cd "$run" && sha256sum -- *.pas)
  done
  summary=$(echo "$statuses" | tr ' ' '\n' | grep -v '^$' | sort | uniq -c | awk '{printf "%s x%s ", $2, $1}')
  echo "| $how | $trials | $([ "$how" = PIPE ] && echo "first line" || echo "0.02-1.0") | $damaged | $left | $summary|"
done
