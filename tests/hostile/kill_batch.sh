#!/bin/bash
# Kills the command line front end with SIGKILL at random moments while it converts many small
# files spread over folders, in place and with -s in turn: the files whose content is made
# durable together and named one by one in list order. Then checks every target: it holds its
# old content or its new content (with -s: it is missing or new), the files converted are the
# first ones of the list and no others, the sources of a -s run are untouched, and what is left
# behind (a new copy killed just before its rename) is counted; a second run over the files not
# yet converted must convert them all and take away what was left. Not part of the test command: it takes a few minutes. Usage:
#   tests/hostile/kill_batch.sh [CLI] [TRIALS] [WORKDIR]
# DRAW=n picks another set of sizes and kill moments; FILES=n files per trial (default 240);
# SETTLE=s seconds waited after each kill before anything is looked at (default 0).
# SCAN=1 has each run scan the trial's folder (--folder --recursive) instead of reading a list,
# so the kill falls while the scan feeds the run, and the order checked is the scan's.
set -u
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../../build/h/src/cli/cp2utf16-cli}
trials=${2:-200}
work=${3:-$(mktemp -d /tmp/cp2batch.XXXXXX)}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
[ -x "$cli" ] || { echo "no CLI at $cli" >&2; exit 2; }

PYTHONPATH="$here" python3 - "$cli" "$trials" "$work" <<'EOF'
import hashlib, os, random, signal, subprocess, sys, time

from kill_common import converted, random_line, sha

cli, trials, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = random.Random(int(os.environ.get("DRAW", "1")))
files = int(os.environ.get("FILES", "240"))
# Seconds for the system to close what a killed process held (Wine's server does it after).
settle = float(os.environ.get("SETTLE", "0"))
scan = os.environ.get("SCAN", "0") == "1"


def make_content():
    line = random_line(rng)
    size = int(10 ** rng.uniform(2, 5.3))
    return line * max(size // len(line), 1)


def make_trial(folder):
    targets = []
    for i in range(files):
        sub = os.path.join(folder, f"d{i % 24}")
        os.makedirs(sub, exist_ok=True)
        path = os.path.join(sub, f"f{i}.txt")
        data = make_content()
        with open(path, "wb") as f:
            f.write(data)
        targets.append((path, hashlib.sha256(data).hexdigest(),
                        hashlib.sha256(converted(data)).hexdigest()))
    return targets


def scan_order(folder, targets):
    """The targets in the order the scan lists them."""
    out = subprocess.run([cli, "--folder", folder, "--filter", "*.txt", "--recursive", "--list"],
                         check=True, capture_output=True).stdout.decode().splitlines()
    by_path = {t[0]: t for t in targets}
    return [by_path[p] for p in out]


def run(paths, suffix, folder=None):
    if folder is not None:
        return subprocess.Popen([cli, "-c", "1252", *(["-s"] if suffix else []), "--folder",
                                 folder, "--filter", "*.txt", "--recursive"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    listing = os.path.join(work, "list")
    with open(listing, "w") as f:
        f.write("\n".join(paths) + "\n")
    return subprocess.Popen([cli, "-c", "1252", *(["-s"] if suffix else []),
                             "--files-from", listing],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


durations = {}
for suffix in (False, True):
    folder = os.path.join(work, f"calibrate{int(suffix)}")
    targets = make_trial(folder)
    start = time.monotonic()
    status = run([t[0] for t in targets], suffix, folder if scan else None).wait()
    durations[suffix] = time.monotonic() - start
    wrong = [t[0] for t in targets if sha(t[0] + (".Unicode" if suffix else "")) != t[2]]
    if status != 0 or wrong:
        sys.exit(f"calibration run failed (status {status}, wrong content: {wrong[:3]})")
    print(f"one run of {files} files{' with -s' if suffix else ''} takes "
          f"{durations[suffix] * 1000:.0f} ms; killing at 0..{1.2 * durations[suffix] * 1000:.0f} ms")

tally = {k: 0 for k in ("killed", "old", "new", "DAMAGED", "out of order", "source changed",
                        "left behind", "second run failed", "not converted by the second run",
                        "left after the second run")}
for trial in range(trials):
    suffix = trial % 2 == 1
    folder = os.path.join(work, f"t{trial}")
    targets = make_trial(folder)
    if scan:
        targets = scan_order(folder, targets)
    p = run([t[0] for t in targets], suffix, folder if scan else None)
    time.sleep(rng.uniform(0, 1.2 * durations[suffix]))
    if p.poll() is None:
        p.send_signal(signal.SIGKILL)
        tally["killed"] += 1
    p.wait()
    time.sleep(settle)
    states = []
    for path, old, new in targets:
        target = path + ".Unicode" if suffix else path
        if suffix:
            if sha(path) != old:
                tally["source changed"] += 1
            state = "old" if not os.path.exists(target) else ("new" if sha(target) == new else "DAMAGED")
        else:
            h = sha(target) if os.path.exists(target) else None
            state = "old" if h == old else ("new" if h == new else "DAMAGED")
        tally[state] += 1
        states.append(state)
        if state == "DAMAGED":
            print(f"trial {trial}: {target} damaged", flush=True)
    # Files are named in list order: the converted ones come first.
    first_old = states.index("old") if "old" in states else len(states)
    if "new" in states[first_old:]:
        tally["out of order"] += 1
        print(f"trial {trial}: a later file was converted before an earlier one", flush=True)
    expected = {os.path.basename(t[0]) for t in targets}
    if suffix:
        expected |= {n + ".Unicode" for n in expected}

    def strays():
        return [f"{sub}/{name}" for sub in os.listdir(folder)
                for name in os.listdir(os.path.join(folder, sub)) if name not in expected]

    left = strays()
    tally["left behind"] += len(left)
    for name in left:
        print(f"trial {trial}: left behind {name}", flush=True)
    # The next run over the files not yet converted converts them and takes away what was left.
    rest = [t for t, state in zip(targets, states) if state == "old"]
    if rest and run([t[0] for t in rest], suffix).wait() != 0:
        tally["second run failed"] += 1
    for path, old, new in rest:
        if sha(path + ".Unicode" if suffix else path) != new:
            tally["not converted by the second run"] += 1
    tally["left after the second run"] += len(strays())
    for path, _, _ in targets:
        if os.path.exists(path):
            os.unlink(path)
        if suffix and os.path.exists(path + ".Unicode"):
            os.unlink(path + ".Unicode")

print(f"{trials} trials, {tally['killed']} runs killed, {trials * files} targets: "
      f"{tally['old']} old, {tally['new']} new, {tally['DAMAGED']} damaged; "
      f"{tally['out of order']} trials out of list order; {tally['source changed']} sources "
      f"changed; {tally['left behind']} files left behind; second runs: "
      f"{tally['second run failed']} failed, {tally['not converted by the second run']} files "
      f"not converted, {tally['left after the second run']} files left after them")
sys.exit(1 if tally["DAMAGED"] or tally["out of order"] or tally["source changed"]
         or tally["second run failed"] or tally["not converted by the second run"]
         or tally["left after the second run"] else 0)
EOF
