// Staging from a producer, in the steps each system's file code gives.
#include <cerrno>

#include "platform/file_replace.h"

namespace cp2::platform {

StagedFile StagedFile::Stage(const std::u16string& path, uint64_t size,
                             const ContentProducer& produce, int& error, bool expectNew) {
  Content content = Begin(path, error, expectNew);
  if (!content) return {};
  uint64_t given = 0;
  produce([&](std::string_view piece) {
    given += piece.size();
    content.Write(piece);
  });
  StagedFile staged = content.End(error);
  if (staged && size != kSizeUnknown && given != size) {
    error = EIO;
    return {};
  }
  return staged;
}

}  // namespace cp2::platform
