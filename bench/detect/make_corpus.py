#!/usr/bin/env python3
"""Code-shaped files for measuring code page detection: ASCII program text (Pascal or C) with
translated messages from Debian's translation catalogues in its comments and strings, in each
default candidate code page.

Shapes: "line" (one short message, at most 40 characters, in one comment or string), "comment"
(one comment of one to three messages), "comments" (three to eight messages spread over the
code), "file" (a whole file of messages, 300 to 3,000 bytes of them, between lines of code).

Two corpora from catalogues the model of make_model.py never saw: "calibrate" (the thresholds
are set on it) and "verify" (measured only). manifest.tsv gives, for every file, its code page,
language, shape, corpus, catalogue and the bytes other than ASCII it holds.

    python3 bench/detect/make_corpus.py [OUT]     (default build/detect-corpus)
"""
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_model import catalogue_messages, split  # noqa: E402

CODE_PAGES = [
    (949, "cp949", ["ko"]),
    (936, "gbk", ["zh_CN"]),
    (950, "cp950", ["zh_TW"]),
    (932, "cp932", ["ja"]),
    (1251, "cp1251", ["ru", "uk", "bg"]),
    (1252, "cp1252", ["fr", "de", "es", "it", "pt", "nl", "da", "sv"]),
    (65001, "utf-8", ["ko", "zh_CN", "zh_TW", "ja", "ru", "uk", "fr", "de", "es"]),
]
SHAPES = [("line", 120), ("comment", 60), ("comments", 60), ("file", 40)]
CORPORA = [("calibrate", 2), ("verify", 3)]
# Code pages no default candidate stands for: any choice among the candidates is wrong, so a
# right answer is a refusal. Measured, not calibrated on.
FOREIGN = [
    (1250, "cp1250", ["pl", "cs", "hu"]),
    (1253, "cp1253", ["el"]),
    (1257, "cp1257", ["lt", "lv"]),
    (866, "cp866", ["ru", "uk"]),
    (1255, "cp1255", ["he"]),
    (874, "cp874", ["th"]),
    (28592, "iso8859_2", ["pl", "cs", "hu"]),
]
# Code pages that became default candidates after the corpus was first made: drawn in the
# foreign corpus as before (so the files after them stay the same) but not written there, and
# made in each corpus of its own in a stream of their own, with one-word files too.
LATER_CANDIDATES = [
    (1250, "cp1250", ["pl", "cs", "hu"]),
]
LATER_EXTRA = [(1250, "cp1250", ["pl", "cs", "hu"], "word", 60)]
FOREIGN_SHAPES = [("line", 30), ("comments", 15), ("file", 10)]
# Shapes where a code page rests on a handful of bytes in a comment, made after the files above
# (which stay as they were): "symbol", one sign in a Western comment (a copyright line, a unit);
# "word", one Western word with one letter other than ASCII; "words", two Korean words; and
# "utf8", UTF-8 files of comments in languages no legacy candidate reads.
EXTRA = [
    (1252, "cp1252", ["de", "fr", "it", "es", "pt"], "symbol", 120),
    (1252, "cp1252", ["it", "fr", "de", "es", "pt"], "word", 120),
    (949, "cp949", ["ko"], "words", 120),
    (65001, "utf-8", ["cs", "pl", "hu", "el", "he", "th", "tr", "vi"], "utf8", 80),
]
SIGNS = ["\u00a9", "\u00b0", "\u00b5", "\u00b1", "\u00ae", "\u00a7", "\u00b2", "\u00bd"]

PASCAL = [
    "unit {name};", "interface", "uses", "  Windows, SysUtils, Classes, Dialogs;", "type",
    "  TForm1 = class(TForm)", "    Button1: TButton;", "    Memo1: TMemo;",
    "    procedure Button1Click(Sender: TObject);", "  end;", "var", "  Form1: TForm1;",
    "implementation", "{$R *.dfm}", "procedure TForm1.Button1Click(Sender: TObject);", "var",
    "  i: Integer;", "  s: string;", "begin", "  for i := 0 to Memo1.Lines.Count - 1 do",
    "  begin", "    s := Trim(Memo1.Lines[i]);", "    if s = '' then Continue;",
    "    Inc(Total, Length(s));", "  end;", "  if FileExists(FileName) then",
    "    Memo1.Lines.LoadFromFile(FileName);", "  Result := False;", "end;",
    "function Max(a, b: Integer): Integer;", "begin", "  if a > b then Result := a",
    "  else Result := b;", "end;", "  Caption := IntToStr(Count);", "  Exit;",
]
C = [
    "#include <stdio.h>", "#include <string.h>", "#include \"{name}.h\"", "",
    "static int count = 0;", "struct item {", "    int id;", "    char name[64];", "};", "",
    "int find_item(const struct item *items, int n, int id)", "{", "    int i;",
    "    for (i = 0; i < n; i++) {", "        if (items[i].id == id)", "            return i;",
    "    }", "    return -1;", "}", "", "void reset(struct item *it)", "{",
    "    memset(it, 0, sizeof(*it));", "    count++;", "}", "    if (fp == NULL)",
    "        return 0;", "    fclose(fp);",
]


def clean(text):
    return " ".join(text.split())


def pools(corpus_split):
    """Per language, messages of the catalogues in one share: (domain, text)."""
    languages = sorted({lang for _, _, langs in CODE_PAGES + FOREIGN for lang in langs} |
                       {lang for _, _, langs, _, _ in EXTRA for lang in langs})
    found = {}
    for lang in languages:
        folder = "/usr/share/locale/%s/LC_MESSAGES" % lang
        found[lang] = []
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".mo") or split(name[:-3]) != corpus_split:
                continue
            try:
                texts = catalogue_messages(os.path.join(folder, name))
            except Exception:  # a catalogue Python cannot read is passed over
                continue
            for text in texts:
                text = clean(text)
                if any(ord(c) > 0x7F for c in text) and all(ord(c) >= 0x20 for c in text):
                    found[lang].append((name[:-3], text))
    return found


def native(message, codec):
    try:
        return sum(1 for b in message.encode(codec) if b > 0x7F)
    except UnicodeEncodeError:
        return -1


def place(message, style):
    """The message as a comment or string of the code's language."""
    if style == "pascal":
        kind = random.choice(["brace", "slashes", "string"])
        if kind == "brace":
            return "{ " + message.replace("}", ")") + " }"
        if kind == "slashes":
            return "  // " + message
        return "  ShowMessage('" + message.replace("'", "''") + "');"
    kind = random.choice(["block", "slashes", "string"])
    if kind == "block":
        return "/* " + message.replace("*/", "* /") + " */"
    if kind == "slashes":
        return "    // " + message
    return '    printf("' + message.replace("\\", "\\\\").replace('"', '\\"') + '\\n");'


def code_lines(style, n, name):
    pool = PASCAL if style == "pascal" else C
    start = random.randrange(len(pool))
    return [(pool[(start + i) % len(pool)]).replace("{name}", name) for i in range(n)]


def make_file(shape, messages, style):
    name = "u%d" % random.randrange(1000)
    code = code_lines(style, random.randint(15, 120), name)
    if shape == "file":
        body = code[:6]
        for m in messages:
            body.append(place(m, style))
            body.extend(code_lines(style, random.randint(0, 3), name))
        return body + code[6:12]
    if shape == "comment" and len(messages) > 1:
        opener, closer = ("{ ", " }") if style == "pascal" else ("/* ", " */")
        joined = [m.replace("}", ")").replace("*/", "* /") for m in messages]
        block = [opener + joined[0]] + ["  " + m for m in joined[1:-1]] + ["  " + joined[-1] + closer]
        at = random.randint(0, len(code))
        return code[:at] + block + code[at:]
    places = sorted(random.randint(0, len(code)) for _ in messages)
    out, last = [], 0
    for at, m in zip(places, messages):
        out.extend(code[last:at])
        out.append(place(m, style))
        last = at
    return out + code[last:]


def pick(pool, codec, shape):
    """Messages for one file of a shape, every one encodable in the code page."""
    def one(max_length=None):
        for _ in range(1000):
            domain, text = random.choice(pool)
            if max_length and len(text) > max_length:
                continue
            if native(text, codec) > 0:
                return domain, text
        raise RuntimeError("no message fits")
    if shape == "line":
        return [one(40)]
    if shape == "comment":
        return [one(120) for _ in range(random.randint(1, 3))]
    if shape == "comments":
        return [one(120) for _ in range(random.randint(3, 8))]
    chosen, size = [], 0
    want = random.randint(300, 3000)
    while size < want:
        chosen.append(one())
        size += len(chosen[-1][1].encode(codec))
    return chosen


def words(pool, codec, test):
    """The words of a pool's messages that pass `test` and encode in the code page."""
    found = set()
    for _, text in pool:
        for word in text.split():
            word = word.strip(".,:;!?()[]{}\"'«»")
            if word and test(word) and native(word, codec) > 0:
                found.add(word)
    return sorted(found)


def extra_line(shape, pool, found, codec):
    """The comment or string of one file of an extra shape."""
    if shape == "symbol":
        sign = random.choice(SIGNS)
        return random.choice([
            "Copyright %s %d %s" % (sign, random.randint(1990, 2012), random.choice(
                ["Borland", "ACME GmbH", "Soft Ltd.", "J. Smith"])),
            "%d%s %s" % (random.randint(0, 360), sign, random.choice(["max", "step", "offset"])),
            "%s %d" % (sign, random.randint(1, 99)),
            "range %s%d" % (sign, random.randint(1, 99)),
            "value in %s%s" % (sign, random.choice(["s", "C", "m", ""]))])
    if shape == "word":
        return random.choice(found)
    if shape == "words":
        return " ".join(random.sample(found, 2))
    return None


def make_extra(out, corpus, found, rows, extra=EXTRA):
    for page, codec, languages, shape, count in extra:
        for i in range(count):
            lang = languages[i % len(languages)]
            style = "pascal" if i % 3 else "c"
            if shape == "utf8":
                picked = pick(found[lang], codec, "comments")
                messages = [t for _, t in picked]
                catalogues = ",".join(sorted({d for d, _ in picked}))
            else:
                pool = found[lang]
                if shape == "word":
                    key = ("word", lang)
                    test = lambda w: sum(1 for c in w if ord(c) > 0x7F) == 1 and w.isalpha()
                elif shape == "words":
                    key = ("words", lang)
                    test = lambda w: w.isalpha() and 2 <= len(w) <= 4
                else:
                    key = None
                if key and key not in WORDS:
                    WORDS[key] = words(pool, codec, test)
                messages = [extra_line(shape, pool, WORDS.get(key), codec)]
                catalogues = "" if shape == "symbol" else "words of the share"
            lines = make_file("line", messages, style)
            ending = "\n" if i % 5 == 4 else "\r\n"
            data = (ending.join(lines) + ending).encode(codec)
            file = "%s-%d-%s-%s-%03d.%s" % (corpus, page, lang, shape, i,
                                           "pas" if style == "pascal" else "c")
            with open(os.path.join(out, file), "wb") as f:
                f.write(data)
            rows.append((file, page, lang, shape, corpus, catalogues,
                         sum(1 for b in data if b > 0x7F)))


WORDS = {}


def make_files(out, corpus, found, rows, pages, shapes):
    later = {page for page, _, _ in LATER_CANDIDATES}
    for page, codec, languages in pages:
        for shape, count in shapes:
            for i in range(count):
                lang = languages[i % len(languages)]
                picked = pick(found[lang], codec, shape)
                style = "pascal" if i % 3 else "c"
                lines = make_file(shape, [t for _, t in picked], style)
                if corpus == "foreign" and page in later:
                    continue  # drawn, so that the files after stay as they were
                ending = "\n" if i % 5 == 4 else "\r\n"
                data = (ending.join(lines) + ending).encode(codec)
                file = "%s-%d-%s-%s-%03d.%s" % (corpus, page, lang, shape, i,
                                               "pas" if style == "pascal" else "c")
                with open(os.path.join(out, file), "wb") as f:
                    f.write(data)
                rows.append((file, page, lang, shape, corpus,
                             ",".join(sorted({d for d, _ in picked})),
                             sum(1 for b in data if b > 0x7F)))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "build/detect-corpus"
    os.makedirs(out, exist_ok=True)
    rows = []
    for corpus, corpus_split in CORPORA + [("foreign", 3)]:
        # Each corpus draws the same texts on every machine and in every run.
        random.setstate(random.Random("cp2utf16 detect " + corpus).getstate())
        found = pools(corpus_split)
        pages = FOREIGN if corpus == "foreign" else CODE_PAGES
        make_files(out, corpus, found, rows, pages,
                   FOREIGN_SHAPES if corpus == "foreign" else SHAPES)
        if corpus != "foreign":
            WORDS.clear()
            make_extra(out, corpus, found, rows)
            random.setstate(random.Random("cp2utf16 detect %s later" % corpus).getstate())
            make_files(out, corpus, found, rows, LATER_CANDIDATES, SHAPES)
            WORDS.clear()
            make_extra(out, corpus, found, rows, LATER_EXTRA)
    with open(os.path.join(out, "manifest.tsv"), "w", encoding="utf-8") as f:
        f.write("file\tcode_page\tlanguage\tshape\tcorpus\tcatalogues\tbytes_not_ascii\n")
        for row in rows:
            f.write("\t".join(str(x) for x in row) + "\n")
    print("%d files in %s" % (len(rows), out))


if __name__ == "__main__":
    main()
