#!/usr/bin/env python3
"""Times the folder scan against find(1) over a generated tree, alternating, and prints medians."""
import os
import random
import statistics
import subprocess
import sys
import time

FOLDERS = 5000
FILES = 200000
GENERATOR = "scan-tree v1"  # change when the tree's layout changes, so caches are rebuilt

EXTENSIONS = [(".pas", 50), (".dfm", 15), (".inc", 10), (".txt", 8), (".dpr", 5),
              (".res", 5), ("", 4), (".PAS.bak", 3)]
SYLLABLES = ["uni", "form", "data", "mod", "core", "util", "view", "lib", "net", "gui"]
WIDE = ["한글", "자료", "汉字", "数据", "Данные"]


def make_tree(root):
    stamp = os.path.join(root, ".generated")
    wanted = f"{GENERATOR} {FOLDERS} {FILES}\n"
    if os.path.exists(stamp) and open(stamp).read() == wanted:
        return
    if os.path.exists(root):
        subprocess.run(["rm", "-rf", root], check=True)
    rnd = random.Random(20240615)  # fixed random start: the same tree on every machine
    folders = [root]
    os.makedirs(root)
    for i in range(1, FOLDERS):
        parent = folders[rnd.randrange(len(folders))]
        name = rnd.choice(SYLLABLES) + str(i)
        if rnd.random() < 0.02:
            name = rnd.choice(WIDE) + str(i)
        path = os.path.join(parent, name)
        os.mkdir(path)
        folders.append(path)
    exts = [e for e, w in EXTENSIONS for _ in range(w)]
    for i in range(FILES):
        folder = folders[rnd.randrange(len(folders))]
        stem = "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz_") for _ in range(rnd.randint(3, 12)))
        if rnd.random() < 0.03:
            stem = rnd.choice(WIDE) + stem
        open(os.path.join(folder, f"{stem}{i}{rnd.choice(exts)}"), "wb").close()
    with open(stamp, "w") as f:
        f.write(wanted)


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    scan_bench, cli, root = sys.argv[1], sys.argv[2], sys.argv[3]
    rounds = int(os.environ.get("ROUNDS", "9"))
    make_tree(root)
    find = ["find", root, "-name", "*.pas"]
    commands = {"scan_bench": [scan_bench, root, "*.pas"]}
    # The command line front end prints every path, as find does; timed when it was built.
    if os.path.exists(cli):
        commands["cli --list"] = [cli, "--folder", root, "--filter", "*.pas", "--recursive",
                                  "--list"]
    find_count = subprocess.run(find, check=True, capture_output=True).stdout.count(b"\n")
    bench_count = int(subprocess.run(commands["scan_bench"], check=True,
                                     capture_output=True).stdout)
    counts = {"scan_bench": bench_count}
    if "cli --list" in commands:
        counts["cli --list"] = subprocess.run(commands["cli --list"], check=True,
                                              capture_output=True).stdout.count(b"\n")
    for name, count in counts.items():
        if count != find_count:
            sys.exit(f"counts differ: {name} {count}, find {find_count}")
    commands["find"] = find
    times = {name: [] for name in commands}
    for _ in range(rounds):
        for name, cmd in commands.items():
            times[name].append(timed(cmd))
    medians = {name: statistics.median(t) for name, t in times.items()}
    print(f"tree: {FILES} files in {FOLDERS} folders, {find_count} match *.pas; {rounds} rounds")
    for name, median in medians.items():
        print(f"{name:>10}: median {median * 1000:.1f} ms")
    for name in counts:
        note = "target <= 1.5" if name == "scan_bench" else "for information"
        print(f"ratio {name}/find: {medians[name] / medians['find']:.2f} ({note})")


if __name__ == "__main__":
    main()
