// Whole-file reading and crash-safe replacement of a file's content.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_read.h"
#include "platform/syscalls.h"

struct stat;

namespace cp2::platform {

// Opens the regular file at `path` for reading as ReadWholeFile does, with its status in `st`;
// throws as ReadWholeFile does when it cannot.
UniqueFd OpenRegularFile(const std::u16string& path, struct stat& st);

// Reads up to `size` bytes at the current position, repeating short reads until the end of
// the file; returns the count read, or -1 on a read error.
int64_t ReadFully(int fd, char* data, uint64_t size);

// Hands the new content to the writer in pieces; the pieces together are `size` bytes.
using ContentProducer = std::function<void(const std::function<void(std::string_view)>& emit)>;

// The size to stage when the total is only known once the producer has finished. Only
// StagedFile::Stage takes it: a rewrite in place must know the size beforehand.
inline constexpr uint64_t kSizeUnknown = UINT64_MAX;

// Replaces the content of the file at `path` (made if missing) with `size` bytes from
// `produce`, so that the file is never left half written: the content goes to a temporary
// file in the target's folder that is renamed over the target once complete and synced;
// where a rename would change what the target is (hard links, owner, extended attributes)
// the target is rewritten in place with its former bytes restored on failure.
// A symbolic link is followed and the file it leads to is replaced.
// Throws EFCreateError "Cannot create file ..." when the target cannot be opened or made
// (nothing changed), EWriteError "Stream write error" when writing fails (target unchanged).
void ReplaceFile(const std::u16string& path, uint64_t size, const ContentProducer& produce);

// A complete, synced temporary file beside its target that replaces the target when
// committed; removed again if it never is. Lets the content of several files be written and
// synced at once while they become visible one at a time, in order.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  ~StagedFile();

  // Does all of ReplaceFile's work that changes nothing visible. Returns an empty object when
  // that is not possible (the target must be rewritten in place, or a step failed): the
  // caller then calls ReplaceFile, which does the work or reports the failure.
  static StagedFile Stage(const std::u16string& path, uint64_t size, const ContentProducer& produce,
                          int& error);
  explicit operator bool() const noexcept { return !tempName_.empty(); }

  // Renames the temporary file over the target. Throws EWriteError (temporary file removed).
  bool Commit();

 private:
  friend void ReplaceFile(const std::u16string&, uint64_t, const ContentProducer&);
  StagedFile(UniqueFd dir, std::string folder, std::string name, std::string tempName)
      : dir_(std::move(dir)),
        folder_(std::move(folder)),
        name_(std::move(name)),
        tempName_(std::move(tempName)) {}
  void Discard() noexcept;
  UniqueFd dir_;
  std::string folder_, name_, tempName_;
};

// While one exists, the folders that received a renamed file are synced when it finishes
// instead of after each file. Finish() reports a failed sync as EWriteError.
std::u16string RestoreInterruptedRewrite(const std::u16string& path);

class FolderSyncScope {
 public:
  FolderSyncScope();
  ~FolderSyncScope();
  FolderSyncScope(const FolderSyncScope&) = delete;
  FolderSyncScope& operator=(const FolderSyncScope&) = delete;
  void Finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace cp2::platform
