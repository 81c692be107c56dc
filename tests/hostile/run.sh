#!/bin/bash
# Feeds the command line front end hostile files and trees; prints one table row per case with
# exit status, time, peak memory and what it said, then whether the files on disk are right.
# Not part of the test command: it writes a few GB and takes minutes. Usage:
#   tests/hostile/run.sh [CLI] [WORKDIR]
set -u
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../../build/h-rel/src/cli/cp2utf16-cli}
work=${2:-$(mktemp -d /tmp/cp2hostile.XXXXXX)}
mkdir -p "$work"
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
[ -x "$cli" ] || { echo "no CLI at $cli" >&2; exit 2; }
limit=${TIMEOUT:-300}

# measure NAME CMD...: runs CMD under a time limit and prints a row; the peak resident memory
# comes from the kernel's accounting of the finished child.
measure() {
  python3 - "$limit" "$@" <<'EOF'
import resource, subprocess, sys, time
limit, name, cmd = float(sys.argv[1]), sys.argv[2], sys.argv[3:]
start = time.time()
try:
    p = subprocess.run(cmd, capture_output=True, timeout=limit)
    status = str(p.returncode)
    said = (p.stderr or p.stdout).decode(errors="replace").strip().splitlines()
    said = said[-1] if said else ""
except subprocess.TimeoutExpired:
    status, said = "HUNG", f"killed after {limit:.0f}s"
rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024
said = said.replace("|", "\\|")
if len(said) > 110:
    said = said[:50] + "..." + said[-55:]
print(f"| {name} | {status} | {time.time() - start:.1f} s | {rss} MiB | {said} |", flush=True)
EOF
}

# check NAME CONDITION...: a row saying whether what is on disk is right.
check() {
  local name=$1
  shift
  if "$@"; then echo "|   ↳ $name | ok | | | |"; else echo "|   ↳ $name | WRONG | | | |"; fi
}

# Streams the expected converted file of N repetitions of a one-byte ASCII line body and
# compares it with FILE by hash, so a GB file needs no GB of memory here.
expect_one_line() { # FILE BYTE COUNT
  python3 - "$@" <<'EOF'
import hashlib, sys
path, byte, count = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
h = hashlib.sha256(b"\xff\xfe")
chunk = (byte + b"\0") * (1 << 20)
left = count
while left:
    n = min(left, 1 << 20)
    h.update(chunk[: 2 * n])
    left -= n
h.update(b"\r\0\n\0")
f = hashlib.sha256()
with open(path, "rb") as fh:
    for block in iter(lambda: fh.read(1 << 24), b""):
        f.update(block)
sys.exit(0 if f.digest() == h.digest() else 1)
EOF
}

same_bytes() { cmp -s "$1" "$2"; }
no_temp_files() { ! find "$1" -name '.cp2utf16-*' | grep -q .; }

echo "| case | exit | time | max RSS | message (last line) |"
echo "|---|---|---|---|---|"

# 1. One line of 1 GiB.
big=$work/big.txt
head -c 1073741824 /dev/zero | tr '\0' 'a' >"$big"
measure "1 GiB, one line, 1252" "$cli" -c 1252 "$big"
check "converted file is FF FE, 2^30 × 'a' 00, 0D 00 0A 00" expect_one_line "$big" a 1073741824
rm -f "$big"

# 2. Ten million empty lines.
lines=$work/lines.txt
python3 -c "import sys; sys.stdout.buffer.write(b'\n' * 10_000_000)" >"$lines"
measure "10 million empty lines" "$cli" -c 949 "$lines"
check "converted file is FF FE + 10^7 × 0D 00 0A 00" python3 -c "
import sys; d = open('$lines', 'rb').read(); sys.exit(0 if d == b'\xff\xfe' + b'\r\0\n\0' * 10_000_000 else 1)"
rm -f "$lines"

# 3. Binary files: one with zero bytes (refused, unchanged), one without (converted).
bin=$work/binary.bin
head -c 10000000 /dev/urandom >"$bin"
cp "$bin" "$work/binary.orig"
measure "10 MB random bytes, 1252" "$cli" -c 1252 "$bin"
check "binary file unchanged" same_bytes "$bin" "$work/binary.orig"
tr -d '\000' <"$work/binary.orig" >"$bin"
measure "10 MB random bytes without 00, 936" "$cli" -c 936 "$bin"
check "converted file starts FF FE" python3 -c "
import sys; sys.exit(0 if open('$bin', 'rb').read(2) == b'\xff\xfe' else 1)"
measure "same file as UTF-8 (strict)" "$cli" -c 65001 "$work/binary.orig"
rm -f "$bin" "$work/binary.orig"

# 4. Long paths: about 4,000 bytes (allowed) and about 4,500 (over PATH_MAX).
deep=$work/long
name=$(printf 'n%.0s' $(seq 1 199))
(
  mkdir -p "$deep" && cd "$deep" || exit
  for i in $(seq 1 20); do mkdir "$name" && cd "$name" || exit; done
  printf 'a\r\nb' >x.txt
)
longpath=$deep$(for i in $(seq 1 20); do printf '/%s' "$name"; done)/x.txt
measure "path of ${#longpath} bytes" "$cli" -c 1252 "$longpath"
check "converted" python3 -c "
import sys; sys.exit(0 if open('$longpath', 'rb').read() == b'\xff\xfea\0\r\0\n\0b\0\r\0\n\0' else 1)"
toolong=$(dirname "$longpath")/$(printf 'm%.0s' $(seq 1 250))/$(printf 'k%.0s' $(seq 1 250))
measure "path of ${#toolong} bytes" "$cli" -c 1252 "$toolong"

# 5. A tree 1,000 folders deep (and one 2,500 deep, past PATH_MAX), scanned recursively.
for depth in 1000 2500; do
  tree=$work/tree$depth
  mkdir -p "$tree"
  # Relative steps: the shell's cd turns slow once the path passes PATH_MAX.
  python3 -c "
import os
os.chdir('$tree')
for _ in range($depth):
    os.mkdir('d'); os.chdir('d')
open('bottom.pas', 'w').close()"
  measure "scan of a tree $depth deep" "$cli" --folder "$tree" --filter '*.pas' --recursive --list
  found=$("$cli" --folder "$tree" --filter '*.pas' --recursive --list 2>/dev/null | tail -1)
  check "deepest file listed ($((${#found})) bytes)" test "${found##*/}" = bottom.pas
  rm -rf "$tree"
done

# 6. Link cycles: a folder that links to its parent, and two file links to each other.
cyc=$work/cycle
mkdir -p "$cyc/a/b"
ln -s .. "$cyc/a/b/up"
ln -s "$cyc" "$cyc/a/root"
: >"$cyc/a/b/f.pas"
measure "scan with folder link cycles" "$cli" --folder "$cyc" --filter '*.pas' --recursive --list
ln -s l2 "$cyc/l1"
ln -s l1 "$cyc/l2"
measure "file link cycle in the list" "$cli" -c 1252 "$cyc/l1"

# 7. What is not a file, in the list: each must be refused at once.
special=$work/special
mkdir -p "$special"
mkfifo "$special/fifo"
python3 -c "import socket; s = socket.socket(socket.AF_UNIX); s.bind('$special/socket')"
measure "FIFO in the list" "$cli" -c 1252 "$special/fifo"
measure "socket in the list" "$cli" -c 1252 "$special/socket"
measure "/dev/null in the list" "$cli" -c 1252 /dev/null
measure "/dev/tty in the list" "$cli" -c 1252 /dev/tty
measure "/dev/zero in the list" "$cli" -c 1252 /dev/zero
measure "/proc/self/status (size 0, has content)" "$cli" -c 1252 /proc/self/status
measure "folder in the list" "$cli" -c 1252 "$special"
truncate -s 1T "$special/sparse"
measure "sparse file of 1 TiB" "$cli" -c 1252 "$special/sparse"
check "no temporary files left anywhere" no_temp_files "$work"

# 8. Files that change while they are read: a writer appends, or truncates and rewrites. The
# writer holds the file open before the conversion starts, and says so through a marker file.
moving=$work/moving
mkdir -p "$moving"
for mode in grow shrink; do
  ok=0 readerr=0 other=0 bad=0
  for attempt in $(seq 1 20); do
    f=$moving/$mode.txt
    rm -f "$f.ready"
    head -c 20000000 /dev/zero | tr '\0' 'x' >"$f"
    python3 -c "
import os, time
fd = os.open('$f', os.O_WRONLY | ('$mode' == 'grow' and os.O_APPEND or 0))
open('$f.ready', 'w').close()
end = time.time() + 3
while time.time() < end:
    if '$mode' == 'grow':
        os.write(fd, b'y' * 65536)
    else:
        os.ftruncate(fd, 1000); os.pwrite(fd, b'x' * 19999000, 1000)" &
    writer=$!
    until [ -e "$f.ready" ]; do sleep 0.01; done
    out=$(timeout "$limit" "$cli" -c 1252 "$f" 2>&1)
    status=$?
    kill $writer 2>/dev/null
    wait $writer 2>/dev/null
    if [ $status = 0 ]; then
      ok=$((ok + 1))
      # What was read was converted whole: BOM, then lines of x and y only, each with CR LF.
      python3 -c "
import re, sys
d = open('$f', 'rb').read()
ok = d[:2] == b'\xff\xfe' and len(d) % 2 == 0 and re.fullmatch('([xy]*\r\n)*', d[2:].decode('utf-16-le'))
sys.exit(0 if ok else 1)" || bad=$((bad + 1))
    elif echo "$out" | grep -q 'Stream read error'; then
      readerr=$((readerr + 1))
    else
      other=$((other + 1))
      echo "|   $mode: $out | | | | |"
    fi
  done
  echo "| file that ${mode}s while read (20 tries) | | | | converted $ok, \"Stream read error\" $readerr, other $other, broken output $bad |"
done
check "no temporary files left anywhere" no_temp_files "$work"
