#!/usr/bin/env python3
"""Writes tests/data/codepages/<number>.txt: what Windows decodes each byte sequence of a code
page to, taken from Python's codecs (which follow Microsoft's tables for defined bytes) plus
what Windows adds where Python has no mapping. The decoder tests compare against these files,
so they need no Python when they run.

File format: '#' lines are comments; "# unlisted: replacement" says that every sequence not
listed must decode to U+FFFD (a lead byte followed by a byte that is not a valid trail: U+FFFD
first); "# unlisted: unchecked" says that nothing is known about them. Other lines are
"BYTES ITEM ITEM ..." in hex: the first item is what BYTES decodes to, each further item is for
the sequence whose last byte is one more; an item "CP*N" stands for N code points counting up
from CP.

51932 and 51936 read as 20932 and 936 do, so they have no files of their own.

Run: python3 tests/platform/make_codepage_reference.py (from any folder)
"""

import codecs
import os

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "codepages")

SINGLE_BYTE = {
    37: "cp037", 437: "cp437", 500: "cp500", 720: "cp720", 737: "cp737", 775: "cp775",
    850: "cp850", 852: "cp852", 855: "cp855", 857: "cp857", 858: "cp858", 860: "cp860",
    861: "cp861", 862: "cp862", 863: "cp863", 864: "cp864", 865: "cp865", 866: "cp866",
    869: "cp869", 874: "cp874", 875: "cp875", 1026: "cp1026", 1140: "cp1140",
    1250: "cp1250", 1251: "cp1251", 1252: "cp1252", 1253: "cp1253", 1254: "cp1254",
    1255: "cp1255", 1256: "cp1256", 1257: "cp1257", 1258: "cp1258",
    10000: "mac_roman", 10006: "mac_greek", 10007: "mac_cyrillic", 10029: "mac_latin2",
    10081: "mac_turkish", 20127: "ascii", 20866: "koi8_r", 21866: "koi8_u",
    28591: "latin_1", 28592: "iso8859_2", 28593: "iso8859_3", 28594: "iso8859_4",
    28595: "iso8859_5", 28596: "iso8859_6", 28597: "iso8859_7", 28598: "iso8859_8",
    28599: "iso8859_9", 28600: "iso8859_10", 28601: "iso8859_11", 28603: "iso8859_13",
    28604: "iso8859_14", 28605: "iso8859_15", 28606: "iso8859_16", 38598: "iso8859_8",
}

WINDOWS_EDITIONS = {
    1255: {0xCA: 0x05BA},
    10000: {0xBD: 0x2126},
    10006: {0x9C: 0x00AD, 0xAF: 0x0387, 0xFF: None},
    10007: {0xA2: 0x00A2, 0xB6: 0x2202, 0xFF: 0x00A4},
    10081: {0xBD: 0x2126},
    21866: {0xAE: 0x045E, 0xBE: 0x040E},
    28597: {0xA1: 0x02BD, 0xA2: 0x02BC, 0xA4: None, 0xA5: None, 0xAA: None},
    28598: {0xAF: 0x203E, 0xFD: None, 0xFE: None},
    38598: {0xAF: 0x203E, 0xFD: None, 0xFE: None},
}

# Multi-byte pages: Python codec, longest sequence, whether unlisted sequences are checked.
MULTI_BYTE = {
    932: ("cp932", 2, True),
    936: ("gbk", 2, True),
    949: ("cp949", 2, True),
    950: ("cp950", 2, True),
    51949: ("euc_kr", 2, False),
    20932: ("euc_jp", 3, False),
    54936: ("gb18030", 4, True),
}


def decode(codec, data):
    try:
        text = data.decode(codec)
    except UnicodeDecodeError:
        return None
    return ord(text) if len(text) == 1 else None


def incomplete(codec, data):
    try:
        return codecs.getincrementaldecoder(codec)().decode(data, final=False) == ""
    except UnicodeDecodeError:
        return False


def single_byte(number, codec):
    table = {}
    for b in range(256):
        cp = decode(codec, bytes([b]))
        if cp is not None:
            table[bytes([b])] = cp
    if 1250 <= number <= 1258 or number == 874:
        # Windows passes the C1 bytes that these pages leave unassigned through as U+0080..
        # U+009F (Python calls them undefined).
        for b in range(0x80, 0xA0):
            table.setdefault(bytes([b]), b)
    # Where Windows keeps an older edition of a table than Python's codec follows: Microsoft's
    # Mac tables of 1995 (the Ohm sign, no euro, no Ukrainian letters), ISO 8859-7:1987 and
    # ISO 8859-8:1988, KOI8-U with the Belarusian short U, and 1255's HOLAM HASER FOR VAV.
    # None means that Windows leaves the byte undefined.
    for b, cp in WINDOWS_EDITIONS.get(number, {}).items():
        if cp is None:
            table.pop(bytes([b]), None)
        else:
            table[bytes([b])] = cp
    if number == 874:
        # Windows maps the unassigned Thai bytes to private-use characters.
        for b, cp in zip([0xDB, 0xDC, 0xDD, 0xDE, 0xFC, 0xFD, 0xFE, 0xFF], range(0xF8C1, 0xF8C9)):
            table[bytes([b])] = cp
    return table


def big5_user_defined():
    """Windows' 950 maps the Big5 user-defined areas to private use, in this order."""
    table = {}
    trails = list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF))
    for first, last, cp in [(0xFA, 0xFE, 0xE000), (0x8E, 0xA0, 0xE311), (0x81, 0x8D, 0xEEB8)]:
        for lead in range(first, last + 1):
            for trail in trails:
                table[bytes([lead, trail])] = cp
                cp += 1
    cp = 0xF6B1
    for lead in range(0xC6, 0xC9):
        for trail in trails:
            if lead == 0xC6 and trail < 0xA1:
                continue
            table[bytes([lead, trail])] = cp
            cp += 1
    return table


def multi_byte(number, codec, longest):
    table = {}

    def walk(prefix):
        for b in range(256):
            data = prefix + bytes([b])
            cp = decode(codec, data)
            if cp is not None:
                table[data] = cp
            elif len(data) < longest and incomplete(codec, data):
                if len(data) == 2 and number == 54936:
                    four_byte(data)
                else:
                    walk(data)

    def four_byte(prefix):
        # The BMP part (leads 81..84) whole; of the planes above, the start of each lead.
        thirds = range(0x81, 0xFF) if prefix[0] <= 0x84 else [0x81]
        for third in thirds:
            for fourth in range(0x30, 0x3A):
                data = prefix + bytes([third, fourth])
                cp = decode(codec, data)
                if cp is not None:
                    table[data] = cp

    walk(b"")
    if number == 936:
        # Windows has the euro sign at 80 and a private-use character at FF, and maps every
        # pair that GBK leaves empty to private use: the three user-defined areas as GB18030
        # does, the other holes from U+E766 on in byte order (GB18030 has since given some of
        # them real characters, such as A2 E3 the euro sign; Windows has not).
        table[b"\x80"] = 0x20AC
        table[b"\xff"] = 0xF8F5
        holes = []
        for lead in range(0x81, 0xFF):
            for trail in list(range(0x40, 0x7F)) + list(range(0x80, 0xFF)):
                data = bytes([lead, trail])
                if data in table:
                    continue
                if ((0xAA <= lead <= 0xAF or 0xF8 <= lead) and trail >= 0xA1
                        or 0xA1 <= lead <= 0xA7 and trail <= 0xA0):
                    table[data] = decode("gb18030", data)
                    assert 0xE000 <= table[data] < 0xE766
                else:
                    holes.append(data)
        for cp, data in enumerate(holes, 0xE766):
            table[data] = cp
    if number == 949:
        # Windows' single-byte extras and its user-defined rows C9 and FE as private use.
        table[b"\x80"] = 0x0080
        table[b"\xff"] = 0xF8F7
        cp = 0xE000
        for lead in (0xC9, 0xFE):
            for trail in range(0xA1, 0xFF):
                table[bytes([lead, trail])] = cp
                cp += 1
    if number == 950:
        # Python's Big5 table fills C6A1..C7FC with the ETEN kana, Cyrillic and circled
        # numbers; Windows keeps the whole C6A1..C8FE area user-defined (private use).
        table[b"\x80"] = 0x0080
        table[b"\xff"] = 0xF8F8
        table.update(big5_user_defined())
    if number == 51949:
        table[b"\xa4\xd4"] = 0x3164  # HANGUL FILLER alone, as Windows' 949
    if number == 20932:
        # Windows reads EUC-JP with its 932 mappings, not the JIS ones Python uses.
        table.update({b"\xa1\xc1": 0xFF5E, b"\xa1\xc2": 0x2225, b"\xa1\xdd": 0xFF0D,
                      b"\xa1\xf1": 0xFFE0, b"\xa1\xf2": 0xFFE1, b"\xa2\xcc": 0xFFE2,
                      b"\x8f\xa2\xb7": 0xFF5E})
    if number == 54936:
        # Windows keeps the GB18030-2000 mappings of these two (Python does too).
        assert table[b"\xa8\xbc"] == 0xE7C7 and table[b"\x81\x35\xf4\x37"] == 0x1E3F
    return table


def lines(table):
    """One line per run of sequences whose last byte counts up; within it, runs of code points
    that count up too are written CP*N."""
    out = []
    for data in sorted(table, key=lambda k: (len(k), k)):
        cp = table[data]
        if out:
            start, items = out[-1]
            count = sum(n for _, n in items)
            if len(start) == len(data) and start[:-1] == data[:-1] and start[-1] + count == data[-1]:
                if items[-1][0] + items[-1][1] == cp:
                    items[-1][1] += 1
                else:
                    items.append([cp, 1])
                continue
        out.append((data, [[cp, 1]]))
    return out


def write(number, source, table, checked):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "%d.txt" % number), "w", newline="\n") as f:
        f.write("# Code page %d as Windows decodes it: Python's %s and Windows' additions.\n"
                % (number, source))
        f.write("# Written by tests/platform/make_codepage_reference.py; do not edit.\n")
        f.write("# unlisted: %s\n" % ("replacement" if checked else "unchecked"))
        for data, items in lines(table):
            text = " ".join("%X" % cp if n == 1 else "%X*%d" % (cp, n) for cp, n in items)
            f.write("%s %s\n" % (data.hex().upper(), text))


def main():
    for number, codec in SINGLE_BYTE.items():
        write(number, codec, single_byte(number, codec), True)
    for number, (codec, longest, checked) in MULTI_BYTE.items():
        write(number, codec, multi_byte(number, codec, longest), checked)


if __name__ == "__main__":
    main()
