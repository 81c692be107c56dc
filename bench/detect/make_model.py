#!/usr/bin/env python3
"""Writes src/conversion/text_model_data.cpp: for each language that a default candidate code
page stands for, how often each character other than ASCII occurs and how often each class of
character follows each other class, counted in texts that Debian installs.

Training texts: the translated man pages under /usr/share/man/LANG and the translation
catalogues (.mo) of /usr/share/locale/LANG whose domain falls in the training share (split()).
make_texts.py builds the measured corpus from the other two shares only, so the model never
sees a text it is measured on. The model records what it was counted from: the package and
version of every file read, and a fingerprint of the counts that the thresholds of choice.cpp
name (kThresholdsModel), so that the bench sees thresholds set on another model.

    python3 bench/detect/make_model.py [OUT]   (default src/conversion/text_model_data.cpp)
"""
import gettext
import gzip
import os
import re
import subprocess
import sys
import zlib

# model name, the languages whose texts train it
MODELS = [
    ("ko", ["ko"]),
    ("zh_CN", ["zh_CN"]),
    ("zh_TW", ["zh_TW"]),
    ("ja", ["ja"]),
    ("cyrillic", ["ru", "uk", "bg", "be", "sr", "mk"]),
    ("central", ["pl", "cs", "hu", "sk", "sl", "hr"]),
    ("hebrew", ["he"]),
    ("baltic", ["lt", "lv"]),
    ("western", ["fr", "de", "es", "it", "pt", "pt_BR", "nl", "da", "sv", "nb", "fi", "ca", "gl"]),
]

# Classes of characters; the first four are ASCII's. The C++ side reads these ranges from the
# generated file, so the two always agree.
CLASS_NAMES = ["letter", "digit", "space", "punct", "hangul", "han", "kana", "cyrillic", "latin",
               "symbol", "wide_symbol", "other"]
# Ranges of non-ASCII characters by class, in order; anything else is "other".
RANGES = [
    (0x00A0, 0x00BF, 9), (0x00C0, 0x00D6, 8), (0x00D7, 0x00D7, 9), (0x00D8, 0x00F6, 8),
    (0x00F7, 0x00F7, 9), (0x00F8, 0x024F, 8), (0x0400, 0x052F, 7), (0x1100, 0x11FF, 4),
    (0x1E00, 0x1EFF, 8), (0x2000, 0x2BFF, 9), (0x2E80, 0x2FDF, 5), (0x3000, 0x3004, 10),
    (0x3005, 0x3005, 5), (0x3006, 0x3006, 10), (0x3007, 0x3007, 5), (0x3008, 0x303F, 10),
    (0x3040, 0x30FF, 6), (0x3130, 0x318F, 4), (0x31F0, 0x31FF, 6), (0x3200, 0x33FF, 10),
    (0x3400, 0x4DBF, 5), (0x4E00, 0x9FFF, 5), (0xA960, 0xA97F, 4), (0xAC00, 0xD7AF, 4),
    (0xF900, 0xFAFF, 5), (0xFF00, 0xFF64, 10), (0xFF65, 0xFF9F, 6), (0xFFE0, 0xFFEF, 10),
]


def char_class(c):
    o = ord(c)
    if o < 0x80:
        if c.isalpha():
            return 0
        if c.isdigit():
            return 1
        if o <= 0x20 or o == 0x7F:
            return 2
        return 3
    for lo, hi, cls in RANGES:
        if lo <= o <= hi:
            return cls
    return 11


def split(domain):
    """0 and 1: training; 2: calibration corpus; 3: verification corpus."""
    return zlib.crc32(domain.encode()) % 4


def catalogue_messages(path):
    with open(path, "rb") as f:
        catalog = gettext.GNUTranslations(f)._catalog
    out = []
    for key in sorted(catalog, key=str):
        text = catalog[key]
        source = key[0] if isinstance(key, tuple) else key
        if isinstance(text, str) and text.strip() and source and text != source:
            out.append(text)
    return out


ROFF_ESCAPE = re.compile(r"\\(f(\[[^]]*\]|\(..|.)|\(..|\[[^]]*\]|s[-+]?\d+|[-&e.|^~ ]|\*(\(..|.))")


def man_lines(path):
    with gzip.open(path, "rt", encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(('.\\"', "'\\\"", '.\\\\"')):
                continue
            if line.startswith((".", "'")):
                parts = line.split(None, 1)
                if len(parts) < 2 or parts[0][1:] not in ("SH", "SS", "TP", "B", "I", "BR", "IR",
                                                          "RB", "RI", "BI", "IB", "IP", "TH"):
                    continue
                line = parts[1].replace('"', "")
            yield ROFF_ESCAPE.sub(lambda m: "-" if m.group(0) == "\\-" else "", line)


READ = []  # the files counted, in order


def training_lines(language):
    folder = "/usr/share/locale/%s/LC_MESSAGES" % language
    if os.path.isdir(folder):
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".mo") or split(name[:-3]) > 1:
                continue
            try:
                texts = catalogue_messages(os.path.join(folder, name))
            except Exception:  # a catalogue Python cannot read is passed over
                continue
            READ.append(os.path.join(folder, name))
            for text in texts:
                yield from text.splitlines()
    for root, _, files in os.walk("/usr/share/man/%s" % language):
        for name in sorted(files):
            if name.endswith(".gz"):
                READ.append(os.path.join(root, name))
                yield from man_lines(os.path.join(root, name))


def packages_of(paths):
    """"package version" of the installed packages that hold `paths` (dpkg's own lists)."""
    owner = {}
    info = "/var/lib/dpkg/info"
    # An alternative (editor.1.gz) is a link to the file of the package that provides it.
    real = {p: os.path.realpath(p) for p in paths}
    wanted = set(paths) | set(real.values())
    for name in sorted(os.listdir(info)):
        if not name.endswith(".list"):
            continue
        with open(os.path.join(info, name), encoding="utf-8", errors="replace") as f:
            for line in f:
                path = line.rstrip("\n")
                if path in wanted:
                    owner[path] = name[:-5].split(":")[0]
    versions = dict(
        line.split(" ", 1) for line in subprocess.run(
            ["dpkg-query", "-W", "-f", "${Package} ${Version}\n"], capture_output=True, text=True,
            check=True).stdout.splitlines() if " " in line)
    for p in paths:
        if p not in owner and real[p] in owner:
            owner[p] = owner[real[p]]
    unowned = sorted(p for p in paths if p not in owner)
    found = sorted({"%s %s" % (owner[p], versions.get(owner[p], "?")) for p in paths
                    if p in owner})
    return found, unowned


# Letters of alphabets, whose order within a word tells languages apart: pairs of them are
# counted where the second is not ASCII.
ALPHABETS = (0, 7, 8)


def count(languages):
    chars, pairs, follows = {}, {}, {}
    transitions = [[0] * len(CLASS_NAMES) for _ in CLASS_NAMES]
    for language in languages:
        for line in training_lines(language):
            previous, before = 2, " "  # a line starts after a line break
            for c in line:
                if ord(c) > 0xFFFF:
                    c = "\uFFFD"  # what a UTF-16 reading's pair of surrogates counts as
                cls = char_class(c)
                transitions[previous][cls] += 1
                if cls >= 4:
                    chars[c] = chars.get(c, 0) + 1
                if cls in ALPHABETS[1:] and previous in ALPHABETS:
                    pairs[(before, c)] = pairs.get((before, c), 0) + 1
                # An ASCII letter after a letter that is not ASCII: its other side.
                if cls == 0 and previous in ALPHABETS[1:]:
                    follows[(before, c)] = follows.get((before, c), 0) + 1
                previous, before = cls, c
            transitions[previous][2] += 1
    return chars, pairs, follows, transitions


def pair_table(lines, name, pairs):
    lines.append("constexpr CharPair %s[] = {" % name)
    row = []
    for (a, b), n in sorted(pairs.items(), key=lambda kv: (ord(kv[0][0]), ord(kv[0][1]))):
        row.append("{0x%04X, 0x%04X, %d}," % (ord(a), ord(b), n))
        if len(row) == 5:
            lines.append("    " + " ".join(row))
            row = []
    if row:
        lines.append("    " + " ".join(row))
    if not pairs:
        lines.append("    {0, 0, 0},")
    lines.append("};")
    lines.append("")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "src/conversion/text_model_data.cpp"
    lines = [
        "// Generated by bench/detect/make_model.py from the texts Debian installs (translated man",
        "// pages, translation catalogues of the training share); do not edit.",
        '#include "conversion/text_model.h"',
        "",
        "namespace cp2::conversion::text_model {",
        "namespace {",
        "",
    ]
    entries = []
    for name, languages in MODELS:
        chars, pairs, follows, transitions = count(languages)
        ident = "k" + "".join(part.capitalize() for part in name.split("_"))
        pair_table(lines, ident + "Pairs", pairs)
        pair_table(lines, ident + "Follows", follows)
        ordered = sorted(chars.items(), key=lambda kv: ord(kv[0]))
        lines.append("constexpr CharCount %sChars[] = {" % ident)
        row = []
        for c, n in ordered:
            row.append("{0x%04X, %d}," % (ord(c), n))
            if len(row) == 8:
                lines.append("    " + " ".join(row))
                row = []
        if row:
            lines.append("    " + " ".join(row))
        lines.append("};")
        lines.append("")
        rows = ",\n".join("     {" + ", ".join(str(n) for n in r) + "}" for r in transitions)
        entries.append('    {"%s",\n     %sChars,\n     %sPairs,\n     %sFollows,\n     {\n%s}},' % (
            name, ident, ident, ident, rows))
        print("%s: %d characters, %d pairs, %d transitions" % (
            name, len(chars), len(pairs), sum(sum(r) for r in transitions)), file=sys.stderr)
    lines.append("}  // namespace")
    lines.append("")
    # The fingerprint covers the counts alone: the same counts from newer packages are the same
    # model, and thresholds set on it still hold.
    counts = "\n".join(line for line in lines if line.startswith("    {") or "[]" in line)
    lines.append("const uint32_t kFingerprint = 0x%08X;" % zlib.crc32(counts.encode()))
    lines.append("")
    lines.append("const ClassRange kClassRanges[] = {")
    row = []
    for lo, hi, cls in RANGES:
        row.append("{0x%04X, 0x%04X, %d}," % (lo, hi, cls))
        if len(row) == 4:
            lines.append("    " + " ".join(row))
            row = []
    if row:
        lines.append("    " + " ".join(row))
    lines.append("};")
    lines.append("const size_t kClassRangeCount = std::size(kClassRanges);")
    lines.append("")
    lines.append("const LanguageData kLanguages[] = {")
    lines.extend(entries)
    lines.append("};")
    lines.append("const size_t kLanguageCount = std::size(kLanguages);")
    lines.append("")
    lines.append("}  // namespace cp2::conversion::text_model")
    found, unowned = packages_of(READ)
    sources = ["// Counted from %d files of these packages:" % len(READ)]
    sources += ["//   " + p for p in found]
    if unowned:
        sources.append("// and %d files of no package:" % len(unowned))
        sources += ["//   " + p for p in unowned]
    lines[2:2] = sources
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    style = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".clang-format")
    subprocess.run(["clang-format", "--style=file:" + style, "-i", out], check=False)


if __name__ == "__main__":
    main()
