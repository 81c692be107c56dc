#!/usr/bin/env python3
"""Real texts in Korean, Chinese, Japanese, Russian and Western languages, in the code pages
that code page detection chooses among, for measuring it.

The words come from the translation catalogues (.mo files) that Debian packages install under
/usr/share/locale; each text is a run of consecutive translated messages of one catalogue,
encoded with Python's codecs. manifest.tsv records, for every text, its code page, language,
form, the package and catalogue it comes from and which messages it holds.

Two forms: "plain" (the messages one a line, as in a text file) and "source" (each message in
a Pascal comment or string between lines of ASCII code, as in the program sources the tool
converts).

    python3 bench/detect/make_texts.py [OUT]     (default build/detect)
    python3 bench/detect/make_texts.py --fixtures tests/data/detect
"""
import gettext
import os
import sys

# language folder, code page, Python codec
LANGUAGES = [
    ("ko", 949, "cp949"),
    ("zh_CN", 936, "gbk"),
    ("zh_TW", 950, "cp950"),
    ("ja", 932, "cp932"),
    ("ru", 1251, "cp1251"),
    ("fr", 1252, "cp1252"),
    ("de", 1252, "cp1252"),
]
TEXTS_PER_LANGUAGE = 40  # per form; UTF-8 takes a share of every language
# Sizes of the translated part of a text in bytes, in turn: a program source often holds only
# a comment or two in its language, and short texts are where detection is weakest.
SIZES = [40, 80, 150, 300, 600, 1200, 2500]

_packages = None


def package_of(path):
    """The installed package that holds `path`, from dpkg's file lists."""
    global _packages
    if _packages is None:
        _packages = {}
        info = "/var/lib/dpkg/info"
        for name in os.listdir(info):
            if name.endswith(".list"):
                with open(os.path.join(info, name), encoding="utf-8", errors="replace") as f:
                    for line in f:
                        _packages[line.rstrip("\n")] = name[:-5].split(":")[0]
    return _packages.get(path) or _packages.get(os.path.realpath(path), "?")


def messages(mo_path):
    """The translated messages of a catalogue in a stable order, as (index, text)."""
    with open(mo_path, "rb") as f:
        catalog = gettext.GNUTranslations(f)._catalog
    found = []
    for key in sorted(catalog, key=str):
        text = catalog[key]
        source = key[0] if isinstance(key, tuple) else key
        if not isinstance(text, str) or not text.strip() or text == source or not source:
            continue
        found.append(text.replace("\r", " "))
    return list(enumerate(found))


def is_language_text(text, code_page):
    """Enough of the language in it: messages that are mostly ASCII say little."""
    if code_page == 1252:
        return any(ord(c) > 0x7F for c in text)
    return sum(ord(c) > 0x7F for c in text) >= 4


def source_form(lines):
    out = ["unit Messages;", "", "interface", "", "implementation", ""]
    for n, line in enumerate(lines):
        if n % 2 == 0:
            out.append("{ " + line.replace("}", ")") + " }")
            out.append("procedure Show%d;" % n)
            out.append("begin")
        else:
            out.append("  ShowMessage('" + line.replace("'", "''") + "');")
            out.append("end;")
            out.append("")
    out.append("end.")
    return out


def make_texts(out_dir, per_language, fixtures=False):
    os.makedirs(out_dir, exist_ok=True)
    rows = []
    for lang, code_page, codec in LANGUAGES:
        folder = "/usr/share/locale/%s/LC_MESSAGES" % lang
        catalogues = sorted(f for f in os.listdir(folder) if f.endswith(".mo"))
        made = 0
        for name in catalogues:
            if made >= per_language:
                break
            path = os.path.join(folder, name)
            try:
                entries = [(i, t) for i, t in messages(path) if is_language_text(t, code_page)]
            except Exception:  # a catalogue Python cannot read is passed over
                continue
            # Up to two texts from each catalogue, from its start and from its middle.
            for start in (0, len(entries) // 2):
                if made >= per_language:
                    break
                lines, used = [], []
                size = 0
                want = 300 if fixtures else SIZES[made % len(SIZES)]
                for i, text in entries[start:]:
                    line = " ".join(text.split())
                    try:
                        line.encode(codec)
                    except UnicodeEncodeError:
                        continue
                    lines.append(line)
                    used.append(i)
                    size += len(line.encode(codec)) + 1
                    if size >= want:
                        break
                if size < want:
                    continue
                package = package_of(path)
                forms = [("plain", lines)] if fixtures else [("plain", lines), ("source", source_form(lines))]
                for form, form_lines in forms:
                    text = "\r\n".join(form_lines) + "\r\n"
                    # Every third text also goes in UTF-8, the form a tree converted by an
                    # editor holds next to the legacy files.
                    targets = [(code_page, codec)]
                    if made % 3 == 0 or fixtures:
                        targets.append((65001, "utf-8"))
                    for cp, enc in targets:
                        file = "%s-%s-%s-%02d.txt" % (cp, lang, form, made)
                        with open(os.path.join(out_dir, file), "wb") as f:
                            f.write(text.encode(enc))
                        rows.append((file, cp, lang, form, package, path,
                                     "%d-%d" % (used[0], used[-1]), len(used)))
                made += 1
    with open(os.path.join(out_dir, "manifest.tsv"), "w", encoding="utf-8") as f:
        f.write("file\tcode_page\tlanguage\tform\tpackage\tcatalogue\tmessages\tcount\n")
        for row in rows:
            f.write("\t".join(str(x) for x in row) + "\n")
    return rows


def main():
    args = sys.argv[1:]
    if args and args[0] == "--fixtures":
        out = args[1] if len(args) > 1 else "tests/data/detect"
        rows = make_texts(out, 1, fixtures=True)
    else:
        out = args[0] if args else "build/detect"
        rows = make_texts(out, TEXTS_PER_LANGUAGE)
    print("%d texts in %s" % (len(rows), out))


if __name__ == "__main__":
    main()
