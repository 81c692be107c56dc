#!/bin/bash
# Kills the command line front end with SIGKILL at random moments while it converts, in place,
# files with a second hard link, files with an extended attribute and plain files; then checks
# every target: it must hold its old content or its new content, or, when it was rewritten in
# place, its old content must be whole in the backup beside it and the journal must record the
# rewrite. Counts files left behind. A second run over the targets not yet converted must then
# restore and convert every one, and leave no record in the journal.
# Not part of the test command: it takes a few minutes. Usage:
#   tests/hostile/kill_replace.sh [CLI] [TRIALS] [WORKDIR]
# DRAW=n picks another set of sizes and kill moments; SIZES=LOW-HIGH bounds the file sizes, as powers of ten
# (default 2-6.7: mostly small files, a few of some MB).
set -u
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../../build/h/src/cli/cp2utf16-cli}
trials=${2:-200}
work=${3:-$(mktemp -d /tmp/cp2kill.XXXXXX)}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
[ -x "$cli" ] || { echo "no CLI at $cli" >&2; exit 2; }

PYTHONPATH="$here" python3 - "$cli" "$trials" "$work" <<'EOF'
import hashlib, os, random, signal, subprocess, sys, time

from kill_common import converted, random_line, sha

cli, trials, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
# The runs' journal, apart from the user's own.
state_home = os.path.join(work, "state")
os.environ["XDG_STATE_HOME"] = state_home
journal = os.path.join(state_home, "cp2utf16")


def records(kind):
    # The records of runs, kept for an undo, stay by design: only the rewrite journal counts.
    if not os.path.isdir(journal):
        return []
    return [n for n in os.listdir(journal)
            if n.startswith(kind) and not n.startswith(("run-", "undo-"))]

rng = random.Random(int(os.environ.get("DRAW", "1")))  # the same trials unless told otherwise
low, high = (float(x) for x in os.environ.get("SIZES", "2-6.7").split("-"))
KINDS = ("hardlink", "xattr", "plain")
PER_KIND = 4
BACKUP = ".cp2utf16-backup"


def make_content(size):
    line = random_line(rng)
    return (line * (size // len(line) + 1))[: max(size // len(line), 1) * len(line)]


def make_trial(folder):
    os.makedirs(folder)
    targets = []
    for kind in KINDS:
        for i in range(PER_KIND):
            path = os.path.join(folder, f"{kind}{i}.txt")
            # Mostly small files, a few large enough for a kill to land inside them.
            size = int(10 ** rng.uniform(low, high))
            data = make_content(size)
            with open(path, "wb") as f:
                f.write(data)
            if kind == "hardlink":
                os.link(path, path + ".link")
            elif kind == "xattr":
                os.setxattr(path, "user.cp2test", b"kept")
            old, new = hashlib.sha256(data).hexdigest(), hashlib.sha256(converted(data)).hexdigest()
            targets.append((kind, path, old, new))
    return targets


def run(paths):
    return subprocess.Popen([cli, "-c", "1252", *paths],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# One run to the end tells how long a run takes and that the expected content is right.
folder = os.path.join(work, "calibrate")
targets = make_trial(folder)
start = time.monotonic()
status = run([t[1] for t in targets]).wait()
full = time.monotonic() - start
wrong = [t[1] for t in targets if sha(t[1]) != t[3]]
if status != 0 or wrong:
    sys.exit(f"calibration run failed (status {status}, wrong content: {wrong})")
print(f"one run of {len(targets)} files takes {full * 1000:.0f} ms; killing at 0..{1.2 * full * 1000:.0f} ms")

def leftovers(folder, targets, expected_names, tally):
    for name in os.listdir(folder):
        if name in expected_names:
            continue
        full_name = os.path.join(folder, name)
        if name.endswith(BACKUP):
            tally["backups"] += 1
            # A backup that is there must be whole: the next run restores from it.
            if sha(full_name) not in (t[2] for t in targets if t[1] + BACKUP == full_name):
                tally["backups not whole"] += 1
        else:
            tally["temporary files"] += 1
            tally["temporary bytes"] += os.path.getsize(full_name)


counts = {k: 0 for k in ("old", "new", "restorable from backup", "DAMAGED")}
journal_tally = {"rewrite records left by kills": 0, "backups without a record": 0,
                 "records left after the second run": 0}
empty = {"temporary files": 0, "temporary bytes": 0, "backups": 0, "backups not whole": 0}
after_kill, after_rerun = dict(empty), dict(empty)
broken = {"hard link broken": 0, "attribute lost": 0}
rerun = {"second runs": 0, "failed": 0, "restored": 0, "left unconverted": 0}
killed = 0
for trial in range(trials):
    folder = os.path.join(work, f"t{trial}")
    targets = make_trial(folder)
    p = run([t[1] for t in targets])
    time.sleep(rng.uniform(0, 1.2 * full))
    if p.poll() is None:
        p.send_signal(signal.SIGKILL)
        killed += 1
    p.wait()
    expected_names = set()
    for kind, path, old, new in targets:
        name = os.path.basename(path)
        expected_names.add(name)
        h = sha(path)
        if h == old:
            state = "old"
        elif h == new:
            state = "new"
        elif os.path.isfile(path + BACKUP) and sha(path + BACKUP) == old and records("rewrite-"):
            state = "restorable from backup"
        else:
            state = "DAMAGED"
            print(f"trial {trial}: {kind} target damaged", flush=True)
        counts[state] += 1
        if kind == "hardlink":
            expected_names.add(name + ".link")
            if os.stat(path).st_ino != os.stat(path + ".link").st_ino:
                broken["hard link broken"] += 1
        if kind == "xattr" and os.getxattr(path, "user.cp2test") != b"kept":
            broken["attribute lost"] += 1
    leftovers(folder, targets, expected_names, after_kill)
    rewrites = len(records("rewrite-"))
    journal_tally["rewrite records left by kills"] += rewrites
    backups = sum(os.path.exists(t[1] + BACKUP) for t in targets)
    journal_tally["backups without a record"] += max(0, backups - rewrites)
    # The next run converts what the killed one did not, restoring first any file with a backup
    # (also one killed after its new content was synced, before the backup was removed).
    pending = [t for t in targets if sha(t[1]) != t[3] or os.path.exists(t[1] + BACKUP)]
    if pending:
        rerun["second runs"] += 1
        p = subprocess.run([cli, "-c", "1252", *(t[1] for t in pending)],
                           capture_output=True, text=True)
        rerun["failed"] += p.returncode != 0
        rerun["restored"] += p.stdout.count("Restored ")
        rerun["left unconverted"] += sum(sha(t[1]) != t[3] for t in pending)
    leftovers(folder, targets, expected_names, after_rerun)
    # The journal of a trial with no second run is read by the next one's first run.
    if pending:
        journal_tally["records left after the second run"] += len(records(""))
    subprocess.run(["rm", "-rf", folder, state_home])

total = trials * len(targets)
print(f"| trials | runs killed | targets | {' | '.join(counts)} |")
print(f"|---|---|---|{'---|' * len(counts)}")
print(f"| {trials} | {killed} | {total} | {' | '.join(str(v) for v in counts.values())} |")
print("left by the killed run: " + ", ".join(f"{k}: {v}" for k, v in after_kill.items()))
print("second run: " + ", ".join(f"{k}: {v}" for k, v in rerun.items()))
print("left after it: " + ", ".join(f"{k}: {v}" for k, v in {**after_rerun, **broken}.items()))
print("journal: " + ", ".join(f"{k}: {v}" for k, v in journal_tally.items()))
bad = counts["DAMAGED"] + after_kill["backups not whole"] + sum(broken.values())
bad += rerun["failed"] + rerun["left unconverted"] + sum(after_rerun.values())
bad += journal_tally["backups without a record"] + journal_tally["records left after the second run"]
sys.exit(1 if bad else 0)
EOF
