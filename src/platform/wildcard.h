// Case-blind wildcard matching of file names, as the directory search applies it.
#pragma once

#include <string_view>
#include <vector>

namespace cp2::platform {

// A name pattern compiled once and matched against many names; both are UTF-16 text.
// - "*" matches any run of characters, the empty run included;
// - "?" matches exactly one code point: a surrogate pair is one, and so is each unpaired
//   surrogate (the stand-in for an undecodable byte of a name, see path_text.h);
// - every other character matches itself with letter case ignored by Unicode simple case
//   folding (ICU u_foldCase, default mode), per code point;
// - a pattern that ends in ".*" also matches every name that the rest of the pattern matches
//   alone, so "*.*" matches every name ("." and ".." included) and "a.*" matches "a".
// The empty pattern matches only the empty name. Matching never allocates.
class WildcardPattern {
 public:
  explicit WildcardPattern(std::u16string_view pattern);
  bool Matches(std::u16string_view name) const noexcept;

 private:
  std::vector<char32_t> tokens_;  // folded code points and the two wildcard tokens
  bool dotStarTail_ = false;      // tokens_ ends in "." "*" that may also stand for nothing
};

// One-off form of WildcardPattern(pattern).Matches(name).
bool MatchesWildcard(std::u16string_view pattern, std::u16string_view name);

}  // namespace cp2::platform
