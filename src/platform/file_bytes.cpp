// A whole file in one piece, over the platform's own reading.
#include <memory>

#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/memory.h"

namespace cp2::platform {

FileBytes ReadWholeFile(const std::u16string& path) {
  ReadableFile file = ReadableFile::Open(path);
  FileBytes bytes;
  bytes.stamp = file.Stamp();
  bytes.size = file.Size();
  // One spare byte tells a file that grew since its size was taken.
  bytes.data = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(bytes.size) + 1);
  AdviseHugePages(bytes.data.get(), static_cast<size_t>(bytes.size), true);
  if (file.Read(bytes.data.get(), bytes.size + 1) != static_cast<int64_t>(bytes.size))
    throw EReadError(kStreamReadError);
  return bytes;
}

}  // namespace cp2::platform
