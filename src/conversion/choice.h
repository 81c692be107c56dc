// Choosing the code page of a file among candidates, on the evidence of its text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "conversion/check.h"

namespace cp2::conversion {

// What a choice among candidates needs: a lead of kMinLead bits over the next reading, a cost
// of at most MaxCost(language, bytes) bits a character for the best reading, and characters
// that favour it by themselves. Set on the calibration corpus of bench/detect.
inline constexpr double kMinLead = 16;
// The model (text_model::kFingerprint) these thresholds were set on: bench/detect refuses to
// measure with another until they are set again.
inline constexpr uint32_t kThresholdsModel = 0xD4B99854;
// Pages whose languages have a model, weighed where they are no candidate (1250 only with a
// LIST that leaves it out): the best reading must lead each one's reading of the file (where it
// reads it without loss, as another text), on the characters other than ASCII and the structure
// next to them, by kOutsideLead bits, or the file is refused. EUC-JP (20932, the number both
// systems know it by) reads kana where 936 does, KOI8 and ISO 8859-5 Cyrillic where 936 reads
// Han: without them, such files were taken as Chinese.
inline constexpr uint32_t kOutsidePages[] = {1250,  28592, 866,   1255, 1257,
                                             20932, 20866, 21866, 28595};
inline constexpr double kOutsideLead = 0;
// For a reading weighed by the model of `language` (text_evidence.h) from `bytes` bytes other
// than ASCII; 0 for a language without a limit.
double MaxCost(std::string_view language, uint64_t bytes);

// Chooses the code page of a whole file among candidates (in order of preference): the ones
// that read it without loss, weighed as text of their languages (text_evidence.h); candidates
// that give the same text count as one, the first of them. The best is taken only on enough
// evidence (the thresholds in choice.cpp); otherwise kTooClose. Not Lossless() either when none
// reads it without loss.
FileCheck ChooseCodePage(std::string_view bytes, std::span<const uint32_t> candidates);

}  // namespace cp2::conversion
