// Replacing a file's content so that no byte of its former content is lost, whatever happens:
// a failure, a signal, SIGKILL, a crash or a power cut.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_handle.h"
#include "platform/file_read.h"
#include "platform/path_resolve.h"
#include "platform/rewrite_record.h"
#include "platform/sync_batch.h"

namespace cp2::platform {

// Hands the new content to the writer in pieces; the pieces together are the size given.
using ContentProducer = std::function<void(const std::function<void(std::string_view)>& emit)>;

// The size to stage when the total is only known once the producer has finished.
inline constexpr uint64_t kSizeUnknown = UINT64_MAX;

// What new content was converted from, so that a replace puts it only where that still lies.
struct SourceRead {
  FileStamp stamp;                 // the source as it was read
  std::optional<uint64_t> digest;  // DigestOf the bytes read, where they were held whole
  bool isTarget = false;           // the target is the source itself (in place)
};

// Replaces the content of the file `path` leads to with `size` bytes from `produce`.
// The path is followed as the kernel does, with its protected-links rule (path_resolve.h); a
// chain of links leads to the final file, which is replaced in its own folder, every link
// still pointing at it. A new file is made when the final name does not exist, but never
// through a link that dangles. An existing file of another user in a sticky folder that everyone
// may write is refused, as the kernel's protected-regular rule refuses it.
// The new content goes to a temporary file in the final folder (unnamed where the file system
// allows, so that SIGKILL leaves nothing; otherwise named ".cp2utf16-XXXXXXXXXX", mode 0600,
// noted in the journal first so that a later run removes it) that gets the target's mode,
// owner, group and extended attributes, is synced and only then takes the target's name.
// Where a rename would change what the file is (more than one hard link, an owner, group or
// attribute that cannot be given to a new file) the file is rewritten in place under a backup
// "<name>.cp2utf16-backup" beside it (another free name where a file has that one): a record of
// the rewrite goes to the journal (journal.h) first, then the former bytes to the backup, both
// synced; the target is rewritten and synced, then the backup and the record are removed; a
// failure puts the former bytes back. In place, `produce` is called twice (to record the new
// content, then to write it) and must give the same bytes both times. A rewrite of the file
// that an earlier run left interrupted is recovered first (RecoverInterruptedRewrite).
// Throws EFCreateError "Cannot create file ..." with the system's reason when the target cannot
// be written, is not a regular file ("Not a regular file", never opened for writing), is
// reached through a refused or dangling link, holds U+0000, no file (nor backup, nor record)
// can be made for it, or its interrupted rewrite cannot be recovered: nothing changed. Throws
// EWriteError "Stream write error" when writing fails: the target is as it was. Exceptions
// thrown by `produce` propagate after the temporary file is removed or the target restored.
// With `source` in place, the target must still be the source as it was read: its stamp when
// found and again just before the new file takes its name; rewritten in place, the backup must
// hold the bytes read (their digest, where given) and the target's stamp must be unchanged just
// before its first byte changes. Otherwise EFileChangedError (ThrowFileChanged): the target
// stays as it is and a backup made for it goes with its record. Beside its source, a target
// that is the source is refused with EFCreateError kLeadsToTheSource.
void ReplaceFile(const std::u16string& path, uint64_t size, const ContentProducer& produce,
                 const SourceRead* source = nullptr);

// Removes the file `path` leads to (links followed as ReplaceFile follows them; the link stays)
// only while it is still the file of `expected`; false when no file is there. Throws
// EFileChangedError when another file, or this one changed, is there (nothing removed), and
// EWriteError "Stream write error" when the removal fails. The folder is synced as
// RunScope says.
bool RemoveIfUnchanged(const std::u16string& path, const FileStamp& expected);

// What ReplaceFile checks of the target before anything changes, for a caller that writes
// nothing: throws the EFCreateError ReplaceFile would (a refused or dangling link, not a
// regular file, no right to write it, ...). A name no file has yet passes where its folder is.
void CheckTarget(const std::u16string& path);

// Content for one target written ahead of its turn with no effect a user or another program can
// see: an unnamed file in the target's final folder with the target's metadata; the target is
// never opened for writing and no name is created. Its write-out is not waited for: the commit
// makes it durable, with one sync of the file system for all the files staged before
// it where that serves (sync_batch.h). Several threads may stage at once for different targets.
class StagedFile {
 public:
  class Content;

  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept = default;
  StagedFile& operator=(StagedFile&& other) noexcept = default;
  ~StagedFile() = default;  // an uncommitted file vanishes with its descriptor

  // Returns an empty object when staging is not possible, with `error` set to the errno of a
  // failure (ENOSPC, EDQUOT, EFBIG, EMFILE, ENFILE, ENOMEM, EIO, ...) or 0 when it does not
  // apply: the target must be rewritten in place, the file system has no unnamed files, the
  // target path is refused or is not a regular file (ReplaceFile then reports it). The target
  // is checked before `produce` is called; exceptions thrown by `produce` propagate after the
  // unnamed file is dropped. `size` may be kSizeUnknown. With `expectNew` (the caller saw no file
  // under that name), the name is not looked up now: the commit links the content in only where
  // nothing has taken the name, which is the test.
  // Stage is Begin, the producer's pieces given to Write, and End.
  static StagedFile Stage(const std::u16string& path, uint64_t size, const ContentProducer& produce,
                          int& error, bool expectNew = false);
  // The same in steps, for a caller that makes the content itself: Begin checks the target and
  // makes the unnamed file (empty, with `error` set as above, when staging is not possible).
  // `found`: the target's status as the caller just found it by its name in its held folder
  // (the source, in place, opened straight), which spares the look at it.
  static Content Begin(const std::u16string& path, int& error, bool expectNew = false,
                       const FileStatus* found = nullptr);
  explicit operator bool() const noexcept { return static_cast<bool>(content_); }
  // Whether it replaces an existing file.
  bool ReplacesFile() const noexcept { return targetExisted_; }
  // The target it replaces (links followed), as it was staged; {} for a new one.
  FileId TargetId() const noexcept {
    return targetExisted_ ? FileId{target_.device, target_.inode, target_.bornNs} : FileId{};
  }
  // The target as it was when staged (links followed); {} for a new one.
  FileStamp TargetStamp() const noexcept { return targetExisted_ ? StampOf(target_) : FileStamp{}; }

  // In the file's turn: makes the content durable, then, if the target is still what it was
  // when staged (same final folder; the same inode, mode, owner, group, link count and change
  // time, or still missing), looked at last, just before the name changes, gives the content the
  // target's name (the folder is synced as RunScope says) and returns true. Returns
  // false and changes no name when it is not. Throws
  // EWriteError when the content cannot be made durable or linking or renaming fails (nothing
  // changed). The object is empty afterwards either way.
  bool Commit();
  // After a commit that replaced a file: the file it put there, as its content was finished
  // (its change time moves on as it takes the name); nullopt where that is not known.
  const std::optional<FileStamp>& WrittenFile() const noexcept { return written_; }

 private:
  friend class Content;
  std::u16string path_;
  UniqueFd content_;
  PendingContent pending_;
  bool targetExisted_ = false;
  uint64_t noted_ = 0;  // the journal line naming the new copy's transient name
  FileStatus target_, folder_;
  // Where files have no unnamed form (Windows): the target's final path and the temporary's.
  std::u16string finalPath_, temporary_;
  FileStamp finished_;       // the new copy, once finished
  FolderHandle heldFolder_;  // the held folder the target was found in by its own name
  std::string name_;         // its name there
  std::optional<FileStamp> written_;
};

// A staged file's content on its way in, piece by piece; what is not ended vanishes with it.
class StagedFile::Content {
 public:
  Content();
  Content(Content&& other) noexcept;
  Content& operator=(Content&& other) noexcept;
  ~Content();

  explicit operator bool() const noexcept { return static_cast<bool>(state_); }
  // The next piece; a failure is kept for End.
  void Write(std::string_view piece);
  // All of it is written: gives it the target's metadata and starts its way to the disk. The
  // staged file, or an empty one with `error` set to the errno of a failure (0: it does not
  // apply). Empty afterwards.
  StagedFile End(int& error);

  struct State;  // each system's own
  explicit Content(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// What recovering a file found.
struct Recovery {
  enum class Kind {
    kNone,      // no interrupted rewrite of the file is recorded
    kRestored,  // the file was torn or new: its former bytes are back, the backup removed
    kCleared,   // the file still held its former bytes: the backup removed
  } kind = Kind::kNone;
  std::u16string backup;  // the backup's path
};

// If the journal records an interrupted in-place rewrite of the file `path` leads to (found by
// file system and inode, whatever device number the file system has now, so a hard link of it
// counts), restores the file's former bytes from the recorded backup when the file holds what
// the interrupted rewrite could have left (each sector new or former), synced, and removes the
// backup and the record. Reads the journal as
// LoadJournal last left it; costs nothing when that holds no interrupted rewrite.
// Throws EFCreateError "Cannot create file ..." naming the backup when the file or the backup
// has changed since (a user saved the file), or the backup is gone while the file is torn:
// nothing changes and both files stay. Throws EWriteError when the restore fails (the backup
// and the record stay).
Recovery RecoverInterruptedRewrite(const std::u16string& path);

// What the journal says of the file `path` leads to, without acting on it.
struct RecordedState {
  std::u16string backupOf;     // it is (or was, until this process removed it) the recorded
                               // backup of this target's interrupted rewrite
  std::u16string interrupted;  // its own rewrite was interrupted: the path of its backup
};
RecordedState LookUpRecord(const std::u16string& path);

// The suffix of a backup's name.
inline constexpr char kBackupSuffix[] = ".cp2utf16-backup";

// The suffix of the name a new copy has for a moment before it is renamed over its target.
inline constexpr char kNewCopySuffix[] = ".cp2utf16-new";

}  // namespace cp2::platform
