#!/usr/bin/env python3
"""How often legacy text is valid UTF-8 by chance, by the number of multi-byte sequences it
would hold; and how often single-byte text reads without loss in a double-byte code page, by the
number of double-byte characters it would hold. Sets the least count that choice.cpp takes as
proof.

Legacy text: every file of the corpus of make_corpus.py that is not UTF-8 (calibrate, verify and
foreign), and every message of the translation catalogues of /usr/share/locale encoded in each
legacy code page of make_corpus.py (a message that does not encode is passed over).

    python3 bench/detect/utf8_chance.py [CORPUS]     (default build/detect-corpus)
"""
import collections
import csv
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_corpus import CODE_PAGES, FOREIGN  # noqa: E402
from make_model import catalogue_messages  # noqa: E402

DOUBLE_BYTE = [(949, "cp949"), (936, "gbk"), (950, "cp950"), (932, "cp932")]


def utf8_sequences(data):
    """The multi-byte sequences of data if it is valid UTF-8, else None."""
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    return sum(1 for b in data if b >= 0xC0)


def double_byte_reading(data, codec):
    """The characters of two bytes data reads as in a double-byte code page without loss."""
    try:
        text = data.decode(codec)
        if text.encode(codec) != data:
            return None
    except (UnicodeDecodeError, UnicodeEncodeError):
        return None
    return sum(1 for c in text if len(c.encode(codec)) == 2)


def main():
    corpus = sys.argv[1] if len(sys.argv) > 1 else "build/detect-corpus"
    samples = []  # (origin, page, bytes)
    with open(os.path.join(corpus, "manifest.tsv"), encoding="utf-8") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            if row["code_page"] != "65001":
                with open(os.path.join(corpus, row["file"]), "rb") as g:
                    samples.append(("corpus", int(row["code_page"]), g.read()))
    for page, codec, languages in CODE_PAGES + FOREIGN:
        if page == 65001:
            continue
        for lang in languages:
            folder = "/usr/share/locale/%s/LC_MESSAGES" % lang
            for name in sorted(os.listdir(folder)):
                if not name.endswith(".mo"):
                    continue
                try:
                    texts = catalogue_messages(os.path.join(folder, name))
                except Exception:
                    continue
                for text in texts:
                    try:
                        samples.append(("catalogue", page, text.encode(codec)))
                    except UnicodeEncodeError:
                        pass

    # Valid UTF-8 by chance, by its count of multi-byte sequences.
    valid = collections.Counter()
    high = collections.Counter()  # texts with other bytes than ASCII, by origin
    biggest = collections.defaultdict(int)
    for origin, page, data in samples:
        if not any(b > 0x7F for b in data):
            continue
        high[origin] += 1
        n = utf8_sequences(data)
        if n is not None:
            valid[(origin, n)] += 1
            biggest[page] = max(biggest[page], n)
    print("Legacy texts with other bytes than ASCII: %d corpus files, %d catalogue messages"
          % (high["corpus"], high["catalogue"]))
    print("Of them valid UTF-8, by multi-byte sequences held:")
    print("%9s %8s %10s" % ("sequences", "corpus", "catalogue"))
    for n in sorted({n for _, n in valid}):
        print("%9d %8d %10d" % (n, valid[("corpus", n)], valid[("catalogue", n)]))
    print("Most sequences in a legacy text valid as UTF-8, by its code page: " +
          ", ".join("%d: %d" % kv for kv in sorted(biggest.items())))

    # Single-byte text read without loss as double-byte text.
    single = collections.Counter()
    single_biggest = 0
    read = 0
    for origin, page, data in samples:
        if page in (949, 936, 950, 932) or not any(b > 0x7F for b in data):
            continue
        read += 1
        for dpage, codec in DOUBLE_BYTE:
            n = double_byte_reading(data, codec)
            if n is not None and n > 0:
                single[(dpage, n)] += 1
                single_biggest = max(single_biggest, n)
    print("\nSingle-byte texts with other bytes than ASCII: %d; read without loss by a double-byte"
          " page, by its double-byte characters:" % read)
    print("%10s " % "characters" + " ".join("%6d" % p for p, _ in DOUBLE_BYTE))
    for n in sorted({n for _, n in single}):
        print("%10d " % n + " ".join("%6d" % single[(p, n)] for p, _ in DOUBLE_BYTE))
    print("Most double-byte characters in such a reading: %d" % single_biggest)


if __name__ == "__main__":
    main()
