// The wildcard matcher against a plain recursive matcher over code points.
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <vector>

#include "fuzz_support.h"
#include "platform/wildcard.h"

using namespace cp2;

namespace {

// A valid lead and trail pair becomes one supplementary code point, for example D801 DC00 gives
// U+10400; any other unit, a lone surrogate included, stays a code point of its own.
std::vector<char32_t> CodePoints(std::u16string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (U16_IS_LEAD(s[i]) && i + 1 < s.size() && U16_IS_TRAIL(s[i + 1])) {
      out.push_back(static_cast<char32_t>(U16_GET_SUPPLEMENTARY(s[i], s[i + 1])));
      ++i;
    } else {
      out.push_back(s[i]);  // a lone surrogate is a code point of its own
    }
  }
  return out;
}

// Match(i, j) tells whether the pattern from i matches the name from j. The memo holds one cell
// for each (i, j), at i * (n.size() + 1) + j, so each pair is worked out once.
struct Reference {
  const std::vector<char32_t>& p;
  const std::vector<char32_t>& n;
  std::vector<signed char> memo;  // -1 unknown, else the answer for (i, j)

  bool Match(size_t i, size_t j) {
    signed char& m = memo[i * (n.size() + 1) + j];
    if (m >= 0) return m;
    bool r;
    // A star first tries matching nothing and moving past itself, then tries taking one name code
    // point while staying on the star.
    if (i == p.size())
      r = j == n.size();
    else if (p[i] == U'*')
      r = Match(i + 1, j) || (j < n.size() && Match(i, j + 1));
    else if (j == n.size())
      r = false;
    else if (p[i] == U'?')
      r = Match(i + 1, j + 1);
    else
      r = u_foldCase(static_cast<UChar32>(p[i]), U_FOLD_CASE_DEFAULT) ==
              u_foldCase(static_cast<UChar32>(n[j]), U_FOLD_CASE_DEFAULT) &&
          Match(i + 1, j + 1);
    m = r;
    return r;
  }
};

// The pattern is taken by value and its runs of stars are collapsed first. If the whole pattern
// fails and ends in ".*", it is tried again without those two, so "a.*" on the name "a" fails
// whole but matches as "a".
bool ReferenceMatch(std::vector<char32_t> p, const std::vector<char32_t>& n) {
  // A run of stars means what one star means, so "a.**" ends in ".*" as well.
  std::vector<char32_t> q;
  for (char32_t c : p)
    if (!(c == U'*' && !q.empty() && q.back() == U'*')) q.push_back(c);
  Reference whole{q, n, std::vector<signed char>((q.size() + 1) * (n.size() + 1), -1)};
  if (whole.Match(0, 0)) return true;
  if (q.size() >= 2 && q[q.size() - 2] == U'.' && q.back() == U'*') {
    std::vector<char32_t> rest(q.begin(), q.end() - 2);
    Reference tail{rest, n, std::vector<signed char>((rest.size() + 1) * (n.size() + 1), -1)};
    return tail.Match(0, 0);
  }
  return false;
}

// Bytes 0x80 and up stand for characters whose case folding or UTF-16 form is worth a look.
constexpr char16_t kSpecial[][3] = {
    u"\u00C9", u"\u00E9", u"\u00DF", u"\u1E9E", u"\u212A",     u"k",          u"\u017F",
    u"s",      u"\u03A3", u"\u03C3", u"\u03C2", u"\U00010400", u"\U00010428", u"\xD801",
    u"\xDC00", u"\u0130", u"\u0131", u"i",      u"I",          u"\uFB00",     u"\u01C5",
    u"\u01C4", u"\u01C6", u".",      u"*",      u"?"};

// Bytes below 0x80 become one unit each. A higher byte picks an entry of kSpecial by b modulo its
// 26 entries, and some of those entries are a surrogate pair or a lone surrogate.
std::u16string Text(std::string_view bytes) {
  std::u16string out;
  for (unsigned char b : bytes) {
    if (b < 0x80)
      out.push_back(b);
    else
      out += kSpecial[b % (sizeof kSpecial / sizeof kSpecial[0])];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs over 200 bytes are skipped, which keeps the memo table of the reference small.
  if (size > 200) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first NUL splits the pattern from the name; input without a NUL is ignored, and any later
  // NULs stay in the name.
  size_t cut = bytes.find('\0');
  if (cut == std::string_view::npos) return 0;
  const std::u16string pattern = Text(bytes.substr(0, cut));
  const std::u16string name = Text(bytes.substr(cut + 1));
  const bool got = platform::WildcardPattern(pattern).Matches(name);
  const bool want = ReferenceMatch(CodePoints(pattern), CodePoints(name));
  if (got != want) {
    std::fprintf(stderr, "pattern \"%s\" name \"%s\": got %d, reference %d\n",
                 platform::Utf8(pattern).c_str(), platform::Utf8(name).c_str(), got, want);
    fuzz::Fail("WildcardPattern differs from the reference");
  }
  // The free MatchesWildcard must agree with the compiled WildcardPattern on the same pattern and
  // name.
  FUZZ_CHECK(platform::MatchesWildcard(pattern, name) == got);
  return 0;
}
