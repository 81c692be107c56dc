#!/usr/bin/env python3
"""Right, wrong and refused per code page and shape, from the lines of a `--check -c auto` run
over the corpus of make_corpus.py (any build: Linux, Windows under Wine, an older revision).

A choice is right when the code page chosen gives the same text as the true one (a German text
whose only other characters are guillemets is the same text in 1251 and 1252); refused when
the line names no code page ("PATH-auto: ..."). With a second run's lines, also counts the
files whose choice differs between the two.

    python3 bench/detect/tally.py CORPUS CHECK_LINES [OTHER_CHECK_LINES]
"""
import collections
import csv
import os
import re
import sys

CODECS = {65001: "utf-8-sig", 949: "cp949", 936: "gbk", 950: "cp950", 932: "cp932",
          1251: "cp1251", 1252: "cp1252", 1250: "cp1250", 1253: "cp1253", 1255: "cp1255",
          1257: "cp1257", 866: "cp866", 874: "cp874", 28592: "iso8859_2", 28595: "iso8859_5",
          28597: "iso8859_7", 28599: "iso8859_9", 28605: "iso8859_15", 1254: "cp1254",
          20866: "koi8_r", 21866: "koi8_u", 51932: "euc_jp", 437: "cp437", 850: "cp850"}


# The names Wine gives the code pages, which do not begin with the number as Windows' do.
WINE_NAMES = {"ANSI Cyrillic": 1251, "ANSI Latin 1": 1252, "ANSI/OEM Japanese Shift-JIS": 932,
              "ANSI/OEM Korean Unified Hangul": 949, "ANSI/OEM Simplified Chinese GBK": 936,
              "ANSI/OEM Traditional Chinese Big5": 950, "ANSI Eastern Europe": 1250}


def choices(path, files):
    """File name -> the code page chosen (0: refused), from check lines."""
    found = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            match = re.match(r"(?:.*[\\/])?(\S+?\.(?:pas|c|txt))-([^:]+):", line)
            if match and match.group(1) in files:
                name = match.group(2).strip()
                number = re.match(r"\d+", name)
                found[match.group(1)] = (0 if name == "auto" else int(number.group()) if number
                                         else WINE_NAMES.get(name, -1))
    return found


def text(data, page):
    return data.decode(CODECS.get(page, "latin-1"), errors="replace")


def targets(rows, corpus, chosen):
    """The targets of -c auto, on the files in a candidate page and on the foreign set."""
    counts = collections.defaultdict(collections.Counter)
    for r in rows:
        truth, page = int(r["code_page"]), chosen.get(r["file"])
        with open(os.path.join(corpus, r["file"]), "rb") as f:
            data = f.read()
        outcome = ("missing" if page is None else "refused" if page == 0 else
                   "right" if page == truth or text(data, page) == text(data, truth) else "wrong")
        shape = r.get("shape") or r.get("form")
        names = []
        if r.get("corpus") == "foreign":
            names.append("foreign: 0 wrong")
        else:
            if shape not in ("file", "utf8"):
                names.append("code-shaped: 0 wrong, at most 5% refused")
            if shape == "file":
                names.append("whole files: 0 wrong, at most 10% refused")
            if truth == 65001 and sum(1 for b in data if b >= 0xC0) >= 8:
                names.append("UTF-8 of 8 sequences or more: 0 wrong, at most 2% refused")
        for name in names:
            counts[name][outcome] += 1
            counts[name]["n"] += 1
    print("\nTargets: n, wrong, refused")
    for name in sorted(counts):
        c = counts[name]
        limit = (5 if name.startswith("code") else 10 if name.startswith("whole") else
                 2 if name.startswith("UTF") else 100)
        share = 100.0 * c["refused"] / max(c["n"], 1)
        met = c["wrong"] == 0 and share <= limit
        print("  %-60s %5d %5d %5d %5.1f%%%s" % (name, c["n"], c["wrong"], c["refused"], share,
                                                "" if met else "  SHORT"))


def main():
    corpus, lines = sys.argv[1], sys.argv[2]
    with open(os.path.join(corpus, "manifest.tsv"), encoding="utf-8") as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    files = {r["file"] for r in rows}
    chosen = choices(lines, files)
    table = collections.defaultdict(collections.Counter)
    for r in rows:
        truth, page = int(r["code_page"]), chosen.get(r["file"])
        with open(os.path.join(corpus, r["file"]), "rb") as f:
            data = f.read()
        if page is None:
            outcome = "missing"
        elif page == 0:
            outcome = "refused"
        elif page == truth or text(data, page) == text(data, truth):
            outcome = "right"
        else:
            outcome = "wrong"
        group = "foreign" if r.get("corpus") == "foreign" else "main"
        shape = r.get("shape") or r.get("form")  # make_texts.py's texts have forms
        keys = [(group, r["code_page"], shape), (group, r["code_page"], "all"),
                (group, "all", shape), (group, "all", "all")]
        if r.get("corpus") in ("calibrate", "verify", "real-calibrate", "real-verify"):
            keys += [(r["corpus"], "all", shape), (r["corpus"], "all", "all")]
        for key in keys:
            table[key][outcome] += 1
            table[key]["n"] += 1
    print("%-8s %-6s %-9s %5s %5s %5s %7s" % ("corpus", "page", "shape", "n", "right", "wrong",
                                            "refused"))
    order = {"all": 0, "65001": 1, "949": 2, "936": 3, "950": 4, "932": 5, "1251": 6, "1252": 7, "1250": 8}
    for key in sorted(table, key=lambda k: (k[0], order.get(k[1], 9), k[1], k[2] != "all", k[2])):
        c = table[key]
        print("%-8s %-6s %-9s %5d %5d %5d %7d%s" % (key + (c["n"], c["right"], c["wrong"],
                                                          c["refused"]) +
                                                  ("  missing %d" % c["missing"]
                                                   if c["missing"] else "",)))
    targets(rows, corpus, chosen)
    if len(sys.argv) > 3:
        other = choices(sys.argv[3], files)
        differ = [f for f in sorted(files) if chosen.get(f) != other.get(f)]
        print("\nchoices that differ between the two runs: %d of %d" % (len(differ), len(files)))
        for f in differ[:20]:
            print("  %s: %s / %s" % (f, chosen.get(f), other.get(f)))


if __name__ == "__main__":
    main()
