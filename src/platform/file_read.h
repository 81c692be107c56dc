// Opening and reading source files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/syscalls.h"

namespace cp2::platform {

// What tells whether a file changed since it was read.
struct FileStamp {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modifiedNs = 0, changedNs = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A regular file open for reading.
class ReadableFile {
 public:
  static ReadableFile Open(const std::u16string& path);
  const FileStamp& Stamp() const noexcept { return stamp_; }
  uint64_t Size() const noexcept { return stamp_.size; }
  int64_t Read(char* data, uint64_t size);

 private:
  ReadableFile(UniqueFd fd, FileStamp stamp) : fd_(std::move(fd)), stamp_(stamp) {}
  UniqueFd fd_;
  FileStamp stamp_;
};

struct FileBytes {
  std::unique_ptr<char[]> data;
  uint64_t size = 0;
  FileStamp stamp;
  std::string_view view() const { return {data.get(), static_cast<size_t>(size)}; }
};

FileBytes ReadWholeFile(const std::u16string& path);
bool CurrentStamp(const std::u16string& path, FileStamp& stamp);
std::string FileIdentity(const std::u16string& path);

}  // namespace cp2::platform
