// Guesses at a text's code page through ICU's charset detector (ucsdet).
#include "platform/charset_detect.h"

#include <unicode/ucsdet.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

namespace cp2::platform {
namespace {

// Lets unique_ptr close the detector on every return, including the early ones after a failed
// status.
struct DetectorCloser {
  void operator()(UCharsetDetector* detector) const { ucsdet_close(detector); }
};

// The names the detector gives, and the code pages that read each set.
struct CharsetPages {
  std::string_view name;
  // Slots past a set's pages stay zero, and the loop below skips them.
  uint32_t pages[3];
};
// Matched against the detector's exact names; a name it gives that is not listed yields no guess.
constexpr CharsetPages kCharsetPages[] = {
    {"UTF-8", {65001}},
    {"UTF-16LE", {1200}},
    {"UTF-16BE", {1201}},
    {"Shift_JIS", {932}},
    {"EUC-JP", {20932, 51932}},
    {"ISO-2022-JP", {50220, 50221, 50222}},
    {"GB18030", {936, 54936, 51936}},
    {"EUC-KR", {949, 51949}},
    {"Big5", {950}},
    {"ISO-8859-1", {1252, 28591}},
    {"windows-1252", {1252}},
    {"ISO-8859-2", {28592, 1250}},
    {"windows-1250", {1250}},
    {"ISO-8859-5", {28595}},
    {"windows-1251", {1251}},
    {"KOI8-R", {20866}},
    {"ISO-8859-6", {28596}},
    {"windows-1256", {1256}},
    {"ISO-8859-7", {28597}},
    {"windows-1253", {1253}},
    {"ISO-8859-8", {28598}},
    {"ISO-8859-8-I", {38598}},
    {"windows-1255", {1255}},
    {"ISO-8859-9", {28599}},
    {"windows-1254", {1254}},
};

}  // namespace

std::vector<CodePageGuess> GuessCodePages(std::string_view bytes) {
  std::vector<CodePageGuess> guesses;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, DetectorCloser> detector(ucsdet_open(&status));
  if (U_FAILURE(status)) return guesses;
  // The detector takes a 32-bit length; its statistics settle long before that.
  const auto length = static_cast<int32_t>(std::min<size_t>(bytes.size(), INT32_MAX / 2));
  // A failure here leaves status failed, and ucsdet_detectAll then does nothing, so the one check
  // after it covers both calls.
  ucsdet_setText(detector.get(), bytes.data(), length, &status);
  int32_t count = 0;
  // The array belongs to the detector and is read only while the detector is open, within this
  // function.
  const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &count, &status);
  if (U_FAILURE(status)) return guesses;
  for (int32_t i = 0; i < count; ++i) {
    // Each match has its own status, so one that cannot be read is skipped without ending the
    // loop.
    UErrorCode matchStatus = U_ZERO_ERROR;
    const char* name = ucsdet_getName(matches[i], &matchStatus);
    const int32_t confidence = ucsdet_getConfidence(matches[i], &matchStatus);
    if (U_FAILURE(matchStatus) || name == nullptr) continue;
    for (const CharsetPages& set : kCharsetPages) {
      if (set.name != name) continue;
      for (uint32_t page : set.pages) {
        // A GB18030 match at confidence 40, for example, adds 936, 54936 and 51936, each at 40.
        if (page != 0) guesses.push_back({page, confidence});
      }
    }
  }
  // Best first; a page named twice keeps its better guess.
  std::stable_sort(guesses.begin(), guesses.end(),
                   [](const auto& a, const auto& b) { return a.confidence > b.confidence; });
  std::vector<CodePageGuess> unique;
  // After the stable sort, the first entry for a page holds its best confidence. ISO-8859-1 at 30
  // and windows-1252 at 50 both name 1252, which is kept at 50, while 28591 keeps 30.
  for (const CodePageGuess& guess : guesses) {
    if (std::none_of(unique.begin(), unique.end(),
                     [&](const auto& u) { return u.codePage == guess.codePage; }))
      unique.push_back(guess);
  }
  return unique;
}

}  // namespace cp2::platform
