// Wildcard matching with a pattern folded once and names folded as they are read.
#include "platform/wildcard.h"

#include <unicode/uchar.h>

#include <array>
#include <cstddef>

namespace cp2::platform {
namespace {

// Outside the code point range, so no character of a name can equal them.
constexpr char32_t kAnyRun = 0xFFFFFFFF;
constexpr char32_t kAnyOne = 0xFFFFFFFE;

constexpr std::array<char16_t, 128> kAsciiFold = [] {
  std::array<char16_t, 128> table{};
  for (int c = 0; c < 128; ++c) table[c] = static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return table;
}();

char32_t Fold(char32_t c) noexcept {
  if (c < 128) return kAsciiFold[c];
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

// The code point at text[i] and the units it takes; an unpaired surrogate stands for itself.
char32_t CodePointAt(std::u16string_view text, size_t i, size_t& units) noexcept {
  char16_t u = text[i];
  if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
      text[i + 1] <= 0xDFFF) {
    units = 2;
    return 0x10000 + ((char32_t(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
  }
  units = 1;
  return u;
}

// Greedy matching that, on a mismatch, lets the last "*" swallow one more code point; the
// last "*" is always enough to backtrack to, so this is linear in practice.
bool MatchTokens(const char32_t* tokens, size_t count, std::u16string_view name) noexcept {
  size_t t = 0, n = 0;
  size_t starToken = SIZE_MAX, starName = 0;
  while (n < name.size()) {
    if (t < count) {
      char32_t token = tokens[t];
      if (token == kAnyRun) {
        starToken = ++t;
        starName = n;
        continue;
      }
      size_t units;
      char32_t c = CodePointAt(name, n, units);
      if (token == kAnyOne || (c < 128 ? kAsciiFold[c] == token : Fold(c) == token)) {
        ++t;
        n += units;
        continue;
      }
    }
    if (starToken == SIZE_MAX) return false;
    size_t units;
    CodePointAt(name, starName, units);
    starName += units;
    n = starName;
    t = starToken;
  }
  while (t < count && tokens[t] == kAnyRun) ++t;
  return t == count;
}

}  // namespace

WildcardPattern::WildcardPattern(std::u16string_view pattern) {
  tokens_.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size();) {
    size_t units;
    char32_t c = CodePointAt(pattern, i, units);
    i += units;
    if (c == u'*') {
      if (tokens_.empty() || tokens_.back() != kAnyRun) tokens_.push_back(kAnyRun);
    } else if (c == u'?') {
      tokens_.push_back(kAnyOne);
    } else {
      tokens_.push_back(Fold(c));
    }
  }
  size_t n = tokens_.size();
  dotStarTail_ = n >= 2 && tokens_[n - 1] == kAnyRun && tokens_[n - 2] == U'.';
}

bool WildcardPattern::Matches(std::u16string_view name) const noexcept {
  if (MatchTokens(tokens_.data(), tokens_.size(), name)) return true;
  return dotStarTail_ && MatchTokens(tokens_.data(), tokens_.size() - 2, name);
}

bool MatchesWildcard(std::u16string_view pattern, std::u16string_view name) {
  return WildcardPattern(pattern).Matches(name);
}

}  // namespace cp2::platform
