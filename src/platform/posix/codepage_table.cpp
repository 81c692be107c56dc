// The code-page table: every accepted number, its ICU converter, its Windows description, and
// where ICU's table for it has to be corrected to decode as Windows does.
#include "platform/posix/codepage_table.h"

#include <algorithm>
#include <iterator>

namespace cp2::platform {

namespace {

// Descriptions are those of GetCPInfoEx. ICU's "windows-NNN" names are used where ICU has
// them: several "cpNNN" and "ibm-NNN" names are IBM tables that differ from Windows.
constexpr CodePageEntry kTable[] = {
    {37, "ibm-37_P100-1995", "IBM EBCDIC - U.S./Canada"},
    {437, "windows-437", "OEM - United States"},
    {500, "ibm-500_P100-1995", "IBM EBCDIC - International"},
    {720, "windows-720", "Arabic - Transparent ASMO"},
    {737, "windows-737", "OEM - Greek 437G"},
    {775, "windows-775", "OEM - Baltic"},
    {850, "windows-850", "OEM - Multilingual Latin I"},
    {852, "windows-852", "OEM - Latin II"},
    {855, "windows-855", "OEM - Cyrillic"},
    {857, "windows-857", "OEM - Turkish"},
    {858, "windows-858", "OEM - Multilingual Latin I + Euro"},
    {860, "ibm-860_P100-1995", "OEM - Portuguese"},
    {861, "windows-861", "OEM - Icelandic"},
    {862, "windows-862", "OEM - Hebrew"},
    {863, "ibm-863_P100-1995", "OEM - Canadian French"},
    {864, "ibm-864_X110-1999", "OEM - Arabic"},
    {865, "ibm-865_P100-1995", "OEM - Nordic"},
    {866, "windows-866", "OEM - Russian"},
    {869, "windows-869", "OEM - Modern Greek"},
    {874, "windows-874", "ANSI/OEM - Thai"},
    {875, "ibm-875_P100-1995", "IBM EBCDIC - Modern Greek"},
    {932, "windows-932", "ANSI/OEM - Japanese Shift-JIS"},
    {936, "windows-936", "ANSI/OEM - Simplified Chinese GBK"},
    {949, "windows-949", "ANSI/OEM - Korean"},
    {950, "windows-950", "ANSI/OEM - Traditional Chinese Big5"},
    {1026, "ibm-1026_P100-1995", "IBM EBCDIC - Turkish (Latin-5)"},
    {1140, "ibm-1140_P100-1997", "IBM EBCDIC - U.S./Canada (37 + Euro)"},
    {1250, "windows-1250", "ANSI - Central Europe"},
    {1251, "windows-1251", "ANSI - Cyrillic"},
    {1252, "windows-1252", "ANSI - Latin I"},
    {1253, "windows-1253", "ANSI - Greek"},
    {1254, "windows-1254", "ANSI - Turkish"},
    {1255, "windows-1255", "ANSI - Hebrew"},
    {1256, "windows-1256", "ANSI - Arabic"},
    {1257, "windows-1257", "ANSI - Baltic"},
    {1258, "windows-1258", "ANSI/OEM - Viet Nam"},
    {10000, "windows-10000", "MAC - Roman"},
    {10006, "windows-10006", "MAC - Greek I"},
    {10007, "windows-10007", "MAC - Cyrillic"},
    {10029, "windows-10029", "MAC - Latin II"},
    {10081, "windows-10081", "MAC - Turkish"},
    {20127, "US-ASCII", "US-ASCII"},
    {20866, "windows-20866", "Russian - KOI8"},
    // ICU's EUC-JP table follows the 932 mappings (U+FF5E for A1 C1 and so on) as Windows'
    // 51932 does; 20932 is served by the same table.
    {20932, "EUC-JP", "JIS X 0208-1990 & 0212-1990"},
    {21866, "windows-21866", "Ukrainian - KOI8-U"},
    {28591, "ISO-8859-1", "ISO 8859-1 Latin I"},
    {28592, "windows-28592", "ISO 8859-2 Central Europe"},
    {28593, "windows-28593", "ISO 8859-3 Latin 3"},
    {28594, "windows-28594", "ISO 8859-4 Baltic"},
    {28595, "windows-28595", "ISO 8859-5 Cyrillic"},
    {28596, "windows-28596", "ISO 8859-6 Arabic"},
    {28597, "windows-28597", "ISO 8859-7 Greek"},
    {28598, "windows-28598", "ISO 8859-8 Hebrew: Visual Ordering"},
    {28599, "windows-28599", "ISO 8859-9 Latin 5"},
    {28600, "ISO-8859-10", "ISO 8859-10 Latin 6"},
    {28601, "ISO-8859-11", "ISO 8859-11 Thai"},
    {28603, "windows-28603", "ISO 8859-13 Latin 7"},
    {28604, "ISO-8859-14", "ISO 8859-14 Latin 8"},
    {28605, "windows-28605", "ISO 8859-15 Latin 9"},
    {28606, "ISO-8859-16", "ISO 8859-16 Latin 10"},
    {38598, "ISO-8859-8-I", "ISO 8859-8 Hebrew: Logical Ordering"},
    // ISO-2022-JP as Windows reads it: the three numbers differ only in how they encode.
    {50220, "ISO-2022-JP", "ISO-2022 Japanese with no halfwidth Katakana"},
    {50221, "ISO-2022-JP", "ISO-2022 Japanese with halfwidth Katakana"},
    {50222, "ISO-2022-JP", "ISO-2022 Japanese JIS X 0201-1989"},
    {51932, "EUC-JP", "EUC - Japanese"},
    // Windows reads 51936 with its 936 (GBK) table.
    {51936, "windows-936", "EUC - Simplified Chinese"},
    {51949, "windows-51949", "EUC - Korean"},
    {54936, "gb18030", "GB18030 Simplified Chinese"},
    {65000, "UTF-7", "UTF-7"},
    {65001, "UTF-8", "UTF-8"},
};

// Where ICU's table (often an IBM one) differs from Windows for a defined byte, Windows'
// value as Microsoft's own tables give it. Sorted by page. The IBM rotation of 1A, 1C and 7F
// in OEM tables is undone for every page where it is found, so it is not listed here.
constexpr detail::ByteOverride kByteOverrides[] = {
    {437, "\xE6", u'\u00B5'},  // MICRO SIGN, where IBM has GREEK SMALL LETTER MU
    {720, "\x80", u'\u0080'},  // Windows passes these undefined bytes through as C1 controls
    {720, "\x81", u'\u0081'},
    {720, "\x84", u'\u0084'},
    {720, "\x86", u'\u0086'},
    {720, "\x8D", u'\u008D'},
    {720, "\x8E", u'\u008E'},
    {720, "\x8F", u'\u008F'},
    {720, "\x90", u'\u0090'},
    {852, "\xAA", u'\u00AC'},  // NOT SIGN, missing from IBM's table
    {860, "\xE6", u'\u00B5'},
    {861, "\xE6", u'\u00B5'},
    {862, "\xE6", u'\u00B5'},
    {863, "\xE6", u'\u00B5'},
    {864, "\x25", u'\u066A'},  // Microsoft's 864 has ARABIC PERCENT SIGN here
    {864, "\x9F", u'\uFFFD'},  // IBM's ZERO WIDTH SPACE is not in Microsoft's 864
    {864, "\xD7", u'\uFEC1'},
    {864, "\xD8", u'\uFEC5'},
    {864, "\xF1", u'\u0651'},
    {865, "\xE6", u'\u00B5'},
    {869, "\x88", u'\u00B7'},
    {869, "\xEF", u'\u0384'},
    {875, "\xDC", u'\u001A'},  // Microsoft's 875 gives SUBSTITUTE for its unassigned bytes
    {875, "\xE1", u'\u001A'},
    {875, "\xEC", u'\u001A'},
    {875, "\xED", u'\u001A'},
    {875, "\xFC", u'\u001A'},
    {875, "\xFD", u'\u001A'},
    {932, "\x80", u'\u0080'},  // single bytes that Windows maps and IBM's 943 does not
    {932, "\xA0", u'\uF8F0'},
    {932, "\xFD", u'\uF8F1'},
    {932, "\xFE", u'\uF8F2'},
    {932, "\xFF", u'\uF8F3'},
    {1026, "\x9A", u'\u00AA'},  // IBM's later table puts the Turkish lira sign here
    {1253, "\xAA", u'\uFFFD'},  // unassigned in Microsoft's 1253; IBM passes it through
    {1255, "\xCA", u'\u05BA'},  // HEBREW POINT HOLAM HASER FOR VAV, a later addition
    // Microsoft's Mac tables of 1995: the Ohm sign, no euro, no Ukrainian letters.
    {10000, "\xBD", u'\u2126'},
    {10006, "\x9C", u'\u00AD'},
    {10006, "\xAF", u'\u0387'},
    {10006, "\xFF", u'\uFFFD'},
    {10007, "\xA2", u'\u00A2'},
    {10007, "\xB6", u'\u2202'},
    {10007, "\xFF", u'\u00A4'},
    {10081, "\xBD", u'\u2126'},
    {21866, "\xAE", u'\u045E'},  // the Belarusian short U where KOI8-U has box drawings
    {21866, "\xBE", u'\u040E'},
    // ISO 8859-7:1987 and ISO 8859-8:1988, without the later additions.
    {28597, "\xA1", u'\u02BD'},
    {28597, "\xA2", u'\u02BC'},
    {28597, "\xA4", u'\uFFFD'},
    {28597, "\xA5", u'\uFFFD'},
    {28597, "\xAA", u'\uFFFD'},
    {28598, "\xAF", u'\u203E'},
    {28598, "\xFD", u'\uFFFD'},
    {28598, "\xFE", u'\uFFFD'},
    {38598, "\xAF", u'\u203E'},
    {38598, "\xFD", u'\uFFFD'},
    {38598, "\xFE", u'\uFFFD'},
    {51949, "\xA2\xE6", u'\u20AC'},  // KS X 1001:1998 additions that Windows has
    {51949, "\xA2\xE7", u'\u00AE'},
};

// GB18030-2005 swapped two mappings of the 2000 edition; Windows' 54936 keeps the 2000 ones
// (A8 BC is U+E7C7, 81 35 F4 37 is U+1E3F), ICU follows 2005.
constexpr detail::UnitRemap kUnitRemaps[] = {
    {54936, u'\u1E3F', u'\uE7C7'},
    {54936, u'\uE7C7', u'\u1E3F'},
};

constexpr bool kSorted = std::is_sorted(std::begin(kTable), std::end(kTable),
                                        [](auto& a, auto& b) { return a.number < b.number; }) &&
                         std::is_sorted(std::begin(kByteOverrides), std::end(kByteOverrides),
                                        [](auto& a, auto& b) { return a.page < b.page; }) &&
                         std::is_sorted(std::begin(kUnitRemaps), std::end(kUnitRemaps),
                                        [](auto& a, auto& b) { return a.page < b.page; });
static_assert(kSorted, "the lookups below need every list in ascending page order");

// The entries of `all` for `page` (lists are grouped by page).
template <typename T, size_t N>
std::span<const T> ForPage(const T (&all)[N], uint32_t page) {
  const T* first = std::find_if(all, all + N, [&](const T& x) { return x.page == page; });
  const T* last = std::find_if(first, all + N, [&](const T& x) { return x.page != page; });
  return {first, last};
}

}  // namespace

std::span<const CodePageEntry> CodePageTable() {
  return kTable;
}

namespace detail {

const CodePageEntry* FindCodePage(uint32_t number) {
  auto it = std::lower_bound(std::begin(kTable), std::end(kTable), number,
                             [](const CodePageEntry& e, uint32_t n) { return e.number < n; });
  return it != std::end(kTable) && it->number == number ? &*it : nullptr;
}

std::span<const ByteOverride> ByteOverrides(uint32_t page) {
  return ForPage(kByteOverrides, page);
}

std::span<const UnitRemap> UnitRemaps(uint32_t page) {
  return ForPage(kUnitRemaps, page);
}

}  // namespace detail

}  // namespace cp2::platform
