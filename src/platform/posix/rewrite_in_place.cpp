// Rewriting a target in place under a recorded backup, and recovering a rewrite that was cut
// short.
#include "platform/posix/rewrite_in_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "platform/errors.h"
#include "platform/path_text.h"
#include "platform/posix/file_code.h"
#include "platform/posix/file_write.h"
#include "platform/posix/new_file.h"

namespace cp2::platform::posix {
namespace {

void SyncFolderNow(int folder) {
  UniqueFd fd(Sys().openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd || Sys().fsync(fd.get()) != 0) ThrowWriteError();
}

ReadAt ReaderOf(int fd) {
  return [fd](char* buffer, uint64_t count, uint64_t offset) -> int64_t {
    uint64_t done = 0;
    while (done < count) {
      const ssize_t n = Sys().pread(fd, buffer + done, static_cast<size_t>(count - done),
                                    static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
  };
}

std::u16string PathIn(const std::string& folder, const std::string& name) {
  return PathFromNative((folder == "/" ? "" : folder) + "/" + name);
}

std::u16string BackupPath(const RewriteRecord& r) {
  return PathIn(r.folderPath, r.backupName);
}

// Removes the backup `name` in `folder` if it is still the file `backup`, and makes that
// durable before its record goes, so that no backup outlives its record.
void RemoveBackup(int folder, const std::string& name, FileId backup) {
  FileStatus st;
  if (Sys().fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || IdOf(st) != backup)
    return;
  if (Sys().unlinkat(folder, name.c_str(), 0) != 0) ThrowWriteError();
  SyncFolderNow(folder);
}

// The first of "<name>.cp2utf16-backup", "<name>.cp2utf16-backup-2", ... that no file has.
std::string FreeBackupName(int folder, const std::string& name) {
  for (int n = 1; n < 1000; ++n) {
    std::string candidate = name + kBackupSuffix + (n == 1 ? "" : "-" + std::to_string(n));
    if (candidate.size() > NAME_MAX) break;
    FileStatus st;
    if (Sys().fstatat(folder, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      return candidate;
  }
  return {};
}

}  // namespace

Recovery Recover(const std::u16string& path, const ResolvedPath& t, const InterruptedRewrite& ir) {
  const RewriteRecord& r = ir.record;
  // The backup lies in the target's folder, which a hard link of the target may not share.
  UniqueFd otherFolder;
  int folder = t.folder.get();
  if (FileStatus st; Sys().fstat(folder, &st) != 0 || IdOf(st) != r.folder) {
    otherFolder.reset(Sys().open(r.folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!otherFolder || Sys().fstat(otherFolder.get(), &st) != 0 || IdOf(st) != r.folder)
      RefuseRecovery(path, BackupPath(r), RecoveryDoubt::kFolderNotFound);
    folder = otherFolder.get();
  }
  UniqueFd from(Sys().openat(folder, r.backupName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  FileStatus st;
  if (!from || Sys().fstat(from.get(), &st) != 0 || IdOf(st) != r.backup) {
    // Somebody removed the backup: the rewrite is theirs to judge now.
    EndInterruptedRewrite(ir.file, false);
    return {};
  }
  if (st.links != 1 || st.size != r.formerSize ||
      !MatchesHashes(ReaderOf(from.get()), r.formerSize, r.formerHashes))
    RefuseRecovery(path, BackupPath(r), RecoveryDoubt::kBackupChanged);
  UniqueFd to(ReopenResolved(t, O_RDWR));
  if (!to) RaiseCreate(path, Errno());
  RewriteState state;
  if (Classify(r, t.status.size, ReaderOf(to.get()), ReaderOf(from.get()), state) != 0)
    ThrowWriteError();
  if (state == RewriteState::kChanged)
    RefuseRecovery(path, BackupPath(r), RecoveryDoubt::kFileChanged);
  Recovery done;
  done.backup = BackupPath(r);
  done.kind = Recovery::Kind::kCleared;
  if (state != RewriteState::kFormer) {
    if (!CopyBytes(from.get(), to.get(), r.formerSize, t.status.size) ||
        Sys().ftruncate(to.get(), static_cast<off_t>(r.formerSize)) != 0 ||
        Sys().fsync(to.get()) != 0)
      ThrowWriteError();
    done.kind = Recovery::Kind::kRestored;
  }
  RemoveBackup(folder, r.backupName, r.backup);
  EndInterruptedRewrite(ir.file, true);
  return done;
}

void RewriteInPlace(const std::u16string& path, const ResolvedPath& t, uint64_t size,
                    const ContentProducer& produce, const SourceRead* source) {
  UniqueFd fd(ReopenResolved(t, O_RDWR));
  if (!fd) RaiseCreate(path, Errno());
  FileStatus st, folderStatus;
  if (Sys().fstat(fd.get(), &st) != 0 || Sys().fstat(t.folder.get(), &folderStatus) != 0)
    ThrowWriteError();
  if (source && StampOf(st) != source->stamp) ThrowFileChanged(path);
  RewriteRecord record;
  record.target = IdOf(st);
  record.folder = IdOf(folderStatus);
  record.folderPath = FolderText(t.folder.get());
  if (record.folderPath.empty()) {
    // Without /proc the kernel cannot name the folder: the path's own folder, made absolute,
    // serves for messages; a hard link elsewhere then finds the backup by the target's folder.
    const std::string full = NativeFromPath(FullPath(path));
    const size_t slash = full.rfind('/');
    record.folderPath = slash == 0 || slash == std::string::npos ? "/" : full.substr(0, slash);
  }
  record.name = t.name;
  record.formerSize = st.size;

  // What the new content will be, before anything is written.
  SectorHashes planned;
  produce([&](std::string_view piece) { planned.Add(piece); });
  record.newSize = planned.Size();
  record.newHashes = planned.Finish();
  if (size != kSizeUnknown && record.newSize != size) ThrowWriteError();

  // A whole, synced copy, recorded in the journal before it takes its name, and named before
  // the first byte of the target changes.
  NewFile backup;
  if (int error = backup.Create(t.folder.get(), true)) RaiseNoNewFile(path, t.folder.get(), error);
  if (!CopyBytes(fd.get(), backup.fd(), record.formerSize) || Sys().fsync(backup.fd()) != 0)
    ThrowWriteError();
  FileStatus backupStatus;
  if (Sys().fstat(backup.fd(), &backupStatus) != 0) ThrowWriteError();
  // The hashes of the copy as it lies on the disk: the very bytes a restore would put back.
  if (backupStatus.size != record.formerSize ||
      !HashesOf(ReaderOf(backup.fd()), record.formerSize, record.formerHashes))
    ThrowWriteError();
  // The backup must hold the very bytes the new content was converted from.
  if (source && source->digest && DigestOfHashes(record.formerHashes) != *source->digest)
    ThrowFileChanged(path);
  record.backup = IdOf(backupStatus);
  record.backupName = FreeBackupName(t.folder.get(), t.name);
  if (record.backupName.empty()) RaiseCreate(path, ENAMETOOLONG);
  HeldRecord held;
  std::string where;
  if (int error = HeldRecord::Write(record, held, where)) {
    ThrowCreateError(path, u"No record of the rewrite can be kept in \"" + PathFromNative(where) +
                               u"\": " + SystemErrorText(error));
  }
  if (int error = backup.LinkAs(record.backupName, false)) {
    held.Remove();
    if (error == EEXIST) {
      ThrowCreateError(path, u"The file \"" + BackupPath(record) + u"\" is in the way");
    }
    RaiseCreate(path, error);
  }
  auto removeBackup = [&] {
    RemoveBackup(t.folder.get(), record.backupName, record.backup);
    held.Remove();
  };
  try {
    SyncFolderNow(t.folder.get());
  } catch (...) {
    Sys().unlinkat(t.folder.get(), record.backupName.c_str(), 0);
    held.Remove();
    throw;
  }
  // Without its former bytes back the backup and its record stay, for the next run.
  auto putBack = [&] {
    FileStatus now;
    if (Sys().fstat(fd.get(), &now) == 0 &&
        CopyBytes(backup.fd(), fd.get(), record.formerSize, now.size) &&
        Sys().ftruncate(fd.get(), static_cast<off_t>(record.formerSize)) == 0 &&
        Sys().fsync(fd.get()) == 0) {
      try {
        removeBackup();
      } catch (const EWriteError&) {
        // The target is whole again; the record left restores the same bytes or clears it.
      }
    }
  };

  // The last look before the first byte changes: a file saved since it was read is left as
  // its user saved it, and the backup of the bytes read goes with its record, as nothing
  // of the file was changed.
  if (source) {
    FileStatus now;
    const bool looked = Sys().fstat(fd.get(), &now) == 0;
    if (!looked || StampOf(now) != StampOf(st)) {
      removeBackup();
      if (!looked) ThrowWriteError();
      ThrowFileChanged(path);
    }
  }

  // Reserving first finds a full disk before any byte changes. A reservation that fails may
  // still have grown the file (ext4, or the C library writing zeros where the file system
  // cannot reserve), so the former size is put back.
  if (record.newSize > record.formerSize) {
    int error = Sys().fallocate(fd.get(), 0, static_cast<off_t>(record.newSize));
    if (error != 0 && error != EOPNOTSUPP && error != EINVAL) {
      Sys().ftruncate(fd.get(), static_cast<off_t>(record.formerSize));
      removeBackup();
      ThrowWriteError();
    }
  }
  Written w;
  SectorHashes written;
  try {
    w = WriteProduced(fd.get(), record.newSize, produce, true, &written);
  } catch (...) {
    putBack();  // the producer failed part way: its exception goes on, the file goes back
    throw;
  }
  const bool ours = w.ok && written.Finish() == record.newHashes;
  // Somebody who wrote to the file meanwhile made it longer than the rewrite leaves it before
  // the cut: what they wrote stays, beside the backup and its record, for the user to compare.
  if (ours && source) {
    FileStatus now;
    if (Sys().fstat(fd.get(), &now) == 0 && now.size != std::max(record.formerSize, record.newSize))
      ThrowFileChanged(path, BackupPath(record));
  }
  if (ours && Sys().ftruncate(fd.get(), static_cast<off_t>(w.bytes)) == 0 &&
      Sys().fsync(fd.get()) == 0) {
    removeBackup();
    return;
  }
  putBack();
  ThrowWriteError();
}

}  // namespace cp2::platform::posix

namespace cp2::platform {

using posix::BackupPath;
using posix::IdOf;
using posix::PathIn;
using posix::Recover;

Recovery RecoverInterruptedRewrite(const std::u16string& path) {
  if (!AnyInterruptedRewrite()) return {};
  ResolvedPath t;
  if (ResolvePath(NativeFromPath(path), t) != 0 || !t.Exists() || !S_ISREG(t.status.mode))
    return {};
  const std::optional<InterruptedRewrite> ir = FindInterruptedRewrite(IdOf(t.status));
  return ir ? Recover(path, t, *ir) : Recovery{};
}

RecordedState LookUpRecord(const std::u16string& path) {
  RecordedState state;
  ResolvedPath t;
  if (!AnyInterruptedRewrite() || ResolvePath(NativeFromPath(path), t) != 0) return state;
  if (t.Exists()) {
    if (auto ir = FindInterruptedRewrite(IdOf(t.status)))
      state.interrupted = BackupPath(ir->record);
    if (auto ir = FindRecordedBackup(IdOf(t.status)))
      state.backupOf = PathIn(ir->record.folderPath, ir->record.name);
  } else if (FileStatus folder; t.folder && Sys().fstat(t.folder.get(), &folder) == 0) {
    if (auto ir = FindRemovedBackup(IdOf(folder), t.name))
      state.backupOf = PathIn(ir->record.folderPath, ir->record.name);
  }
  return state;
}

}  // namespace cp2::platform
