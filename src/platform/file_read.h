// Opening and reading a source file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file_handle.h"

namespace cp2::platform {

// What tells whether a file is still the one looked at, unchanged: the one rule for a source
// read ahead of its turn, a target staged ahead of it and a file an earlier one rewrites. Any
// change of content, mode, owner, group or links also moves the change time; they are compared
// all the same, for clocks coarser than the changes.
struct FileStamp {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modifiedNs = 0, changedNs = 0;
  uint32_t mode = 0, uid = 0, gid = 0;
  uint64_t links = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
  // The file itself, whatever its state: one key for all the stamps of one file.
  std::pair<uint64_t, uint64_t> Key() const { return {device, inode}; }
};

inline FileStamp StampOf(const FileStatus& st) {
  return {st.device, st.inode, st.size, st.modifiedNs, st.changedNs,
          st.mode,   st.uid,   st.gid,  st.links};
}

// A regular file open for reading. Links are followed with the kernel's protected-links rule
// (see path_resolve.h); a FIFO, socket or device is refused without being read, and opening
// never blocks.
class ReadableFile {
 public:
  // Throws EFOpenError "Cannot open file ..." when the path leads nowhere, to a folder or to
  // anything but a regular file, through a refused link, or holds U+0000 (the system's text
  // for EINVAL); the path is never cut short at a U+0000. With `straight`, a file whose folder
  // is held (FolderCache) is opened by its name in one call where that is no link: what turns
  // out to be no regular file then is closed unread (opened without waiting and never as a
  // terminal) and refused as above.
  static ReadableFile Open(const std::u16string& path, bool straight = false);

  ReadableFile(ReadableFile&&) noexcept = default;
  ReadableFile& operator=(ReadableFile&&) noexcept = default;

  const FileStamp& Stamp() const noexcept { return stamp_; }  // the file opened, as it was
  // The file's status where it was opened straight by its name in its held folder; else nullptr.
  const FileStatus* HeldStatus() const noexcept { return held_ ? &*held_ : nullptr; }
  uint64_t Size() const noexcept { return stamp_.size; }  // bytes

  // Reads up to `size` bytes at the current position, repeating short reads until the end of
  // the file; returns the count read, or -1 on a read error.
  int64_t Read(char* data, uint64_t size);

 private:
  ReadableFile(UniqueFd fd, const FileStamp& stamp) : fd_(std::move(fd)), stamp_(stamp) {}
  ReadableFile(UniqueFd fd, const FileStatus& held)
      : fd_(std::move(fd)), stamp_(StampOf(held)), held_(held) {}
  UniqueFd fd_;
  FileStamp stamp_;
  std::optional<FileStatus> held_;
};

// A file's bytes, read in one piece, with the stamp the file had when it was opened.
struct FileBytes {
  std::unique_ptr<char[]> data;
  uint64_t size = 0;
  FileStamp stamp;
  std::string_view view() const { return {data.get(), static_cast<size_t>(size)}; }
};

// Reads the whole regular file at `path`. Throws EFOpenError as ReadableFile::Open does,
// EReadError "Stream read error" when fewer or more bytes than its size arrive.
FileBytes ReadWholeFile(const std::u16string& path);

// The stamp of the file `path` leads to now (links followed as ReadableFile::Open does);
// false when it cannot be found.
bool CurrentStamp(const std::u16string& path, FileStamp& stamp);

// A key that two paths share when they lead to the same file now, or to the same missing name
// in the same folder (links followed as ReadableFile::Open does).
std::string FileIdentity(const std::u16string& path);

// The stamp of the file the system's own lookup of `path` finds now, in one call: a hint for
// planning work, which must not decide anything the protected-links walk would refuse. False,
// with errno set, when nothing is found.
bool LookedUpStamp(const std::u16string& path, FileStamp& stamp);

// The key FileIdentity gives for the existing file of `stamp`.
inline std::string IdentityOf(const FileStamp& stamp) {
  return "I:" + std::to_string(stamp.device) + ":" + std::to_string(stamp.inode);
}

}  // namespace cp2::platform
