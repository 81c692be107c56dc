#!/bin/bash
# Appends a line to a large file at a random moment while the command line front end converts
# it in place, as an editor that appends saves it: a file with a second hard link (rewritten in
# place under a backup), --strict runs (read whole, renamed over) and plain runs (converted in
# slices, renamed over). Every try must end in one of these ways:
#   refused    the run failed the file ("It changed while it was being converted") and the file
#              holds what its user saved: the former bytes and the line
#   kept both  it was written to while it was rewritten in place: the run failed it naming the
#              backup, which holds the former bytes, and the file ends with the line
#   converted  the run read it after the edit: it holds the conversion of both
#   after      the edit came after the replace: the converted content, then the line
# and never LOST: the conversion of the former bytes alone, with the edit gone. A try where the
# line was appended before the run opened the file counts as converted.
# Not part of the test command: it takes a few minutes. Usage:
#   tests/hostile/edit_during_run.sh [CLI] [TRIES PER KIND] [SIZE_MB] [WORKDIR]
# DRAW=n picks other moments.
set -u
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../../build/dev/src/cli/cp2utf16-cli}
tries=${2:-10}
size_mb=${3:-100}
work=${4:-$(mktemp -d /tmp/cp2edit.XXXXXX)}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
[ -x "$cli" ] || { echo "no CLI at $cli" >&2; exit 2; }

PYTHONPATH="$here" python3 - "$cli" "$tries" "$size_mb" "$work" <<'EOF'
import hashlib, os, random, shutil, subprocess, sys, time

from kill_common import converted, random_line, sha

cli, tries, size_mb, work = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
state_home = os.path.join(work, "state")
os.environ["XDG_STATE_HOME"] = state_home
journal = os.path.join(state_home, "cp2utf16")
rng = random.Random(int(os.environ.get("DRAW", "1")))
BACKUP = ".cp2utf16-backup"
EDIT = b"a line saved while the run works\r\n"
CHANGED = "It changed while it was being converted"

# The former content: random cp1252 lines, then the three contents a try may end with.
lines = [random_line(rng) for _ in range(512)]
former = bytearray()
while len(former) < size_mb << 20:
    former += lines[len(former) % 512]
former = bytes(former)
pristine = os.path.join(work, "pristine")
with open(pristine, "wb") as f:
    f.write(former)
digest = lambda data: hashlib.sha256(data).hexdigest()
expect = {
    "refused": digest(former + EDIT),
    "converted": digest(converted(former + EDIT)),
    "after": digest(converted(former) + EDIT),
    "LOST": digest(converted(former)),
}
former_digest = digest(former)


def ends_with(path, tail):
    with open(path, "rb") as f:
        f.seek(-len(tail), os.SEEK_END)
        return f.read() == tail


KINDS = {
    "in place, hard link": (["-c", "1252"], True),
    "--strict": (["-c", "1252", "--strict"], False),
    "in place, slices": (["-c", "1252"], False),
}
folder = os.path.join(work, "f")


def start(kind):
    args, linked = KINDS[kind]
    shutil.rmtree(folder, ignore_errors=True)
    shutil.rmtree(state_home, ignore_errors=True)
    os.makedirs(folder)
    path = os.path.join(folder, "big.txt")
    shutil.copyfile(pristine, path)
    if linked:
        os.link(path, path + ".link")
    subprocess.run(["sync", "-f", path])
    return path, [cli, *args, path]


print(f"{size_mb} MB, {tries} tries per kind")
print("| kind | run alone (s) | tries | refused | kept both | converted | after | LOST | other |")
print("|---|---|---|---|---|---|---|---|---|")
bad = 0
for kind in KINDS:
    # How long a run takes alone: the edits fall anywhere from its start to a little past its end.
    path, command = start(kind)
    t0 = time.monotonic()
    subprocess.run(command, capture_output=True, check=True)
    alone = time.monotonic() - t0
    tally = {k: 0 for k in ("refused", "kept both", "converted", "after", "LOST", "other")}
    for _ in range(tries):
        path, command = start(kind)
        delay = rng.uniform(0, alone * 1.1)
        run = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(delay)
        with open(path, "ab") as f:
            f.write(EDIT)
        err = run.communicate()[1]
        got = sha(path)
        outcome = "other"
        if run.returncode != 0 and CHANGED in err:
            if got == expect["refused"]:
                outcome = "refused"
            elif "former content is in" in err and ends_with(path, EDIT) \
                    and os.path.exists(path + BACKUP) and sha(path + BACKUP) == former_digest:
                outcome = "kept both"
        elif run.returncode == 0:
            for name in ("converted", "after", "LOST"):
                if got == expect[name]:
                    outcome = name
        # Nothing of ours is left beside it, but the backup the user must compare.
        names = set(os.listdir(folder)) - {"big.txt", "big.txt.link"}
        records = [n for n in os.listdir(journal) if n.startswith("rewrite-")] \
            if os.path.isdir(journal) else []
        if outcome == "kept both":
            names.discard("big.txt" + BACKUP)
            records = records[1:]
        if names or records:
            print(f"  {kind}, edit at {delay:.2f} s: left {sorted(names)} {records}")
            outcome = "other"
        if outcome in ("LOST", "other"):
            print(f"  {kind}, edit at {delay:.2f} s of {alone:.2f}: {outcome}, exit "
                  f"{run.returncode}: {err.strip()[:300]}")
            bad += 1
        tally[outcome] += 1
    print(f"| {kind} | {alone:.2f} | {tries} | " + " | ".join(str(v) for v in tally.values()) + " |")
sys.exit(1 if bad else 0)
EOF
