// How much a reading of a file's bytes looks like text of the languages its code page is
// written in: the evidence that -c auto weighs candidates with.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "conversion/text_model.h"

namespace cp2::conversion {

// The weight of one reading (a UTF-16 text, given whole: a caller that weighs a file passes its
// lines that hold characters other than ASCII, so that the program's ASCII code elsewhere does
// not count). Units: bits, log2 of a likelihood, so a reading 20 bits above another is 2^20
// times likelier. Only characters other than ASCII are weighed themselves; every character's
// class is weighed after the class before it.
struct ReadingWeight {
  double bits = 0;        // characters and structure together
  double characters = 0;  // which characters: how common each is in the language
  double structure = 0;   // which classes of character follow which (a capital after a symbol)
  double local = 0;       // characters, and structure where a character other than ASCII is in
  uint64_t count = 0;     // characters other than ASCII
  // Of them, signs that code holds (©, °, ±, ²) with ASCII or nothing on both sides, which say
  // nothing of a language, and their share of `local`.
  uint64_t signs = 0;
  double signLocal = 0;
  const char* language = "";  // the language whose model weighs it best
};

// A reading made ready to be weighed with any language's model: what does not depend on the
// model (the class of each character, which classes follow which, the characters other than
// ASCII with their neighbours) is worked out once.
struct PreparedText {
  explicit PreparedText(std::u16string_view text);

  // A character other than ASCII, with the characters and the classes on both sides.
  struct Place {
    char16_t c, before, after;
    uint8_t cls, previous, next;  // `previous`: the class the character before stands as
    bool alone, sign, inWord;     // inWord: a letter on both sides
    uint32_t index;               // of c in `distinct`
    uint32_t line;                // counted from 0 by line feeds
    uint32_t lettersAfter;        // ASCII letters that follow it, up to the first other character
  };
  uint32_t transitions[text_model::kClasses][text_model::kClasses] =
      {};  // [class before][class after], counted
  std::vector<Place> places;
  std::vector<char16_t> distinct;  // the characters of `places`, each once
};

// Weighs `text` read in `codePage` with the model of its language; a code page without a
// language of its own (65001, or one outside the default candidates) with every model, the
// best counting.
ReadingWeight WeighReading(std::u16string_view text, uint32_t codePage);
ReadingWeight WeighReading(const PreparedText& text, uint32_t codePage);

// Weighs `text` read in a code page outside the candidates, to see whether that page would pass
// as one: 1250 with the model of Central European text, 1255 of Hebrew, 1257 of Baltic text,
// which weigh nothing else; others as WeighReading does.
ReadingWeight WeighOutsideReading(std::u16string_view text, uint32_t codePage);
ReadingWeight WeighOutsideReading(const PreparedText& text, uint32_t codePage);

}  // namespace cp2::conversion
