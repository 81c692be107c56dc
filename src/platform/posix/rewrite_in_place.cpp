// Rewriting a target in place under a recorded backup, and recovering a rewrite that was cut
// short.
#include "platform/posix/rewrite_in_place.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "platform/errors.h"
#include "platform/folder_sync.h"
#include "platform/path_text.h"
#include "platform/posix/file_code.h"
#include "platform/posix/file_write.h"
#include "platform/posix/new_file.h"

namespace cp2::platform::posix {
namespace {

// FS_IOC_GETFSUUID (Linux 6.5), spelt out for older headers.
struct FsUuid {
  uint8_t length;
  uint8_t uuid[16];
};
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, FsUuid);

}  // namespace

VolumeId VolumeOf(int fd, const FileStatus& st) {
  VolumeId v;
  v.device = st.device;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0) {
    uint32_t words[2];
    static_assert(sizeof fs.f_fsid == sizeof words);
    std::memcpy(words, &fs.f_fsid, sizeof words);
    v.type = static_cast<uint64_t>(fs.f_type);
    v.fsid = words[0] | (uint64_t{words[1]} << 32);
    // The kernel's own encoding of a device number, as XFS and others make their id of it.
    const uint64_t high = major(st.device), low = minor(st.device);
    v.fsidFollowsDevice = v.fsid == ((low & 0xff) | (high << 8) | ((low & ~uint64_t{0xff}) << 12));
  }
  // The UUID needs a descriptor that is no mere path; a folder can be opened for it.
  UniqueFd opened(Sys().openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  FsUuid uuid{};
  if (opened && ::ioctl(opened.get(), kGetFsUuid, &uuid) == 0 && uuid.length == 16) {
    v.hasUuid = true;
    std::memcpy(v.uuid.data(), uuid.uuid, 16);
  }
  return v;
}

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

// Removes the backup `name` in `folder` (of status `folderStatus`) if it is still the file
// `backup`, once the rewrite it served is durable: its removal is made durable with the run's
// other changes of names, and its record goes only after that (RemoveOnceFoldersSynced).
void DropBackup(int folder, const FileStatus& folderStatus, const std::string& name,
                FileId backup) {
  FileStatus st;
  if (Sys().fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || IdOf(st) != backup)
    return;
  if (Sys().unlinkat(folder, name.c_str(), 0) != 0) ThrowWriteError();
  NoteFolderChanged(folder, folderStatus);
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

VolumeProbe ProbeOf(const ResolvedPath& t) {
  return [&t]() -> std::optional<VolumeId> {
    FileStatus st;
    if (!t.folder || Sys().fstat(t.folder.get(), &st) != 0 || st.device != t.status.device)
      return std::nullopt;
    return VolumeOf(t.folder.get(), st);
  };
}

namespace {

// Where the file system keeps no creation time, a file that merely took a recorded target's
// inode is told by its size: one an interrupted rewrite could leave. Recovery reads it.
bool MayBeTarget(const ResolvedPath& t, const RewriteRecord& r) {
  if (r.target.born != 0 && t.status.bornNs != 0) return true;
  const uint64_t size = t.status.size, low = std::min(r.formerSize, r.newSize),
                 high = std::max(r.formerSize, r.newSize);
  return size == r.formerSize || size == r.newSize ||
         (size % kSectorBytes == 0 && size > low && size < high);
}

// Recovery's file operations on the target `t`.
class PosixRecoveryFiles final : public RecoveryFiles {
 public:
  PosixRecoveryFiles(const std::u16string& path, const ResolvedPath& t) : path_(path), t_(t) {}

  bool FindFolder(const RewriteRecord& r) override {
    folder_ = t_.folder.get();
    if (FileStatus st; Sys().fstat(folder_, &st) == 0 && IdOf(st) == r.folder) return true;
    other_.reset(Sys().open(r.folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    FileStatus st;
    if (!other_ || Sys().fstat(other_.get(), &st) != 0 || IdOf(st) != r.folder) return false;
    folder_ = other_.get();
    return true;
  }
  bool OpenBackup(const std::string& name, RecoveryFacts& facts) override {
    backup_.reset(Sys().openat(folder_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    FileStatus st;
    if (!backup_ || Sys().fstat(backup_.get(), &st) != 0) return false;
    facts = {IdOf(st), st.size, st.links};
    return true;
  }
  RecoveryFacts OpenTarget() override {
    target_.reset(ReopenResolved(t_, O_RDWR));
    if (!target_) RaiseCreate(path_, Errno());
    if (Sys().fstat(target_.get(), &targetStatus_) != 0) ThrowWriteError();
    return {IdOf(targetStatus_), targetStatus_.size, targetStatus_.links};
  }
  ReadAt Backup() override { return ReaderOf(backup_.get()); }
  ReadAt Target() override { return ReaderOf(target_.get()); }
  bool TargetHasRecordedName(const RewriteRecord& r) override {
    FileStatus st;
    return r.name.find('/') == std::string::npos &&
           Sys().fstatat(folder_, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.inode == targetStatus_.inode && st.device == targetStatus_.device;
  }
  bool PutFormerBack(uint64_t size, uint64_t targetSize) override {
    return CopyBytes(backup_.get(), target_.get(), size, targetSize) &&
           Sys().ftruncate(target_.get(), static_cast<off_t>(size)) == 0 &&
           Sys().fsync(target_.get()) == 0;
  }
  void RemoveBackup(const RewriteRecord& r) override {
    posix::RemoveBackup(folder_, r.backupName, r.backup);
  }
  std::u16string PathIn(const std::string& folder, const std::string& name) override {
    return posix::PathIn(folder, name);
  }

 private:
  const std::u16string& path_;
  const ResolvedPath& t_;
  UniqueFd other_, backup_, target_;
  int folder_ = -1;
  FileStatus targetStatus_;
};

}  // namespace

Recovery Recover(const std::u16string& path, const ResolvedPath& t, const InterruptedRewrite& ir) {
  PosixRecoveryFiles files(path, t);
  return RecoverRewrite(path, ir, files);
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
  record.folderPath = t.folder.Text();
  if (record.folderPath.empty()) {
    // Without /proc the kernel cannot name the folder: the path's own folder, made absolute,
    // serves for messages; a hard link elsewhere then finds the backup by the target's folder.
    const std::string full = NativeFromPath(FullPath(path));
    const size_t slash = full.rfind('/');
    record.folderPath = slash == 0 || slash == std::string::npos ? "/" : full.substr(0, slash);
  }
  record.name = t.name;
  record.formerSize = st.size;
  record.volume = t.folder.Volume([&] { return VolumeOf(t.folder.get(), folderStatus); });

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
    ThrowCreateError(path, HeldRecord::Problem(where, error));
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
    DropBackup(t.folder.get(), folderStatus, record.backupName, record.backup);
    held.RemoveOnceFoldersSynced();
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
using posix::ProbeOf;
using posix::Recover;

namespace {

// Most files are named by no record: one look at the path, links followed as the kernel follows
// them, tells so by the identity it gives; only a file of a recorded inode, or a path that
// cannot be looked at so, is resolved as a save resolves it.
bool MayBeRecorded(const std::u16string& path) {
  const std::string native = NativeFromPath(path);
  FileStatus st;
  if (native.find('\0') != std::string::npos ||
      Sys().fstatat(AT_FDCWD, native.c_str(), &st, 0) != 0)
    return errno != ENOENT;
  return IsRecordedFile(IdOf(st));
}

}  // namespace

Recovery RecoverInterruptedRewrite(const std::u16string& path) {
  if (!AnyInterruptedRewrite() || !MayBeRecorded(path)) return {};
  ResolvedPath t;
  if (ResolvePath(NativeFromPath(path), t) != 0 || !t.Exists() || !S_ISREG(t.status.mode))
    return {};
  const std::optional<InterruptedRewrite> ir = FindInterruptedRewrite(IdOf(t.status), ProbeOf(t));
  return ir ? Recover(path, t, *ir) : Recovery{};
}

namespace {

// Where the file system keeps no creation time, a file that took a removed backup's inode
// is told from the backup by what the backup must hold.
bool StillTheBackup(const ResolvedPath& t, InterruptedRewrite ir) {
  if (ir.record.backup.born != 0 && t.status.bornNs != 0) return true;
  if (t.status.size != ir.record.formerSize || t.status.links != 1 || !ReadWholeRecord(ir))
    return false;
  UniqueFd fd(ReopenResolved(t, O_RDONLY));
  return fd &&
         MatchesHashes(posix::ReaderOf(fd.get()), ir.record.formerSize, ir.record.formerHashes);
}

}  // namespace

RecordedState LookUpRecord(const std::u16string& path) {
  RecordedState state;
  ResolvedPath t;
  if (!AnyInterruptedRewrite() || (!MayBeRecorded(path) && !AnyRemovedBackup()) ||
      ResolvePath(NativeFromPath(path), t) != 0)
    return state;
  if (t.Exists()) {
    if (auto ir = FindInterruptedRewrite(IdOf(t.status), ProbeOf(t));
        ir && posix::MayBeTarget(t, ir->record))
      state.interrupted = BackupPath(ir->record);
    if (auto ir = FindRecordedBackup(IdOf(t.status), ProbeOf(t)); ir && StillTheBackup(t, *ir))
      state.backupOf = PathIn(ir->record.folderPath, ir->record.name);
  } else if (FileStatus folder; t.folder && Sys().fstat(t.folder.get(), &folder) == 0) {
    if (auto ir = FindRemovedBackup(IdOf(folder), t.name))
      state.backupOf = PathIn(ir->record.folderPath, ir->record.name);
  }
  return state;
}

}  // namespace cp2::platform
