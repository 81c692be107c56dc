#!/bin/bash
# What a script author's mistakes and odd names do to the command line: empty variables,
# filters with folders, values given to on/off options, names that are long, not UTF-8 or hold
# line breaks, UTF-16 that Notepad saved, and trees where one file has several paths (links,
# hard links) killed with SIGKILL at random moments and run again. Each row says what was
# expected and what happened; the tree is hashed before and after. Not part of the test command.
# Usage: tests/hostile/cli_arguments.sh [CLI] [KILLS] [WORKDIR]
set -u
here=$(cd "$(dirname "$0")" && pwd)
cli=$(realpath "${1:-$here/../../build/dev/src/cli/cp2utf16-cli}")
kills=${2:-40}
work=${3:-$(mktemp -d /tmp/cp2args.XXXXXX)}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
[ -x "$cli" ] || { echo "no CLI at $cli" >&2; exit 2; }

PYTHONPATH="$here" python3 - "$cli" "$kills" "$work" <<'EOF'
import os, random, signal, subprocess, sys, time

from kill_common import converted, random_line, sha

cli, kills, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = random.Random(int(os.environ.get("DRAW", "1")))
failures = 0


def tree_hash(root):
    out = []
    for folder, dirs, files in sorted(os.walk(root)):
        dirs.sort()
        for name in sorted(files):
            p = os.path.join(folder, name)
            out.append((p, os.path.islink(p) and os.readlink(p) or sha(p)))
    return out


def run(args, stdin=b""):
    p = subprocess.run([cli] + args, input=stdin, capture_output=True, cwd=work)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def row(case, expected, got, ok):
    global failures
    failures += not ok
    print(f"| {case} | {expected} | {got} | {'ok' if ok else 'FAIL'} |")


print("| case | expected | got | |")
print("|---|---|---|---|")

# A tree that nothing below may change.
src = os.path.join(work, "src")
os.makedirs(os.path.join(src, "sub"))
for name in ("a.pas", "sub/a.pas", "sub/b.pas"):
    with open(os.path.join(src, name), "wb") as f:
        f.write(b"caf\xe9\r\n")
before = tree_hash(src)
for args in (["--folder", ""], ["--folder=", "--recursive"], [""], ["--files-from", ""],
             ["--folder", src, "--filter", ""], ["--folder", src, "--filter", "sub/*.pas"],
             ["--folder", src, "--filter", "../src/*.pas"], ["--suffix=no", src + "/a.pas"],
             ["--recursive=7", "--folder", src], ["-c", "99999", src + "/a.pas"],
             ["-c", "", src + "/a.pas"], ["--help=x"]):
    status, out, err = run(args)
    row("`" + " ".join(repr(a) if a == "" else a for a in args).replace(work, "W") + "`",
        "exit 2, nothing touched", f"exit {status}: {err.splitlines()[0] if err else out[:40]}",
        status == 2 and tree_hash(src) == before)

# Names: long, not UTF-8, with line breaks, with a leading hyphen; each converted exactly.
names = os.path.join(work, "names")
deep = names
while len(deep) < 3900:
    deep = os.path.join(deep, "d" * 200)
odd = [os.path.join(deep, "long.pas"), os.path.join(names, "\xff\xfe.pas"),
       os.path.join(names, "two\nlines.pas"), os.path.join(names, "-c.pas"),
       os.path.join(names, " blank .pas")]
os.makedirs(deep)
data = b"caf\xe9\r\n"
for p in odd:
    with open(os.fsencode(p) if "\xff" not in p else p.encode("latin-1"), "wb") as f:
        f.write(data)
listed = b"".join((p.encode("latin-1") if "\xff" in p else os.fsencode(p)) + b"\0" for p in odd)
status, out, err = run(["-c", "1252", "-0", "--files-from", "-"], listed)
right = all(open(p.encode("latin-1") if "\xff" in p else os.fsencode(p), "rb").read()
            == converted(data) for p in odd)
row(f"{len(odd)} odd names (4,000-byte path, not UTF-8, line break, '-c.pas', blanks) via -0",
    "exit 0, each converted", f"exit {status}, {'all right' if right else 'WRONG'}",
    status == 0 and right)

# Notepad's UTF-16 without a zero byte, in every mode.
k = os.path.join(work, "k.txt")
notepad = bytes.fromhex("FFFE5CD56DADB4C5")
for args in (["-c", "949"], ["-c", "949", "-s"], ["-c", "1252", "--strict"], ["-c", "auto"],
             ["-c", "949", "--skip-converted"], ["--check", "-c", "949"]):
    with open(k, "wb") as f:
        f.write(notepad)
    status, out, err = run(args + [k])
    kept = open(k, "rb").read() == notepad and not os.path.exists(k + ".Unicode")
    row(f"UTF-16 with a mark, `{' '.join(args)}`", "untouched, never OK unless skipped",
        f"exit {status}, {'untouched' if kept else 'CHANGED'}",
        kept and ("OK" not in out or "skipped" in out))

# One file, several paths, killed at random moments: every file is converted exactly once.
def make_twins(folder):
    os.makedirs(folder)
    originals = {}
    for i in range(60):
        name = os.path.join(folder, f"f{i:02}.pas")
        body = b"".join(random_line(rng) for _ in range(rng.randint(1, 400)))
        with open(name, "wb") as f:
            f.write(body)
        originals[name] = body
        if i % 3 == 0:
            os.link(name, os.path.join(folder, f"h{i:02}.pas"))
        if i % 4 == 0:
            os.symlink(f"f{i:02}.pas", os.path.join(folder, f"s{i:02}.pas"))
    return originals


folder = os.path.join(work, "twins")
originals = make_twins(folder)
status, out, err = run(["-c", "1252", "--folder", folder])
right = all(open(n, "rb").read() == converted(b) for n, b in originals.items())
row("a whole in-place run over 60 files with 20 hard links and 15 links",
    "exit 0, each file converted once", f"exit {status}, {'all right' if right else 'WRONG'}",
    status == 0 and right)
subprocess.run(["rm", "-rf", folder])

damaged = twice = completed = 0
for trial in range(kills):
    folder = os.path.join(work, f"twins{trial}")
    originals = make_twins(folder)
    args = [cli, "-c", "1252", "--folder", folder]
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(rng.uniform(0, 0.15))
    p.send_signal(signal.SIGKILL)
    p.wait()
    second = subprocess.run(args + ["--skip-converted"], capture_output=True)
    completed += second.returncode == 0
    for name, body in originals.items():
        now = open(name, "rb").read()
        if now == converted(body):
            continue
        if now.startswith(b"\xff\xfe\xff\xfe") or now[2:4] == b"\xff\xfe":
            twice += 1
        else:
            damaged += 1
    leftovers = [n for n in os.listdir(folder) if "cp2utf16" in n]
    damaged += len(leftovers)
    subprocess.run(["rm", "-rf", folder])
row(f"{kills} kills of an in-place run over 60 files with 20 hard links and 15 links, then a "
    "second run", "each file converted once, second run exit 0",
    f"{completed} second runs exit 0, {twice} converted twice, {damaged} damaged or left",
    completed == kills and twice == 0 and damaged == 0)
sys.exit(1 if failures else 0)
EOF
