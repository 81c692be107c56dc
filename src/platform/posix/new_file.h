// Making a new file in a folder and giving it its name once it is complete; for the file code of
// src/platform, not part of the platform's interface.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/path_resolve.h"
#include "platform/rewrite_record.h"
#include "platform/syscalls.h"

namespace cp2::platform::posix {

// A new file in a folder that gets a name only once it is complete: unnamed where the file
// system allows, else under a random name. Dropped with its name unless given its own.
class NewFile {
 public:
  NewFile() = default;
  NewFile(NewFile&& other) noexcept
      : dir_(other.dir_),
        fd_(std::move(other.fd_)),
        temp_(std::exchange(other.temp_, {})),
        modeGiven_(other.modeGiven_),
        folder_(other.folder_),
        folderPath_(std::move(other.folderPath_)),
        held_(std::move(other.held_)) {}
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile() { Drop(); }

  // Creates the file in folder `dir`; a named one only with `named`. Returns 0 or the errno;
  // EOPNOTSUPP when the file system has no unnamed files and a named one is not wanted.
  // For a `fresh` name, an unnamed file gets the mode any new file gets there (umask, default
  // access list) from the kernel: nobody can open it before it has a name.
  // `exactMode` (not 0): an unnamed file made with that mode gets exactly it (ExactModeFor).
  int Create(int dir, bool named, bool fresh = false, mode_t exactMode = 0);

  // Takes an unnamed file made earlier in folder `dir`.
  static NewFile Adopt(int dir, UniqueFd fd) {
    NewFile file;
    file.dir_ = dir;
    file.fd_ = std::move(fd);
    return file;
  }

  // The folder the file is made in, as found: a held folder's identity and path text are known,
  // and the journal's lines take them from there.
  void Within(const FolderHandle& folder) { held_ = folder; }

  int fd() const { return fd_.get(); }
  UniqueFd TakeFd() { return std::move(fd_); }
  // Whether the file already has its final mode.
  bool ModeGiven() const { return modeGiven_; }

  // Gives the file the name `name` in its folder: over the file of that name with `replace`,
  // else only if there is none. Returns 0 or the errno; the file has no new name on failure.
  // The descriptor stays open. `noted`: the journal line of NoteNewCopy, made earlier.
  int LinkAs(const std::string& name, bool replace, uint64_t noted = 0);

  // Notes ahead the name a finished copy takes for a moment when it replaces `name`; returns the
  // journal line for LinkAs, 0 when none was noted. `finished`: the copy's status, where the
  // caller has it. The line is written with the next that must be durable (MakeNamesDurable).
  uint64_t NoteNewCopy(const std::string& name, const FileStatus* finished = nullptr);

  void Drop() noexcept;

 private:
  // Notes in the journal, before the name is made, that a killed run may leave it.
  uint64_t NoteName(const std::string& name, FileId file, int64_t modifiedNs = 0,
                    bool deferred = false);

  int dir_ = -1;
  UniqueFd fd_;
  std::string temp_;  // the random name of a named file
  bool modeGiven_ = false;
  FileId folder_;
  std::string folderPath_;
  FolderHandle held_;
};

}  // namespace cp2::platform::posix
