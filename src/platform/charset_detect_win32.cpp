// Windows has no charset detector of its own: the detector has no opinion, so a choice among
// code pages rests on which decode the file losslessly.
#include "platform/charset_detect.h"

namespace cp2::platform {

std::vector<CodePageGuess> GuessCodePages(std::string_view) {
  return {};
}

}  // namespace cp2::platform
