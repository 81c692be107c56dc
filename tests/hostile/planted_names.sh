#!/bin/bash
# As user nobody, plants files and links that carry our names (backups, new copies, ".Unicode"
# targets) in a sticky folder everyone may write; then root converts its own files there, in
# place (hard-linked, so under a backup) and with -s, several rounds, killed at random moments
# in half of them. Every planted file must keep its bytes, no root text may reach a file nobody
# owns, and every root file must end up old or new, then new after a clean run.
# Not part of the test command. Usage (as root):
#   tests/hostile/planted_names.sh [CLI] [ROUNDS]
set -u
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../../build/h/src/cli/cp2utf16-cli}
rounds=${2:-40}
[ -x "$cli" ] || { echo "no CLI at $cli" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }

PYTHONPATH="$here" python3 - "$cli" "$rounds" <<'PYEOF'
import hashlib, os, pwd, random, signal, subprocess, sys, tempfile, time

from kill_common import converted, sha

cli, rounds = sys.argv[1], int(sys.argv[2])
nobody = pwd.getpwnam("nobody")
rng = random.Random(int(os.environ.get("DRAW", "1")))
state_home = tempfile.mkdtemp(prefix="cp2planted-state.")
os.environ["XDG_STATE_HOME"] = state_home


def as_nobody(fn):
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
            fn()
            os._exit(0)
        except Exception as e:
            print("nobody:", e, file=sys.stderr)
            os._exit(1)
    return os.waitpid(pid, 0)[1] == 0


tally = {"rounds": 0, "runs killed": 0, "planted files changed": 0, "root text in nobody's files": 0,
         "root files damaged": 0, "root files not new after a clean run": 0, "names of ours left": 0}
for r in range(rounds):
    shared = tempfile.mkdtemp(prefix="cp2planted.")
    os.chmod(shared, 0o1777)
    secret = os.path.join(tempfile.mkdtemp(prefix="cp2secret."), "secret.txt")
    with open(secret, "wb") as f:
        f.write(b"root's secret\r\n")
    # Root's own files: x.pas hard-linked (rewritten in place), r.txt and y.pas converted with -s.
    line = b"  ShowMessage('\xe9t\xe9');\r\n"
    mine = {}
    for name, size in (("x.pas", rng.randint(1, 40000)), ("r.txt", 3), ("y.pas", 2)):
        data = line * size
        p = os.path.join(shared, name)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, 0o600)
        mine[name] = data
    os.link(os.path.join(shared, "x.pas"), os.path.join(shared, "x-link.pas"))

    def plant():
        for name in ("x.pas.cp2utf16-backup", "x.pas.cp2utf16-new", "r.txt.Unicode", "n.pas"):
            with open(os.path.join(shared, name), "wb") as f:
                f.write(b"nobody's " + name.encode() + b"\r\n")
            os.chmod(os.path.join(shared, name), 0o666)
        os.symlink(secret, os.path.join(shared, "y.pas.Unicode"))

    if not as_nobody(plant):
        sys.exit("cannot plant as nobody")
    planted = {n: sha(os.path.join(shared, n)) for n in
               ("x.pas.cp2utf16-backup", "x.pas.cp2utf16-new", "r.txt.Unicode", "n.pas")}
    secret_hash = sha(secret)
    args = [cli, "-c", "1252", "--keep-going"]
    jobs = [args + [os.path.join(shared, "x.pas"), os.path.join(shared, "n.pas")],
            args + ["-s", os.path.join(shared, "r.txt"), os.path.join(shared, "y.pas")]]
    kill = r % 2 == 1
    for job in jobs:
        p = subprocess.Popen(job, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if kill:
            time.sleep(rng.uniform(0, 0.03))
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                tally["runs killed"] += 1
        p.wait()
    xs = sha(os.path.join(shared, "x.pas"))
    if xs not in (hashlib.sha256(mine["x.pas"]).hexdigest(),
                  hashlib.sha256(converted(mine["x.pas"])).hexdigest()):
        rec = os.listdir(os.path.join(state_home, "cp2utf16"))
        if not any(n.startswith("rewrite-") for n in rec):
            tally["root files damaged"] += 1
    # A clean run after: everything of root's converted, everything of nobody's as it was.
    for job in jobs:
        subprocess.run(job, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if sha(os.path.join(shared, "x.pas")) != hashlib.sha256(converted(mine["x.pas"])).hexdigest():
        tally["root files not new after a clean run"] += 1
    for n, h in planted.items():
        if sha(os.path.join(shared, n)) != h:
            tally["planted files changed"] += 1
            print(f"round {r}: {n} changed", flush=True)
    if sha(secret) != secret_hash:
        tally["planted files changed"] += 1
    for n in os.listdir(shared):
        st = os.lstat(os.path.join(shared, n))
        if st.st_uid == nobody.pw_uid and not os.path.islink(os.path.join(shared, n)):
            with open(os.path.join(shared, n), "rb") as f:
                if b"\xff\xfe" in f.read(2):
                    tally["root text in nobody's files"] += 1
        elif st.st_uid == 0 and ".cp2utf16" in n:
            tally["names of ours left"] += 1
            print(f"round {r}: left {n}", flush=True)
    tally["rounds"] += 1
    subprocess.run(["rm", "-rf", shared, os.path.dirname(secret)])
subprocess.run(["rm", "-rf", state_home])
print(", ".join(f"{k}: {v}" for k, v in tally.items()))
bad = sum(v for k, v in tally.items() if k not in ("rounds", "runs killed"))
sys.exit(1 if bad else 0)
PYEOF
