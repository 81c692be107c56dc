// Choosing the code page of a file among candidates, on the evidence of its text.
#include "conversion/choice.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "conversion/text_evidence.h"

namespace cp2::conversion {
namespace {

// The largest cost of a right reading in the calibration corpus of bench/detect, for each
// language, less kCostSpread / sqrt(bytes other than ASCII) (docs/architecture.md tells how).
struct CostLimit {
  std::string_view language;
  double bits;
};
constexpr CostLimit kCostLimits[] = {{"ko", 17.61},     {"zh_CN", 24.13},   {"zh_TW", 15.86},
                                     {"ja", 14.71},     {"cyrillic", 6.06}, {"western", 15.03},
                                     {"central", 14.86}};
constexpr double kCostSpread = 5;

// The evidence is taken from the lines that hold other bytes than ASCII, up to this many bytes:
// a lead grows with the text, and this is far more than any lead needs.
constexpr size_t kEvidenceBytes = 16384;

// Valid UTF-8 with this many multi-byte sequences is UTF-8 whatever its language: of 654,747
// translated messages and 4,410 files in the legacy code pages of bench/detect, 429 were valid
// UTF-8 by chance, none with more than 5 sequences (bench/detect/utf8_chance.py).
constexpr uint64_t kUtf8Proof = 8;

// The multi-byte sequences of bytes that are valid UTF-8: one lead byte (C2 to F4) each.
uint64_t Utf8Sequences(std::string_view bytes) {
  return static_cast<uint64_t>(std::count_if(
      bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xC0; }));
}

// Whether two encodings read `bytes` as the same text. Texts almost always part at the first
// character that is not ASCII, so the lines around it are compared before the whole.
bool SameText(std::string_view bytes, const TEncoding& a, const TEncoding& b) {
  const size_t skipA = PreambleLength(bytes, a), skipB = PreambleLength(bytes, b);
  if (skipA == skipB && AsciiIsItself(a) && AsciiIsItself(b) && a.DecodesLineByLine() &&
      b.DecodesLineByLine()) {
    const std::string_view body = bytes.substr(skipA);
    const auto other = std::find_if(body.begin(), body.end(), [](char c) { return c <= 0; });
    if (other == body.end()) return true;
    const size_t at = static_cast<size_t>(other - body.begin());
    const size_t lineStart = at == 0 ? 0 : body.rfind('\n', at - 1) + 1;  // npos + 1 is 0
    const size_t lineEnd = std::min(body.find('\n', std::min(at + 4096, body.size())), body.size());
    const std::string_view window = body.substr(lineStart, lineEnd - lineStart);
    std::u16string textA, textB;
    a.GetChars(window, textA);
    b.GetChars(window, textB);
    if (textA != textB) return false;
    if (window.size() == body.size()) return true;
  }
  std::u16string textA, textB;
  a.GetChars(bytes.substr(skipA), textA);
  b.GetChars(bytes.substr(skipB), textB);
  return textA == textB;
}

// Encodings made once for the process and lent to one choice at a time: making one opens its
// tables, which costs more than weighing a short file, and one serves one thread at a time.
// Not kept in thread-local storage: with it, the Windows build ended runs under Wine with a
// fault as the worker threads ended.
class EncodingPool {
 public:
  static EncodingPool& Shared() {
    static EncodingPool pool;
    return pool;
  }
  std::unique_ptr<TEncoding> Take(uint32_t page) {
    {
      const std::lock_guard lock(mutex_);
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->first != page) continue;
        std::unique_ptr<TEncoding> encoding = std::move(it->second);
        free_.erase(it);
        return encoding;
      }
    }
    return TEncoding::GetEncoding(static_cast<int32_t>(page));
  }
  void Give(uint32_t page, std::unique_ptr<TEncoding> encoding) {
    const std::lock_guard lock(mutex_);
    free_.emplace_back(page, std::move(encoding));
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, std::unique_ptr<TEncoding>>> free_;
};

// The encodings of one choice, each taken from the pool once and given back at its end.
class LentEncodings {
 public:
  LentEncodings() = default;
  LentEncodings(const LentEncodings&) = delete;
  LentEncodings& operator=(const LentEncodings&) = delete;
  ~LentEncodings() {
    for (auto& [page, encoding] : held_) EncodingPool::Shared().Give(page, std::move(encoding));
  }
  const TEncoding& Of(uint32_t page) {
    for (const auto& [heldPage, encoding] : held_) {
      if (heldPage == page) return *encoding;
    }
    std::unique_ptr<TEncoding> encoding = EncodingPool::Shared().Take(page);
    held_.emplace_back(page, std::move(encoding));
    return *held_.back().second;
  }

 private:
  std::vector<std::pair<uint32_t, std::unique_ptr<TEncoding>>> held_;
};

// Whether an encoding reads a file's lines each on its own, ASCII as itself: then the lines of
// nothing but ASCII read the same in every such encoding, and what sets the readings apart (a
// fault, another text, the evidence) is all in the other lines.
bool ReadsLineByLine(const TEncoding& encoding) {
  return AsciiIsItself(encoding) && encoding.DecodesLineByLine();
}

// The lines of a file with other bytes than ASCII, in order, each with its line feed (`all`),
// and the first of them up to kEvidenceBytes, which carry the language, in the same form for
// every candidate that reads line by line (`evidence`). Where those lines are most of the file,
// `all` is the whole file rather than a copy of most of it: the same outcome, less memory.
struct OtherLines {
  bool whole = false;
  std::string kept;
  std::string evidence;
  std::string_view All(std::string_view bytes) const { return whole ? bytes : kept; }
};

// Calls `use` with each line of `bytes` that holds other bytes than ASCII.
template <typename Use>
void EachLineNotAscii(std::string_view bytes, Use use) {
  for (size_t start = 0; start < bytes.size();) {
    const size_t end = std::min(bytes.find('\n', start), bytes.size());
    const std::string_view line = bytes.substr(start, end - start + (end < bytes.size()));
    if (!IsAscii(line)) use(line);
    start = end + 1;
  }
}

OtherLines LinesNotAscii(std::string_view bytes) {
  OtherLines lines;
  size_t size = 0;
  EachLineNotAscii(bytes, [&](std::string_view line) {
    size += line.size();
    if (lines.evidence.size() < kEvidenceBytes) lines.evidence.append(line);
  });
  lines.whole = size > bytes.size() / 2;
  if (lines.whole) return lines;
  lines.kept.reserve(size);
  EachLineNotAscii(bytes, [&](std::string_view line) { lines.kept.append(line); });
  return lines;
}

// The check of a candidate: on those lines alone where it reads line by line, which says the
// same of the file (the lines of ASCII read without loss), else on the whole file; a NUL is
// found again in the whole, for the line and offset the refusal names.
FileCheck CheckCandidate(std::string_view bytes, const OtherLines& lines,
                         const TEncoding& encoding) {
  if (!ReadsLineByLine(encoding)) return CheckBytes(bytes, encoding, false);
  FileCheck check = CheckBytes(lines.All(bytes), encoding, false);
  if (check.verdict == Verdict::kNul) check = CheckBytes(bytes, encoding, false);
  return check;
}

// Whether two encodings read the file as the same text, compared on the lines other than ASCII
// where both read line by line.
bool SameReading(std::string_view bytes, const OtherLines& lines, const TEncoding& a,
                 const TEncoding& b) {
  return SameText(ReadsLineByLine(a) && ReadsLineByLine(b) ? lines.All(bytes) : bytes, a, b);
}

// A reading of the evidence: of the chosen lines where its code page reads line by line, else
// of the whole file.
PreparedText Reading(std::string_view bytes, const OtherLines& lines, const TEncoding& encoding) {
  std::u16string text;
  if (ReadsLineByLine(encoding)) {
    const std::string_view chosen = lines.evidence;
    encoding.GetChars(chosen.substr(PreambleLength(chosen, encoding)), text);
  } else {
    encoding.GetChars(bytes.substr(PreambleLength(bytes, encoding)), text);
  }
  return PreparedText(text);
}

// The texts the candidates give of the lines other than ASCII, each decoded once in a choice:
// groups are made by comparing them and the evidence is their first lines. Where those lines
// are most of the file (`whole`), or an encoding does not read line by line, as above.
class Readings {
 public:
  Readings(std::string_view bytes, const OtherLines& lines) : bytes_(bytes), lines_(lines) {}

  bool Same(const TEncoding& a, const TEncoding& b) {
    if (lines_.whole || !ReadsLineByLine(a) || !ReadsLineByLine(b))
      return SameReading(bytes_, lines_, a, b);
    return Text(a) == Text(b);
  }

  PreparedText Evidence(const TEncoding& encoding) {
    if (lines_.whole || !ReadsLineByLine(encoding)) return Reading(bytes_, lines_, encoding);
    const std::u16string& all = Text(encoding);
    if (lines_.evidence.size() == lines_.kept.size()) return PreparedText(all);
    // The evidence is the first of the lines, up to the line feed that ends it.
    const auto feeds = std::count(lines_.evidence.begin(), lines_.evidence.end(), '\n');
    size_t end = 0;
    for (std::ptrdiff_t n = 0; n < feeds && end < all.size(); ++n) end = all.find(u'\n', end) + 1;
    return PreparedText(std::u16string_view(all).substr(0, end));
  }

 private:
  const std::u16string& Text(const TEncoding& encoding) {
    for (const auto& [decoded, text] : texts_) {
      if (decoded == &encoding) return text;
    }
    const std::string_view all = lines_.kept;
    std::u16string text;
    encoding.GetChars(all.substr(PreambleLength(all, encoding)), text);
    texts_.emplace_back(&encoding, std::move(text));
    return texts_.back().second;
  }

  std::string_view bytes_;
  const OtherLines& lines_;
  std::deque<std::pair<const TEncoding*, std::u16string>> texts_;  // references stay valid
};

// The classes of text_model.h that letters of the pages of one alphabet fall in.
constexpr uint8_t kCyrillicClass = 7, kLatinClass = 8;

bool IsLetterClass(uint8_t cls) {
  return cls == 0 || cls == kCyrillicClass || cls == kLatinClass;
}

// Runs of one character other than ASCII: no right reading of a page of letters in the
// calibration corpora held one longer than 2, and Russian writes "ООО"; the lines drawn in an
// OEM page give long ones ("═════" in 437 is "ННННН" in 1251, "─────" is "ÄÄÄÄÄ" in 1252).
constexpr size_t kDrawingRun = 4;

bool HoldsDrawing(const PreparedText& text) {
  size_t run = 0;
  for (const PreparedText::Place& p : text.places) {
    run = p.before == p.c ? run + 1 : 1;
    if (run >= kDrawingRun) return true;
  }
  return false;
}

// The letters beyond ASCII of the languages each Latin page is written in, small. A line of a
// right reading holds letters of one of them (a name of another language aside, which is then
// refused, not taken); a reading in the wrong page mixes them ("Orðabók" is "Orđabók" in 1250:
// đ is Croatian's, ó is not; Turkish "Diğer" is "Diðer" in 1252, ü beside it is not Icelandic).
struct Alphabet {
  std::string_view language;  // the model (text_evidence.h)
  std::u16string_view letters;
};
constexpr Alphabet kAlphabets[] = {
    {"western", u"àâæçéèêëîïôœùûüÿ"},   // French
    {"western", u"äöüß"},               // German
    {"western", u"áéíñóúü"},            // Spanish, Galician
    {"western", u"áâãàçéêíóôõúü"},      // Portuguese
    {"western", u"àèéìíîòóùú"},         // Italian
    {"western", u"àçéèíïòóúü"},         // Catalan
    {"western", u"áéëïóöüèà"},          // Dutch
    {"western", u"æøåéóàü"},            // Danish, Norwegian
    {"western", u"åäöéü"},              // Swedish
    {"western", u"äöåšž"},              // Finnish
    {"western", u"áðéíóúýþæö"},         // Icelandic
    {"western", u"áðíóúýæø"},           // Faroese
    {"western", u"äõöüšž"},             // Estonian
    {"western", u"çë"},                 // Albanian
    {"central", u"ąćęłńóśźż"},          // Polish
    {"central", u"áčďéěíňóřšťúůýž"},    // Czech
    {"central", u"áäčďéíĺľňóôŕšťúýž"},  // Slovak
    {"central", u"áéíóöőúüű"},          // Hungarian
    {"central", u"čćđšž"},              // Slovenian, Croatian, Bosnian
    {"central", u"ăâîşţ"},              // Romanian
    {"central", u"çë"},                 // Albanian
    {"central", u"äöüß"},               // German
};

// The small letter of a capital of Latin-1 and Latin Extended-A.
char16_t Small(char16_t c) {
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F) {
    const bool oddCapitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if ((c % 2 == 1) == oddCapitals) return static_cast<char16_t>(c + 1);
  }
  return c;
}

// Whether a line of `text` holds Latin letters that no one alphabet of `language` holds all of.
bool MixesAlphabets(const PreparedText& text, std::string_view language) {
  uint32_t line = UINT32_MAX;
  uint32_t open = 0;  // the alphabets that still hold every letter of the line, as bits
  for (const PreparedText::Place& p : text.places) {
    if (p.cls != kLatinClass) continue;
    if (p.line != line) {
      line = p.line;
      open = UINT32_MAX;
    }
    const char16_t c = Small(p.c);
    uint32_t holding = 0;
    bool counted = false;  // a language of `language` has an alphabet here
    for (size_t a = 0; a < std::size(kAlphabets); ++a) {
      if (kAlphabets[a].language != language) continue;
      counted = true;
      if (kAlphabets[a].letters.find(c) != std::u16string_view::npos) holding |= 1u << a;
    }
    if (!counted) return false;
    open &= holding;
    if (open == 0) return true;
  }
  return false;
}

// A sign of those that code writes alone (text_evidence.cpp: © ° ± µ ...) before a word of at
// least this many ASCII letters stands at its head, where a letter of another page read as a
// sign does (ISO-8859-2's "Žiadny" is "®iadny"
// in 1252, "ľavo" "µavo"); the units that code writes after a sign ("µs", "°C", "µm") are
// shorter, and no right reading of the calibration corpora, generated or real, held one.
constexpr uint32_t kHeadOfWord = 3;

bool SignAtHeadOfWord(const PreparedText& text) {
  return std::any_of(text.places.begin(), text.places.end(), [](const PreparedText::Place& p) {
    return std::u16string_view(u"\u00A2\u00A7\u00A9\u00AE\u00B0\u00B1\u00B2\u00B5\u00B7\u00BD")
                   .find(p.c) != std::u16string_view::npos &&
           !IsLetterClass(p.previous) && p.lettersAfter >= kHeadOfWord;
  });
}

// Whether two readings of single-byte pages (a character for each byte, so their places pair
// up) differ only where a letter stands outside words, by itself ("`a à" in a keyboard table,
// "│ │" of a drawn box): a letter alone says next to nothing of its language, and those are the
// places where one Latin or Cyrillic page reads another's letter as a likely letter of its own.
bool DifferOnlyAlone(const PreparedText& best, const PreparedText& next) {
  if (best.places.size() != next.places.size()) return false;
  bool alone = false;
  for (size_t i = 0; i < best.places.size(); ++i) {
    const PreparedText::Place& p = best.places[i];
    if (p.c == next.places[i].c) continue;
    const bool letter = p.cls == kCyrillicClass || p.cls == kLatinClass;
    if (letter && (IsLetterClass(p.previous) || IsLetterClass(p.next))) return false;
    alone = alone || letter;
  }
  return alone;
}

// Of the characters of a reading in 936, the share outside GB2312 (a lead or a trail byte below
// A1): none in the texts of 936 of the calibration corpora, generated and real, and two in 891
// at most in the verification; Big5 read in 936 gives about two in five (its trail bytes 40 to
// 7E), of rare characters that the language model cannot tell from the rare ones of a table of
// Han. More than this share, and the reading is not text of Simplified Chinese.
constexpr double kGbkShare = 0.1;

bool BeyondGb2312(std::string_view bytes) {
  uint64_t pairs = 0, beyond = 0;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) continue;
    const auto trail = static_cast<unsigned char>(bytes[++i]);
    ++pairs;
    beyond += lead < 0xA1 || trail < 0xA1;
  }
  return pairs > 0 && static_cast<double>(beyond) > kGbkShare * static_cast<double>(pairs);
}

}  // namespace

double MaxCost(std::string_view language, uint64_t bytes) {
  for (const CostLimit& limit : kCostLimits) {
    if (limit.language == language)
      return limit.bits +
             kCostSpread / std::sqrt(static_cast<double>(std::max<uint64_t>(bytes, 1)));
  }
  return 0;
}

FileCheck ChooseCodePage(std::string_view bytes, std::span<const uint32_t> candidates) {
  FileCheck result;
  result.automatic = true;
  result.candidates.assign(candidates.begin(), candidates.end());
  const bool utf16Candidate =
      std::find(candidates.begin(), candidates.end(), 1200u) != candidates.end();
  if (!utf16Candidate && IsConvertedFile(bytes)) {
    result.verdict = Verdict::kConverted;
    return result;
  }

  // The candidates that read the file without loss, grouped by the text they give.
  LentEncodings encodings;  // before the groups, which point to them
  struct Group {
    const TEncoding* encoding;  // of the first candidate of the group
    std::vector<uint32_t> members;
    ReadingWeight weight;
    uint32_t named = 0;  // the member the log names (below)
  };
  std::vector<Group> groups;
  std::optional<FileCheck> nul;
  const bool ascii = IsAscii(bytes);
  const OtherLines lines = ascii ? OtherLines{} : LinesNotAscii(bytes);
  Readings readings(bytes, lines);
  for (uint32_t candidate : candidates) {
    const TEncoding* encoding = &encodings.Of(candidate);
    const FileCheck check =
        ascii ? CheckBytes(bytes, *encoding, false) : CheckCandidate(bytes, lines, *encoding);
    if (check.verdict == Verdict::kNul && !nul) nul = check;
    if (!check.Lossless()) continue;
    ++result.losslessCandidates;
    if (ascii && check.verdict == Verdict::kAscii) {
      // The same text in every candidate that reads ASCII as itself: the first is taken.
      result.verdict = Verdict::kAscii;
      result.codePage = candidate;
      return result;
    }
    auto same = std::find_if(groups.begin(), groups.end(),
                             [&](const Group& g) { return readings.Same(*g.encoding, *encoding); });
    if (same == groups.end()) {
      groups.push_back({encoding, {candidate}, {}});
    } else {
      same->members.push_back(candidate);
    }
  }
  if (groups.empty()) {
    if (nul) {
      FileCheck check = *nul;
      check.automatic = true;
      check.candidates = result.candidates;
      return check;
    }
    result.verdict = Verdict::kNoCandidate;
    return result;
  }
  result.codePage = groups[0].members.front();
  if (groups.size() == 1) {
    result.verdict = Verdict::kLossless;
    return result;
  }
  // Structure that is proof needs no language: enough UTF-8 sequences are no chance.
  for (const Group& group : groups) {
    if (group.encoding->CodePage() != 65001) continue;
    const uint64_t sequences = Utf8Sequences(bytes);
    if (sequences >= kUtf8Proof) {
      result.codePage = group.members.front();
      result.verdict = Verdict::kLossless;
      result.utf8Sequences = sequences;
      return result;
    }
  }
  // Every candidate of a group gives its text: the group weighs as the best of them, the text
  // read once for all of them where they read it alike.
  for (Group& group : groups) {
    const PreparedText text = readings.Evidence(*group.encoding);
    group.weight = WeighReading(text, group.encoding->CodePage());
    group.named = group.members.front();
    for (size_t m = 1; m < group.members.size(); ++m) {
      const TEncoding* member = &encodings.Of(group.members[m]);
      const ReadingWeight other =
          ReadsLineByLine(*member) == ReadsLineByLine(*group.encoding)
              ? WeighReading(text, member->CodePage())
              : WeighReading(readings.Evidence(*member), member->CodePage());
      if (other.bits > group.weight.bits) group.weight = other;
    }
    // Characters that are all Latin-1's (a ©, a °, guillemets) are named as 1252's where it
    // gives them too: the language models cannot tell whose they are, each page of the group
    // converting them alike, and 1252 is the page a person reads them in.
    const bool latin1 = std::all_of(text.distinct.begin(), text.distinct.end(),
                                    [](char16_t c) { return c >= 0xA0 && c <= 0xFF; });
    if (latin1 &&
        std::find(group.members.begin(), group.members.end(), 1252u) != group.members.end())
      group.named = 1252;
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.weight.bits > b.weight.bits; });
  const ReadingWeight& best = groups[0].weight;
  const ReadingWeight& next = groups[1].weight;
  // Candidates that give the same text convert alike: the one named is the group's first, or
  // 1252 for Latin-1's characters (above).
  result.codePage = groups[0].named;
  result.runnerUp = groups[1].named;
  ChoiceEvidence& e = result.evidence;
  e.lead = best.bits - next.bits;
  e.characterLead = best.characters - next.characters;
  e.structureLead = best.structure - next.structure;
  // Signs alone between ASCII say nothing of a language: the cost is that of the other
  // characters, and a reading of signs alone is not unlike any language.
  e.cost = best.count <= best.signs
               ? 0
               : -(best.local - best.signLocal) / static_cast<double>(best.count - best.signs);
  e.language = best.language;
  e.bytes = static_cast<uint64_t>(
      std::count_if(lines.evidence.begin(), lines.evidence.end(), [](char c) { return c < 0; }));
  // Each test stands on its own: any one of them failing leaves the file to the user. The
  // characters must favour the best reading by themselves, not only with its structure.
  if (e.cost > MaxCost(e.language, e.bytes)) {
    result.doubt = ChoiceDoubt::kUnlike;
  } else if (e.characterLead < 0) {
    result.doubt = ChoiceDoubt::kDisagree;
  } else if (e.lead < kMinLead) {
    result.doubt = ChoiceDoubt::kClose;
  }
  // A reading of a page of letters must look like text, not like drawing or a table of keys.
  const std::string_view language = best.language;
  if (result.doubt == ChoiceDoubt::kNone &&
      (language == "western" || language == "central" || language == "cyrillic")) {
    const PreparedText text = readings.Evidence(*groups[0].encoding);
    if (HoldsDrawing(text)) {
      result.doubt = ChoiceDoubt::kDrawing;
    } else if (MixesAlphabets(text, language)) {
      result.doubt = ChoiceDoubt::kMixed;
    } else if (SignAtHeadOfWord(text)) {
      result.doubt = ChoiceDoubt::kHeadSign;
    } else if (DifferOnlyAlone(text, readings.Evidence(*groups[1].encoding))) {
      result.doubt = ChoiceDoubt::kLone;
    }
  }
  if (result.doubt == ChoiceDoubt::kNone && groups[0].encoding->CodePage() == 936 &&
      BeyondGb2312(ReadsLineByLine(*groups[0].encoding) ? lines.evidence : bytes))
    result.doubt = ChoiceDoubt::kUnlike;
  // A page outside the candidates must not pass as one: its own reading is weighed too.
  e.outsideLead = std::numeric_limits<double>::infinity();
  for (uint32_t page : kOutsidePages) {
    if (result.doubt != ChoiceDoubt::kNone) break;  // refused already
    if (std::find(candidates.begin(), candidates.end(), page) != candidates.end()) continue;
    const TEncoding* encoding = &encodings.Of(page);
    if (!CheckCandidate(bytes, lines, *encoding).Lossless() ||
        readings.Same(*groups[0].encoding, *encoding))
      continue;
    const double lead = best.local - WeighOutsideReading(readings.Evidence(*encoding), page).local;
    if (lead < e.outsideLead) {
      e.outsideLead = lead;
      e.outside = page;
    }
  }
  if (result.doubt == ChoiceDoubt::kNone && e.outside != 0 && e.outsideLead < kOutsideLead)
    result.doubt = ChoiceDoubt::kOutside;
  result.verdict = result.doubt == ChoiceDoubt::kNone ? Verdict::kLossless : Verdict::kTooClose;
  return result;
}

}  // namespace cp2::conversion
