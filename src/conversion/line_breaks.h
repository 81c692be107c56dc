// The line rule and the line ends of a converted file, for whole texts and for slices of one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cp2::conversion {

// The first unit from p on that is CR or LF, or U+0000 when `nul` is set; end if none is.
const char16_t* FindLineStop(const char16_t* p, const char16_t* end, bool nul);

// Where one line lies in its text, its break excluded.
struct LineSpan {
  size_t start;
  size_t length;
};

// Appends the lines of `text` by the line rule: CR LF, a lone CR and a lone LF each end one
// line; a last line without a break is a line too. With `stopAtNul`, returns false at the
// first U+0000 instead (the lines found so far stay appended).
bool SplitIntoLines(std::u16string_view text, std::vector<LineSpan>& lines, bool stopAtNul);

// The lines of `text` by the line rule, each as a string of its own.
std::vector<std::u16string> SplitLines(std::u16string_view text);

// Rewrites decoded text in the form a converted file holds it, slice after slice: every line
// break (CR LF, a lone CR, a lone LF) becomes CR LF, and a last line without a break gets one.
// A CR LF may be cut between two slices.
class CrLfLineEnds {
 public:
  // True when `text` is already in the converted form (every CR followed by an LF, every LF after
  // a CR, no U+0000) and nothing of the previous slice waits: it may then go out as it is.
  bool TakeAsItIs(std::u16string_view text);

  // Writes the converted form of `text` at `out` (room for 2 * size + 10 units) and returns the
  // end; nullptr at a U+0000, which a converted file never holds.
  char16_t* Convert(std::u16string_view text, char16_t* out);

  // Writes the CR LF that ends a last line without a break, if there is one.
  char16_t* Finish(char16_t* out);

 private:
  bool afterCr_ = false;
  bool openLine_ = false;
};

}  // namespace cp2::conversion
