#!/bin/bash
# Kills runs and undos with SIGKILL at random moments, then lets an undo that is not killed
# finish: every file must hold exactly its bytes from before the run, no name of ours may stay
# beside them, and no rewrite record in the journal. Each trial converts a tree of plain files,
# files with a second hard link and empty files, in place or with -s, killed at a random moment;
# then undoes it, killed at a random moment once or twice, and undoes it once more.
# Not part of the test command. Usage:
#   tests/hostile/undo_kills.sh [CLI] [TRIALS] [WORKDIR]
# DRAW=n picks another set of trials.
set -u
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../../build/dev/src/cli/cp2utf16-cli}
trials=${2:-50}
work=${3:-$(mktemp -d /tmp/cp2undo.XXXXXX)}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
[ -x "$cli" ] || { echo "no CLI at $cli" >&2; exit 2; }

python3 - "$cli" "$trials" "$work" <<'PYEOF'
import os, random, shutil, signal, subprocess, sys, time

cli, trials, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
os.environ["XDG_STATE_HOME"] = os.path.join(work, "state")
journal = os.path.join(work, "state", "cp2utf16")
rng = random.Random(int(os.environ.get("DRAW", "1")))


def make_tree(folder):
    os.makedirs(folder)
    before = {}
    for i in range(rng.randrange(20, 120)):
        name = os.path.join(folder, "f%03d.pas" % i)
        kind = rng.random()
        if kind < 0.05:
            content = b""
        else:
            line = bytes(rng.choice([0x41, 0x62, 0x20, 0xB0, 0xA1, 0xC7, 0xD1]) for _ in range(40))
            ends = rng.choice([b"\r\n", b"\n", b"\r"])
            content = (line + ends) * rng.randrange(1, 2000)
            if rng.random() < 0.2:
                content = content[:-1]  # no final line break
        with open(name, "wb") as f:
            f.write(content)
        before[name] = content
        if 0.05 <= kind < 0.2:
            os.link(name, name + ".link")
            before[name + ".link"] = content
    return before


def killed(args, wait):
    p = subprocess.Popen([cli] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(wait)
    p.send_signal(signal.SIGKILL)
    p.wait()


def names(folder):
    return sorted(os.listdir(folder))


faults, kills = 0, 0
for trial in range(trials):
    folder = os.path.join(work, "t%d" % trial)
    before = make_tree(folder)
    suffix = rng.random() < 0.3
    args = ["-c", "949", "--folder", folder, "--filter", "*.pas"] + (["-s"] if suffix else [])
    killed(args, rng.uniform(0.0, 0.25))
    kills += 1
    for _ in range(rng.randrange(1, 3)):
        killed(["--undo"], rng.uniform(0.0, 0.15))
        kills += 1
    # The run killed before its first file recorded nothing: then there is nothing to undo.
    done = subprocess.run([cli, "--undo"], capture_output=True)
    wrong = []
    for path, content in before.items():
        with open(path, "rb") as f:
            if f.read() != content:
                wrong.append(os.path.basename(path))
    left = [n for n in names(folder) if os.path.join(folder, n) not in before]
    records = [n for n in os.listdir(journal) if n.startswith("rewrite-")] if os.path.isdir(journal) else []
    ok_exit = done.returncode == 0 or b"No run is recorded" in done.stderr
    if wrong or left or records or not ok_exit:
        faults += 1
        print("trial %d: exit %d %s; not as before: %s; left: %s; records: %s" % (
            trial, done.returncode, done.stderr.decode(errors="replace").strip()[:200],
            wrong[:5], left[:5], records), flush=True)
    shutil.rmtree(folder)
print("%d trials, %d kills, %d faults" % (trials, kills, faults))
sys.exit(1 if faults else 0)
PYEOF
