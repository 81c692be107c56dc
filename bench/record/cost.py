#!/usr/bin/env python3
"""What recording a run costs: small files converted with the run recorded and with recording
off (CP2UTF16_KEEP_RUNS=0), alternating, on fresh synced copies; medians of the wall time, and
the bytes one run's record keeps.

usage: python3 bench/record/cost.py CLI [ROUNDS] [FILES]   (defaults: 9 rounds, 2000 files)
"""
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def make_files(folder, count):
    rng = random.Random(36)
    # Korean text of about 2 KB a file, 949, CR LF, in 20 folders.
    syllables = [bytes([0xB0 + rng.randrange(0x18), 0xA1 + rng.randrange(0x5E)]) for _ in range(400)]
    for i in range(count):
        sub = os.path.join(folder, "d%02d" % (i % 20))
        os.makedirs(sub, exist_ok=True)
        lines = []
        while sum(len(l) for l in lines) < 2000:
            words = [b"".join(rng.choice(syllables) for _ in range(rng.randrange(1, 5)))
                     for _ in range(rng.randrange(3, 9))]
            lines.append(b"// " + b" ".join(words) + b" x := %d;\r\n" % rng.randrange(1000))
        with open(os.path.join(sub, "f%04d.pas" % i), "wb") as f:
            f.write(b"".join(lines))


def main():
    cli = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    work = tempfile.mkdtemp(prefix="cp2-record-cost-", dir=os.environ.get("TMPDIR", "/var/tmp"))
    try:
        pristine = os.path.join(work, "pristine")
        make_files(pristine, count)
        times = {"recorded": [], "not recorded": []}
        cpu = {"recorded": [], "not recorded": []}
        kept = []
        for r in range(rounds):
            order = ["recorded", "not recorded"] if r % 2 == 0 else ["not recorded", "recorded"]
            for mode in order:
                tree = os.path.join(work, "tree")
                state = os.path.join(work, "state")
                shutil.rmtree(tree, ignore_errors=True)
                shutil.rmtree(state, ignore_errors=True)
                os.makedirs(state, mode=0o700)
                shutil.copytree(pristine, tree)
                subprocess.run(["sync"], check=True)
                env = dict(os.environ, XDG_STATE_HOME=state)
                if mode == "not recorded":
                    env["CP2UTF16_KEEP_RUNS"] = "0"
                used = resource.getrusage(resource.RUSAGE_CHILDREN)
                start = time.perf_counter()
                subprocess.run([cli, "-c", "949", "--folder", tree, "--filter", "*.pas",
                                "--recursive"], env=env, check=True, stdout=subprocess.DEVNULL)
                times[mode].append(time.perf_counter() - start)
                now = resource.getrusage(resource.RUSAGE_CHILDREN)
                cpu[mode].append(now.ru_utime - used.ru_utime + now.ru_stime - used.ru_stime)
                if mode == "recorded":
                    folder = os.path.join(state, "cp2utf16")
                    kept.append(sum(os.path.getsize(os.path.join(folder, n))
                                    for n in os.listdir(folder) if n.startswith("run-")))
        source = sum(os.path.getsize(os.path.join(d, n))
                     for d, _, names in os.walk(pristine) for n in names)
        on = statistics.median(times["recorded"])
        off = statistics.median(times["not recorded"])
        print("%d files, %d bytes, in place, %d rounds" % (count, source, rounds))
        print("not recorded: median %.3f s (%s)" % (off, " ".join("%.3f" % t for t in times["not recorded"])))
        print("recorded:     median %.3f s (%s)" % (on, " ".join("%.3f" % t for t in times["recorded"])))
        print("processor time, medians: not recorded %.3f s, recorded %.3f s" %
              (statistics.median(cpu["not recorded"]), statistics.median(cpu["recorded"])))
        print("cost: %+.1f %% of the run's time (target: at most 10 %%)" % (100 * (on / off - 1)))
        print("kept: %d bytes in the record (%.1f %% of the files' bytes)" % (kept[-1], 100 * kept[-1] / source))
        return 0 if on <= 1.10 * off else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
