#!/usr/bin/env python3
"""Times the window's scan (driven offscreen) against `cp2utf16-cli --list` on the scan tree."""
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scan"))
import bench as scan_bench  # noqa: E402  the tree generator shared with the scan benchmark


def main():
    window, cli, root = sys.argv[1], sys.argv[2], sys.argv[3]
    pattern = sys.argv[4] if len(sys.argv) > 4 else "*.pas"
    rounds = int(os.environ.get("ROUNDS", "7"))
    scan_bench.make_tree(root)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    list_cmd = [cli, "--folder", root, "--filter", pattern, "--recursive", "--list"]
    expected = subprocess.run(list_cmd, check=True, capture_output=True).stdout.count(b"\n")
    window_ms, cli_ms, window_cpu, cli_cpu = [], [], [], []
    for _ in range(rounds):
        out = subprocess.run([window, root, pattern], check=True, capture_output=True, env=env)
        fields = out.stdout.decode().split()  # "<ms> ms, <paths> paths, <cpu> ms processor"
        if int(fields[2]) != expected:
            sys.exit(f"the window listed {fields[2]} paths, the command line {expected}")
        window_ms.append(float(fields[0]))
        window_cpu.append(float(fields[4]))
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run(list_cmd, check=True, stdout=subprocess.DEVNULL)
        cli_ms.append((time.perf_counter() - start) * 1000)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cli_cpu.append((after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1000)
    # Qt's text box alone taking the same list: what the window's scan can at best come to.
    fill = os.path.join(os.path.dirname(window), "text_fill_bench")
    fill_ms = []
    if os.path.exists(fill):
        with tempfile.NamedTemporaryFile(suffix=".list") as listed:
            subprocess.run(list_cmd, check=True, stdout=listed)
            for _ in range(rounds):
                out = subprocess.run([fill, listed.name], check=True, capture_output=True, env=env)
                fill_ms.append(float(out.stdout.decode().split()[0]))
    w, c = statistics.median(window_ms), statistics.median(cli_ms)
    wc, cc = statistics.median(window_cpu), statistics.median(cli_cpu)
    load = os.getloadavg()[0]
    print(f"tree {root}, filter {pattern}: {expected} paths; {rounds} rounds, alternating; "
          f"load {load:.1f}")
    print(f"window scan (click to list drawn): median {w:.0f} ms (min {min(window_ms):.0f}), "
          f"processor {wc:.0f} ms")
    print(f"cli --list (whole process):        median {c:.0f} ms (min {min(cli_ms):.0f}), "
          f"processor {cc:.0f} ms")
    print(f"ratio window/cli: {w / c:.2f} (target <= 1.5); processor time {wc / cc:.2f}")
    if fill_ms:
        f = statistics.median(fill_ms)
        print(f"Qt text box filled with the same list alone: median {f:.0f} ms, "
              f"{f / c:.2f} of the command line")


if __name__ == "__main__":
    main()
