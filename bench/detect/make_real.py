#!/usr/bin/env python3
"""Real labelled legacy text from Debian source packages, for measuring code page detection.

Takes the files of the unpacked source packages under SRC (fetch_debsrc.sh) that name their own
charset (a .po header, an Emacs `coding:` line, Vim's `scriptencoding`, Pascal's `{$codepage}`,
an XML declaration, an HTML meta tag, the encoding of a CJK LaTeX environment), removes that
declaration, and writes for each such file its whole text ("file") and code-shaped files made of
its own lines other than ASCII: one short line in a comment or string ("line"), one comment of
one to three lines ("comment"), three to eight lines over the code ("comments"), and for a
Western file a line of its own that holds a sign (a copyright, a unit: "symbol").

Corpora: "real-calibrate" and "real-verify" (a hash of the file's path picks one, so a package's
files fall in both but a file in one only) of files in a default candidate page, and
"foreign" (real-foreign-...) of files whose page is no candidate and reads as another text in
each candidate, where any choice is wrong. manifest.tsv has the columns of make_corpus.py plus
the package and path each file came from; packages.tsv the package and version of each source
read, so a corpus can be made again from the same sources without the network.

    python3 bench/detect/make_real.py SRC [OUT]     (default OUT build/detect-real)
"""
import hashlib
import os
import random
import re
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_corpus import make_file  # noqa: E402

CANDIDATES = {65001, 949, 936, 950, 932, 1251, 1252, 1250}
# Declared names, lower case without "-" and "_", and the page and Python codec they stand for.
NAMES = {
    "utf8": (65001, "utf-8"), "utf8unix": (65001, "utf-8"),
    "euckr": (949, "cp949"), "cp949": (949, "cp949"), "uhc": (949, "cp949"),
    "ksc56011987": (949, "cp949"), "korean": (949, "cp949"), "ks": (949, "cp949"),
    "gbk": (936, "gbk"), "gb2312": (936, "gbk"), "cp936": (936, "gbk"), "euccn": (936, "gbk"),
    "eucchina": (936, "gbk"), "chinesegbk": (936, "gbk"), "chineseiso8bit": (936, "gbk"),
    "936": (936, "gbk"), "gb": (936, "gbk"),
    "big5": (950, "cp950"), "cp950": (950, "cp950"), "cnbig5": (950, "cp950"),
    "chinesebig5": (950, "cp950"), "950": (950, "cp950"), "bg5": (950, "cp950"),
    "shiftjis": (932, "cp932"), "sjis": (932, "cp932"), "cp932": (932, "cp932"),
    "japaneseshiftjis": (932, "cp932"), "932": (932, "cp932"),
    "cp1251": (1251, "cp1251"), "windows1251": (1251, "cp1251"), "1251": (1251, "cp1251"),
    "cp1250": (1250, "cp1250"), "windows1250": (1250, "cp1250"), "1250": (1250, "cp1250"),
    "cp1252": (1252, "cp1252"), "windows1252": (1252, "cp1252"), "1252": (1252, "cp1252"),
    "iso88591": (1252, "cp1252"), "latin1": (1252, "cp1252"), "isolatin1": (1252, "cp1252"),
    "iso885915": (28605, "iso8859_15"), "latin9": (28605, "iso8859_15"),
    "iso88592": (28592, "iso8859_2"), "latin2": (28592, "iso8859_2"),
    "isolatin2": (28592, "iso8859_2"), "iso88595": (28595, "iso8859_5"),
    "iso88597": (28597, "iso8859_7"), "iso88599": (28599, "iso8859_9"),
    "cp1254": (1254, "cp1254"), "koi8r": (20866, "koi8_r"), "koi8u": (21866, "koi8_u"),
    "eucjp": (51932, "euc_jp"), "ujis": (51932, "euc_jp"), "japaneseiso8bit": (51932, "euc_jp"),
    "cp866": (866, "cp866"), "cp437": (437, "cp437"), "cp850": (850, "cp850"),
    "850": (850, "cp850"),
}
# The declarations: a pattern whose group 1 is the name, and whether the whole line goes.
DECLARATIONS = [
    re.compile(rb'^"Content-Type: text/plain; ?charset=([A-Za-z0-9_.-]+)\\n"\s*$', re.M),
    re.compile(rb"^.*-\*-.*\bcoding: *([A-Za-z0-9_.-]+).*-\*-.*$", re.M),
    re.compile(rb"^.*\bcoding: *([A-Za-z0-9_.-]+)\s*$", re.M),
    re.compile(rb"^\s*scriptencoding +([A-Za-z0-9_.-]+)\s*$", re.M),
    re.compile(rb"^.*\{\$codepage +([A-Za-z0-9_.-]+)\}.*$", re.M | re.I),
    re.compile(rb"^<\?xml[^>]*encoding=[\"']([A-Za-z0-9_.-]+)[\"'].*$", re.M),
    re.compile(rb"^.*<meta[^>]*charset=[\"']?([A-Za-z0-9_.-]+).*$", re.M | re.I),
    re.compile(rb"^.*\\begin\{CJK\*?\}\{(Bg5|GB|SJIS|KS)\}.*$", re.M),
]
SIGNS = "\u00a9\u00b0\u00b5\u00b1\u00ae\u00a7\u00b2\u00bd"
MAX_BYTES = 256 * 1024
VARIANTS = 8  # code-shaped files of each shape at most from one source file
# Source files at most of one page in one corpus, so no page is all one package; UTF-8, which
# most files now are, fewer.
PER_PAGE = 120
PER_PAGE_UTF8 = 30


def declared(data):
    """(page, codec, data without its declaration), or None."""
    for pattern in DECLARATIONS:
        match = pattern.search(data[:4096]) or pattern.search(data[-3000:])
        if not match:
            continue
        name = re.sub(rb"[-_]", b"", match.group(1).lower()).decode("ascii", "replace")
        if name.endswith(("unix", "dos", "mac")) and name not in NAMES:
            name = name[:-4] if name.endswith(("unix", "mac")) else name[:-3]
        if name not in NAMES:
            return None
        page, codec = NAMES[name]
        at = data.find(match.group(0))
        stripped = data[:at] + data[at + len(match.group(0)):]
        return page, codec, stripped
    return None


def lines_of(text):
    """The file's own lines other than ASCII, as text a comment or string can hold."""
    out = []
    for line in text.splitlines():
        line = " ".join(line.split())
        if any(ord(c) > 0x7F for c in line) and all(ord(c) >= 0x20 for c in line):
            out.append(line)
    return out


def short(line, limit):
    """At most `limit` characters of a line, cut at a space, holding something other than ASCII."""
    words, out = line.split(" "), ""
    for i, word in enumerate(words):
        if any(ord(c) > 0x7F for c in word):
            start = i
            while start > 0 and len(" ".join(words[start - 1:i + 1])) <= limit // 2:
                start -= 1
            out = " ".join(words[start:i + 1])
            end = i + 1
            while end < len(words) and len(out + " " + words[end]) <= limit:
                out += " " + words[end]
                end += 1
            return out[:limit] if len(out) > limit else out
    return None


def package_versions(src):
    """Source package name -> version, from the .dsc files fetched into SRC."""
    found = {}
    for name in sorted(os.listdir(src)):
        if name.endswith(".dsc"):
            with open(os.path.join(src, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
            source = re.search(r"^Source: (\S+)", text, re.M)
            version = re.search(r"^Version: (\S+)", text, re.M)
            if source and version:
                found[source.group(1)] = version.group(1)
    return found


def package_of(folder, versions):
    for package in sorted(versions, key=len, reverse=True):
        if folder.startswith(package + "-") or folder.startswith(package + "_"):
            return package
    return None


def sources(src, versions):
    """(package, path, page, codec, text) of every labelled file, the same ones once."""
    seen = set()
    for folder in sorted(os.listdir(src)):
        full = os.path.join(src, folder)
        package = package_of(folder, versions)
        if not package or not os.path.isdir(full):
            continue
        for root, dirs, files in os.walk(full):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(root, name)
                if os.path.islink(path) or os.path.getsize(path) > MAX_BYTES:
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                if b"\0" in data or all(b < 0x80 for b in data):
                    continue
                found = declared(data)
                if not found:
                    continue
                page, codec, stripped = found
                try:
                    text = stripped.decode(codec)
                except UnicodeDecodeError:
                    continue  # the file holds another page than it declares
                digest = hashlib.sha1(stripped).hexdigest()
                if digest in seen:
                    continue
                seen.add(digest)
                yield package, os.path.relpath(path, src), page, codec, text, stripped


def candidate_reads_same(stripped, text):
    """Whether a default candidate reads the bytes as the same text (then it is that page)."""
    for page, codec in ((1252, "cp1252"), (1250, "cp1250"), (1251, "cp1251"), (949, "cp949"),
                        (936, "gbk"), (950, "cp950"), (932, "cp932")):
        try:
            if stripped.decode(codec) == text:
                return page, codec
        except UnicodeDecodeError:
            pass
    return None


def wanted():
    """(name, version) of each package of debsrc_packages.txt."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "debsrc_packages.txt")
    with open(path, encoding="utf-8") as f:
        return [tuple(line.split()) for line in f if line.strip() and not line.startswith("#")]


def main():
    src = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) > 2 else "build/detect-real"
    os.makedirs(out, exist_ok=True)
    versions = package_versions(src) if os.path.isdir(src) else {}
    for name, version in wanted():
        if versions.get(name) != version:
            print("missing: %s %s (found %s)" % (name, version, versions.get(name, "none")))
    if not versions:
        sys.exit("no source packages in %s: sh bench/detect/fetch_debsrc.sh DIR" % src)
    random.setstate(random.Random("cp2utf16 detect real").getstate())
    rows, per_page, used = [], {}, set()
    for package, path, page, codec, text, stripped in sources(src, versions):
        if page not in CANDIDATES:
            same = candidate_reads_same(stripped, text)
            if same:
                page, codec = same
        if page in CANDIDATES:
            corpus = "real-calibrate" if zlib.crc32(path.encode()) % 2 == 0 else "real-verify"
        else:
            corpus = "foreign"
        key = (corpus, page)
        per_page[key] = per_page.get(key, 0) + 1
        if per_page[key] > (PER_PAGE_UTF8 if page == 65001 else PER_PAGE):
            continue
        used.add(package)
        own = lines_of(text)
        base = "%s-%d-%s" % (corpus, page, re.sub(r"[^A-Za-z0-9]+", "_", path)[-60:])
        made = [("file", stripped)]
        style = "pascal" if zlib.crc32(path.encode()) % 3 else "c"
        ending = "\r\n" if b"\r\n" in stripped else "\n"

        def shaped(shape, messages):
            lines = make_file(shape, messages, style)
            try:
                return (ending.join(lines) + ending).encode(codec)
            except UnicodeEncodeError:
                return None
        # A file of many lines gives several code-shaped files, each of other lines.
        for variant in range(min(VARIANTS, 1 + len(own) // 6) if own else 0):
            line = short(random.choice(own), 40)
            if line:
                made.append(("line", shaped("line", [line])))
            some = random.sample(own, min(len(own), random.randint(1, 3)))
            made.append(("comment", shaped("comment", [short(x, 120) or x[:120] for x in some])))
            if len(own) >= 3:
                some = random.sample(own, min(len(own), random.randint(3, 8)))
                made.append(("comments", shaped("comments", [short(x, 120) or x[:120]
                                                             for x in some])))
            signed = [x for x in own if any(s in x for s in SIGNS)] if page == 1252 else []
            if signed:
                made.append(("symbol", shaped("line", [short(random.choice(signed), 60)])))
        for shape, data in made:
            if not data or all(b < 0x80 for b in data):
                continue
            file = "%s-%s-%d.%s" % (base, shape, len(rows), "pas" if style == "pascal" else "c")
            with open(os.path.join(out, file), "wb") as f:
                f.write(data)
            rows.append((file, page, "", shape, corpus, "%s:%s" % (package, path),
                         sum(1 for b in data if b > 0x7F)))
    with open(os.path.join(out, "manifest.tsv"), "w", encoding="utf-8") as f:
        f.write("file\tcode_page\tlanguage\tshape\tcorpus\tcatalogues\tbytes_not_ascii\n")
        for row in rows:
            f.write("\t".join(str(x) for x in row) + "\n")
    with open(os.path.join(out, "packages.tsv"), "w", encoding="utf-8") as f:
        f.write("package\tversion\n")
        for package in sorted(used):
            f.write("%s\t%s\n" % (package, versions[package]))
    print("%d files in %s from %d packages" % (len(rows), out, len(used)))


if __name__ == "__main__":
    main()
