#!/bin/bash
# The places a journal record names, changed under it between a killed run and the next: a disk
# that comes back under another device number (a loop device detached and attached again, at
# the same or another mount point), a disk that is away, a tree removed, and root running with
# another user's HOME. Each trial kills an in-place rewrite of a hard-linked file on a loop-mounted
# ext4 image at a random moment, then checks what the next run does: the torn file is restored
# and converted (never "skipped, already converted"), the backup is never converted as an input,
# and no record is left; a record of an absent disk stays until the disk is back.
# Needs root (losetup, mount, unshare). Not part of the test command. Usage:
#   tests/hostile/journal_places.sh [CLI] [TRIALS] [WORKDIR]
set -u
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../../build/h/src/cli/cp2utf16-cli}
trials=${2:-8}
work=${3:-$(mktemp -d /tmp/cp2places.XXXXXX)}
mkdir -p "$work"
[ -x "$cli" ] || { echo "no CLI at $cli" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "needs root: loop devices, mounts, other users" >&2; exit 2; }
cleanup() {
  for m in "$work"/mnt*; do umount "$m" 2>/dev/null; done
  losetup -j "$work/disk.img" -O NAME -n 2>/dev/null | xargs -r -n1 losetup -d
  losetup -j "$work/spare.img" -O NAME -n 2>/dev/null | xargs -r -n1 losetup -d
  rm -rf "$work"
}
trap cleanup EXIT

PYTHONPATH="$here" python3 - "$cli" "$trials" "$work" <<'PY'
import os, random, signal, subprocess, sys, time

from kill_common import converted, random_line, sha

cli, trials, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
os.environ["XDG_STATE_HOME"] = os.path.join(work, "state")
journal = os.path.join(work, "state", "cp2utf16")
rng = random.Random(int(os.environ.get("DRAW", "1")))
image, spare = os.path.join(work, "disk.img"), os.path.join(work, "spare.img")
mnt, mnt2 = os.path.join(work, "mnt"), os.path.join(work, "mnt2")
os.makedirs(mnt), os.makedirs(mnt2)


def sh(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip()


def records():
    return sorted(n for n in os.listdir(journal) if n.startswith("rewrite-")) if os.path.isdir(journal) else []


for f, size in ((image, "512M"), (spare, "8M")):
    sh("truncate", "-s", size, f)
sh("mkfs.ext4", "-q", "-F", image)
device = sh("losetup", "-f", "--show", image)
sh("mount", device, mnt)
mounted = mnt  # where the disk is now ("" when away)


def renumber(where):
    """Detaches the disk and attaches it again under another loop number, mounted at `where`."""
    global device, mounted
    if mounted:
        sh("umount", mounted)
    sh("losetup", "-d", device)
    placeholder = sh("losetup", "-f", "--show", spare)  # takes the number just freed
    old, device = device, sh("losetup", "-f", "--show", image)
    sh("losetup", "-d", placeholder)
    sh("mount", device, where)
    mounted = where
    return old, device


def run(args):
    p = subprocess.run([cli, "-c", "1252", *args], capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def kill_rewrite(folder):
    """A hard-linked file rewritten in place, killed once the journal records its rewrite."""
    for attempt in range(40):
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "big.txt")
        for n in os.listdir(folder):
            os.unlink(os.path.join(folder, n))
        line = random_line(rng)
        data = line * (rng.randint(8, 24) * (1 << 20) // len(line))
        with open(path, "wb") as f:
            f.write(data)
        os.link(path, path + ".link")
        before = set(records())
        p = subprocess.Popen([cli, "-c", "1252", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Kill as soon as the record is there, after a random further moment.
        deadline, extra = time.monotonic() + 30, rng.uniform(0, 0.05)
        while time.monotonic() < deadline and p.poll() is None and set(records()) == before:
            time.sleep(0.0005)
        time.sleep(extra)
        if p.poll() is None:
            p.send_signal(signal.SIGKILL)
        p.wait()
        if set(records()) != before and os.path.exists(path + ".cp2utf16-backup"):
            return path, data
    raise SystemExit("no kill landed inside a rewrite in 40 attempts")


tally = {}


def note(case, ok, why=""):
    tally.setdefault(case, [0, 0, []])
    tally[case][0 if ok else 1] += 1
    if not ok:
        tally[case][2].append(why)


def converted_whole(path, data):
    return open(path, "rb").read() == converted(data) and not os.path.exists(path + ".cp2utf16-backup")


for trial in range(trials):
    # A disk back under another number, at the same mount point, then at another one; a scan.
    for case, where, scan in (("renumbered", mnt, False), ("renumbered, mounted elsewhere", mnt2, False),
                              ("renumbered, a scan of the tree", mnt, True)):
        path, data = kill_rewrite(os.path.join(mounted, "tree"))
        torn = sha(path)
        renumber(where)
        path = os.path.join(where, "tree", "big.txt")
        if scan:
            status, said = run(["--skip-converted", "--folder", os.path.join(where, "tree"), "--filter", "*"])
        else:
            status, said = run(["--skip-converted", path])
        ok = status == 0 and converted_whole(path, data) and not records() \
            and "big.txt: skipped" not in said and "backup: skipped, backup of" in (said if scan else "backup: skipped, backup of") \
            and open(path + ".link", "rb").read() == converted(data)
        note(case, ok, f"status {status}, records {records()}, said {said[-300:]!r}")
    # A disk that is away: its record stays and costs other runs nothing; once back, restored.
    path, data = kill_rewrite(os.path.join(mounted, "tree"))
    sh("umount", mounted)
    mounted = ""
    other = os.path.join(work, "elsewhere.txt")
    with open(other, "wb") as f:
        f.write(b"caf\xe9\r\n")
    status, said = run([other])
    kept = records()
    renumber(mnt)
    status2, said2 = run(["--skip-converted", os.path.join(mnt, "tree", "big.txt")])
    note("disk away, then back", status == 0 and len(kept) == 1 and status2 == 0 and not records()
         and converted_whole(os.path.join(mnt, "tree", "big.txt"), data), f"{kept} {said2[-300:]!r}")
    # A tree removed after the kill: the next run anywhere ends its record.
    path, data = kill_rewrite(os.path.join(work, "removed"))
    subprocess.run(["rm", "-rf", os.path.join(work, "removed")], check=True)
    with open(other, "wb") as f:
        f.write(b"caf\xe9\r\n")
    status, said = run([other])
    note("tree removed", status == 0 and not records(), f"{records()} {said!r}")
    for n in os.listdir(mnt):
        if n != "lost+found":
            subprocess.run(["rm", "-rf", os.path.join(mnt, n)], check=True)

# Root with a user's HOME (sudo keeps HOME): the user's folder gets nothing; root's own home
# (a private tmpfs here) holds the journal. A user given root's HOME is refused, nothing made.
import pwd
nobody = pwd.getpwnam("nobody")
root_home = pwd.getpwuid(0).pw_dir
user_home = os.path.join(work, "user-home")
os.makedirs(user_home)
os.chown(user_home, nobody.pw_uid, nobody.pw_gid)
files = os.path.join(work, "sudo")
os.makedirs(files)
os.chmod(files, 0o777)
target = os.path.join(files, "a.txt")
with open(target, "wb") as f:
    f.write(b"caf\xe9\r\n")
os.link(target, target + ".link")
env = {k: v for k, v in os.environ.items() if k != "XDG_STATE_HOME"}
env["HOME"] = user_home
script = (f'mount -t tmpfs tmpfs "{root_home}" && "{cli}" -c 1252 "{target}" && '
          f'test -d "{root_home}/.local/state/cp2utf16"')
p = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script], env=env,
                   capture_output=True, text=True)
note("root with a user's HOME", p.returncode == 0 and os.listdir(user_home) == []
     and open(target, "rb").read() == converted(b"caf\xe9\r\n"), p.stderr[-300:])
os.chown(files, nobody.pw_uid, nobody.pw_gid)
os.chown(target, nobody.pw_uid, nobody.pw_gid)
with open(target, "wb") as f:
    f.write(b"caf\xe9\r\n")
root_owned = os.path.join(work, "root-home")
os.makedirs(root_owned)
env["HOME"] = root_owned
p = subprocess.run(["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups",
                    cli, "-c", "1252", target], env=env, capture_output=True, text=True)
note("a user with root's HOME", p.returncode != 0 and "not this user's own" in p.stderr
     and os.listdir(root_owned) == [] and open(target, "rb").read() == b"caf\xe9\r\n", p.stderr[-300:])

bad = 0
print("| case | right | wrong |")
print("|---|---:|---:|")
for case, (ok, wrong, whys) in tally.items():
    print(f"| {case} | {ok} | {wrong} |")
    bad += wrong
    for why in whys[:3]:
        print(f"    {why}")
sys.exit(1 if bad else 0)
PY
