// Weighing readings with counted language data (text_model.h): characters by their frequency
// in the language, and the classes of neighbouring characters by how often one follows another.
#include "conversion/text_evidence.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "conversion/text_model.h"

namespace cp2::conversion {
namespace {

using namespace text_model;

// A half-width katakana with ASCII or nothing on both sides: Japanese text has them in runs, in
// words of kana, never one alone between ASCII words, as a Western sign read in 932 gives ("©"
// is "ｩ"). Weighed as a chance of one in a million (2^-20) on top of the character.
constexpr double kLoneHalfWidthKana = 20;

// A Cyrillic letter against an ASCII letter, inside one word: in the translated messages of
// the training share 207 of 2,671,061 Cyrillic letters stood so (2^-13.7), where a letter of a
// Western word read in 1251 always does ("benché" is "benchй"). A letter inside a Latin word is
// Latin: weighed 13 bits less on top of the character.
constexpr double kMixedWord = 13;
constexpr int kCyrillic = 7;  // the classes of Cyrillic and of other Latin letters
constexpr int kLatin = 8;

// Signs that code puts alone in a comment or string (a copyright, a unit, a paragraph): there
// each is one of these ten, whatever the language, not as rare as in prose. None of them is a
// letter of 1250 or 1257 read as 1252, which would make foreign text look Western.
constexpr char16_t kCodeSigns[] = {u'\u00A2', u'\u00A7', u'\u00A9', u'\u00AE', u'\u00B0',
                                   u'\u00B1', u'\u00B2', u'\u00B5', u'\u00B7', u'\u00BD'};
const double kCodeSignBits = -std::log2(static_cast<double>(std::size(kCodeSigns)));
constexpr int kPunctuation = 3;  // the class of ASCII punctuation

// A sign between two letters (ASCII, Cyrillic or Latin), inside a word: in the training share
// of the catalogues, 76 of 102,545 signs other than the joiners below stood so (2^-10.4,
// bench/detect/sign_in_word.py), where a letter of one page read in another often does
// ("Przegl±dam" for "Przeglądam", "Rep·blica" for "República"). Weighed 10 bits less on top of
// the sign. Joiners: the signs that stand inside words of a language's text in more than 1% of
// their sightings (apostrophes, spaces that do not break, hyphens, Catalan's middle dot).
constexpr double kSignInWord = 10;
constexpr int kSymbol = 9;  // the class of narrow symbols
struct Joiners {
  const char* model;
  std::u16string_view signs;
};
constexpr Joiners kJoiners[] = {
    {"cyrillic", u"\u00A0\u2013\u2019\u2261"},
    {"central", u"\u00A0\u00B4\u2013\u2019\u202F"},
    {"baltic", u"\u00B7"},
    {"western", u"\u00A6\u00AD\u00AF\u00B0\u00B4\u00B7\u00BA\u2010\u2018\u2019"},
};

bool IsJoiner(const char* model, char16_t c) {
  for (const Joiners& j : kJoiners) {
    if (std::strcmp(j.model, model) == 0) return j.signs.find(c) != std::u16string_view::npos;
  }
  return false;
}

bool IsCodeSign(char16_t c) {
  return std::find(std::begin(kCodeSigns), std::end(kCodeSigns), c) != std::end(kCodeSigns);
}

// How many characters each class holds, for the share of a character never counted.
constexpr double kClassSize[kClasses] = {52,  10,  34,  32,   11400, 28000,
                                         260, 300, 600, 3000, 600,   60000};

struct Model {
  const char* name;
  double transition[kClasses][kClasses];
  double unseen[kClasses];
  std::vector<char16_t> chars;  // ascending
  std::vector<double> bits;     // of each of chars, given its class
  // Letters after letters: how often each pair, and for each first letter and class of the
  // second, how many pairs and how many distinct second letters.
  std::unordered_map<uint32_t, uint32_t> pairs;
  std::unordered_map<uint32_t, std::pair<double, double>> after;
  // ASCII letters after letters other than ASCII: how often each pair, for each such letter how
  // many pairs and how many distinct ASCII letters, and the share of each ASCII letter among all.
  std::unordered_map<uint32_t, uint32_t> follows;
  std::unordered_map<char16_t, std::pair<double, double>> followed;
  double followShare[128] = {};
};

constexpr uint32_t PairKey(char16_t first, char16_t second) {
  return uint32_t{first} << 16 | second;
}

bool IsAlphabet(int cls) {
  return cls == 0 || cls == 7 || cls == 8;
}

int ClassOfChar(char16_t c) {
  if (c < 0x80) {
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return 0;
    if (c >= '0' && c <= '9') return 1;
    if (c <= 0x20 || c == 0x7F) return 2;
    return 3;
  }
  const ClassRange* end = kClassRanges + kClassRangeCount;
  const ClassRange* range = std::upper_bound(
      kClassRanges, end, c, [](char16_t x, const ClassRange& r) { return x < r.first; });
  if (range != kClassRanges && c <= range[-1].last) return range[-1].cls;
  return kClasses - 1;
}

// The class of every UTF-16 unit, worked out once: each character of a reading needs it.
const uint8_t* Classes() {
  static const std::vector<uint8_t> classes = [] {
    std::vector<uint8_t> all(0x10000);
    for (size_t c = 0; c < all.size(); ++c)
      all[c] = static_cast<uint8_t>(ClassOfChar(static_cast<char16_t>(c)));
    return all;
  }();
  return classes.data();
}

int ClassOf(char16_t c) {
  return Classes()[c];
}

std::vector<Model> BuildModels() {
  std::vector<Model> models;
  for (size_t i = 0; i < kLanguageCount; ++i) {
    const LanguageData& data = kLanguages[i];
    Model m{data.name, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    for (int a = 0; a < kClasses; ++a) {
      double row = 0;
      for (int b = 0; b < kClasses; ++b) row += data.transitions[a][b];
      // Half a count for every pair: a pair never seen is rare, not impossible.
      for (int b = 0; b < kClasses; ++b)
        m.transition[a][b] = std::log2((data.transitions[a][b] + 0.5) / (row + 0.5 * kClasses));
    }
    // Witten-Bell: the share of characters not yet seen in a class is as large as the share of
    // counts that were a first sighting.
    double total[kClasses] = {}, distinct[kClasses] = {};
    for (const CharCount& c : data.chars) {
      total[ClassOf(c.c)] += c.count;
      ++distinct[ClassOf(c.c)];
    }
    for (int k = 0; k < kClasses; ++k) {
      m.unseen[k] = total[k] == 0 ? -std::log2(kClassSize[k])
                                  : std::log2(distinct[k] / (total[k] + distinct[k]) /
                                              std::max(1.0, kClassSize[k] - distinct[k]));
    }
    for (const CharCount& c : data.chars) {
      const int k = ClassOf(c.c);
      m.chars.push_back(c.c);
      m.bits.push_back(std::log2(c.count / (total[k] + distinct[k])));
    }
    for (const CharPair& p : data.pairs) {
      if (p.count == 0) continue;
      m.pairs[PairKey(p.first, p.second)] = p.count;
      auto& [count, kinds] = m.after[PairKey(p.first, static_cast<char16_t>(ClassOf(p.second)))];
      count += p.count;
      ++kinds;
    }
    // Half a count for every ASCII letter, as for the classes.
    double followTotal = 0;
    for (const CharPair& p : data.follows) {
      if (p.count == 0 || p.second >= 128) continue;
      m.follows[PairKey(p.first, p.second)] = p.count;
      auto& [count, kinds] = m.followed[p.first];
      count += p.count;
      ++kinds;
      m.followShare[p.second] += p.count;
      followTotal += p.count;
    }
    for (char16_t c = 'A'; c <= 'z'; ++c) {
      if (ClassOf(c) == 0) m.followShare[c] = (m.followShare[c] + 0.5) / (followTotal + 26);
    }
    models.push_back(std::move(m));
  }
  return models;
}

const std::vector<Model>& Models() {
  static const std::vector<Model> models = BuildModels();
  return models;
}

// The languages of pages that are no default candidate (WeighOutsideReading).
bool IsOutsideModel(const char* name) {
  return std::strcmp(name, "central") == 0 || std::strcmp(name, "hebrew") == 0 ||
         std::strcmp(name, "baltic") == 0;
}

const Model* Find(const char* name) {
  for (const Model& m : Models()) {
    if (std::strcmp(m.name, name) == 0) return &m;
  }
  return nullptr;
}

// The language a code page is written in; null for one that serves every language.
const char* LanguageOf(uint32_t codePage) {
  switch (codePage) {
    case 949:
    case 51949:
    case 1361:
      return "ko";
    case 936:
    case 54936:
    case 51936:
    case 20936:
      return "zh_CN";
    case 950:
      return "zh_TW";
    case 932:
    case 20932:
    case 51932:
    case 50220:
    case 50221:
    case 50222:
      return "ja";
    case 1251:
    case 866:
    case 855:
    case 20866:
    case 21866:
    case 28595:
    case 10007:
      return "cyrillic";
    case 1250:
    case 28592:
    case 852:
      return "central";
    case 1252:
    case 28591:
    case 28605:
    case 850:
    case 858:
    case 10000:
      return "western";
    default:
      return nullptr;
  }
}

}  // namespace

PreparedText::PreparedText(std::u16string_view text) {
  const uint8_t* classes = Classes();
  int previous = 2;  // a text starts as after a line break
  char16_t before = u' ';
  uint32_t line = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c < 0x80) {  // most of a reading: counted in its class, never a sign
      const int k = classes[c];
      line += c == u'\n';
      ++transitions[previous][k];
      previous = k;
      before = c;
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0xFFFD;  // one character beyond the first plane: the model counts them all as one
      ++i;
    }
    const int k = classes[c];
    // Whether the character stands alone between ASCII (or the ends of the text); such a sign
    // of code stands in its text as punctuation does.
    const char16_t after = i + 1 < text.size() ? text[i + 1] : u'\n';
    const int next = classes[after];
    const bool alone = previous < kFirstNonAsciiClass && next < kFirstNonAsciiClass;
    // A sign is one of code where it stands by ASCII, but not inside a word.
    const bool inWord = IsAlphabet(previous) && IsAlphabet(next);
    const bool sign = alone && !inWord && IsCodeSign(c);
    const int shape = sign ? kPunctuation : k;
    ++transitions[previous][shape];
    if (k >= kFirstNonAsciiClass) {
      uint32_t letters = 0;
      while (i + 1 + letters < text.size() && classes[text[i + 1 + letters]] == 0) ++letters;
      places.push_back({c, before, after, static_cast<uint8_t>(k), static_cast<uint8_t>(previous),
                        static_cast<uint8_t>(next), alone, sign, inWord, 0, line, letters});
    }
    previous = shape;
    before = c;
  }
  // Each character's place in `distinct`, found in a table of open addressing at least twice
  // as large as the characters are many.
  constexpr uint32_t kFree = UINT32_MAX;
  size_t size = 16;
  while (size < 2 * places.size()) size *= 2;
  std::vector<uint32_t> table(size, kFree);
  for (Place& p : places) {
    size_t at = (p.c * size_t{0x9E3779B1}) & (size - 1);
    while (table[at] != kFree && distinct[table[at]] != p.c) at = (at + 1) & (size - 1);
    if (table[at] == kFree) {
      table[at] = static_cast<uint32_t>(distinct.size());
      distinct.push_back(p.c);
    }
    p.index = table[at];
  }
}

namespace {

// The weight of a prepared text in one model: the structure from the counted transitions, the
// characters from the places other than ASCII, so a text of much ASCII and a few other
// characters costs as many steps as those few.
ReadingWeight Weigh(const PreparedText& text, const Model& m) {
  ReadingWeight w;
  w.language = m.name;
  for (int a = 0; a < kClasses; ++a) {
    for (int b = 0; b < kClasses; ++b) {
      const uint32_t n = text.transitions[a][b];
      if (n == 0) continue;
      const double bits = n * m.transition[a][b];
      w.structure += bits;
      if (a >= kFirstNonAsciiClass || b >= kFirstNonAsciiClass) w.local += bits;
    }
  }
  // How common each character is, looked up once however often the text holds it.
  std::vector<double> common(text.distinct.size());
  for (size_t i = 0; i < common.size(); ++i) {
    const char16_t c = text.distinct[i];
    const auto at = std::lower_bound(m.chars.begin(), m.chars.end(), c);
    common[i] = at != m.chars.end() && *at == c ? m.bits[static_cast<size_t>(at - m.chars.begin())]
                                                : m.unseen[ClassOf(c)];
  }
  for (const PreparedText::Place& p : text.places) {
    const char16_t c = p.c;
    const int k = p.cls, previous = p.previous, next = p.next;
    double bits = common[p.index];
    // A letter after a letter: as often as it follows that letter, mixed with how often it
    // occurs at all by the share of that letter's followers seen (Witten-Bell again).
    const auto follow = IsAlphabet(k) && IsAlphabet(previous)
                            ? m.after.find(PairKey(p.before, static_cast<char16_t>(k)))
                            : m.after.end();
    if (follow != m.after.end()) {
      const auto [count, kinds] = follow->second;
      const auto pair = m.pairs.find(PairKey(p.before, c));
      const double seen = pair == m.pairs.end() ? 0 : pair->second / count;
      bits = std::log2(count / (count + kinds) * seen + kinds / (count + kinds) * std::exp2(bits));
    }
    if (p.alone && c >= 0xFF61 && c <= 0xFF9F) bits -= kLoneHalfWidthKana;
    if (k == kSymbol && p.inWord && !IsJoiner(m.name, c)) bits -= kSignInWord;
    if (k == kCyrillic && (previous == 0 || next == 0)) bits -= kMixedWord;
    // An ASCII letter after it: how much likelier after this letter than after any letter
    // other than ASCII (Witten-Bell once more), so a letter is weighed on both its sides.
    if ((k == kCyrillic || k == kLatin) && next == 0) {
      const auto seen = m.followed.find(c);
      if (seen != m.followed.end()) {
        const auto [count, kinds] = seen->second;
        const auto pair = m.follows.find(PairKey(c, p.after));
        const double share = pair == m.follows.end() ? 0 : pair->second / count;
        bits += std::log2(count / (count + kinds) * share / m.followShare[p.after] +
                          kinds / (count + kinds));
      }
    }
    if (p.sign) {
      bits = kCodeSignBits;
      ++w.signs;
      w.signLocal += bits;
    }
    w.characters += bits;
    ++w.count;
  }
  w.bits = w.characters + w.structure;
  w.local += w.characters;
  return w;
}

}  // namespace

ReadingWeight WeighReading(const PreparedText& text, uint32_t codePage) {
  if (const char* language = LanguageOf(codePage)) {
    if (const Model* m = Find(language)) return Weigh(text, *m);
  }
  ReadingWeight best;
  bool first = true;
  for (const Model& m : Models()) {
    // The models of pages outside the candidates weigh only those pages' readings: the limits
    // of choice.cpp were set for the candidates' languages.
    if (IsOutsideModel(m.name)) continue;
    ReadingWeight w = Weigh(text, m);
    if (first || w.bits > best.bits) best = w;
    first = false;
  }
  return best;
}

ReadingWeight WeighReading(std::u16string_view text, uint32_t codePage) {
  return WeighReading(PreparedText(text), codePage);
}

ReadingWeight WeighOutsideReading(const PreparedText& text, uint32_t codePage) {
  const char* language = codePage == 1250 || codePage == 28592 || codePage == 852 ? "central"
                         : codePage == 1255 || codePage == 28598                  ? "hebrew"
                         : codePage == 1257 || codePage == 28613                  ? "baltic"
                                                                                  : nullptr;
  if (language) {
    if (const Model* m = Find(language)) return Weigh(text, *m);
  }
  return WeighReading(text, codePage);
}

ReadingWeight WeighOutsideReading(std::u16string_view text, uint32_t codePage) {
  return WeighOutsideReading(PreparedText(text), codePage);
}

}  // namespace cp2::conversion
