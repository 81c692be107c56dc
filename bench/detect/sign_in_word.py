#!/usr/bin/env python3
"""How often a sign (a character of the symbol class beyond ASCII: ±, ³, ·, ’, «) stands inside a
word, between two letters, in the training share of make_model.py's catalogues: per model, the
signs that often do ("joiners": over 1% of their sightings) and how rare it is for the others.
text_evidence.cpp weighs a sign inside a word with these figures (kSignInWord, the joiners).

    python3 bench/detect/sign_in_word.py
"""
import collections
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_model import MODELS, catalogue_messages, char_class, split  # noqa: E402

LETTERS = (0, 7, 8)


def main():
    pooled_in, pooled_all = 0, 0
    for model, languages in MODELS:
        inside, total = collections.Counter(), collections.Counter()
        for lang in languages:
            folder = "/usr/share/locale/%s/LC_MESSAGES" % lang
            if not os.path.isdir(folder):
                continue
            for name in sorted(os.listdir(folder)):
                if not name.endswith(".mo") or split(name[:-3]) not in (0, 1):
                    continue
                try:
                    texts = catalogue_messages(os.path.join(folder, name))
                except Exception:  # a catalogue Python cannot read is passed over
                    continue
                for text in texts:
                    for i, c in enumerate(text):
                        if ord(c) < 0x80 or char_class(c) != 9:
                            continue
                        total[c] += 1
                        if (0 < i < len(text) - 1 and char_class(text[i - 1]) in LETTERS and
                                char_class(text[i + 1]) in LETTERS):
                            inside[c] += 1
        joiners = sorted(c for c in inside if inside[c] > 0.01 * total[c])
        rest_in = sum(inside[c] for c in inside if c not in joiners)
        rest_all = sum(total[c] for c in total if c not in joiners)
        pooled_in += rest_in
        pooled_all += rest_all
        print("%-9s joiners %s; others inside a word %d of %d" % (
            model, " ".join("U+%04X" % ord(c) for c in joiners), rest_in, rest_all))
    print("all models: others inside a word %d of %d, 2^%.1f" % (
        pooled_in, pooled_all, math.log2(max(pooled_in, 1) / pooled_all)))


if __name__ == "__main__":
    main()
