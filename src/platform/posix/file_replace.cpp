// Replacing a file's content so that no byte of its former content is lost: the target and the
// entry points; writing, new files, metadata and rewrites in place are units of their own.
#include "platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/folder_sync.h"
#include "platform/journal.h"
#include "platform/journal_store.h"
#include "platform/path_resolve.h"
#include "platform/path_text.h"
#include "platform/posix/file_code.h"
#include "platform/posix/file_metadata.h"
#include "platform/posix/file_write.h"
#include "platform/posix/new_file.h"
#include "platform/posix/rewrite_in_place.h"

namespace cp2::platform {

using posix::Attributes;
using posix::ContentWriter;
using posix::Errno;
using posix::FinishMetadata;
using posix::IdOf;
using posix::kNotRegular;
using posix::ModeFor;
using posix::NewFile;
using posix::RaiseCreate;
using posix::RaiseNoNewFile;
using posix::Recover;
using posix::RewriteInPlace;
using posix::TakeOverAttributes;
using posix::TakeOverIdentity;
using posix::TakeOverOwner;
using posix::ThrowWriteError;
using posix::WriteProduced;
using posix::Written;

namespace {

// The kernel's protected-regular rule: in a sticky folder that everyone may write, a file is
// opened for writing only by its owner or the folder's.
bool OthersFileInSharedFolder(const FileStatus& folder, const FileStatus& file) {
  const bool sticky = (folder.mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  return sticky && file.uid != EffectiveUser() && file.uid != folder.uid;
}

// Finds the file `path` leads to and checks, without opening it, that it may be written as a
// regular file; `folder` gets the status of its folder when it exists. Returns 0, an errno, or
// kNotRegular.
// `look`: one look at the name where its folder is held (ResolvedPath::lookedAt), for a caller
// that needs no descriptor of the target.
int FindTarget(const std::u16string& path, ResolvedPath& t, FileStatus* folder = nullptr,
               bool look = false, const FileStatus* found = nullptr) {
  const std::string native = NativeFromPath(path);
  if (!(look && LookInHeldFolder(native, t, found))) {
    if (int error = ResolvePath(native, t)) return error;
  }
  if (!t.Exists()) return t.finalLinkFollowed ? ENOENT : 0;
  if (S_ISDIR(t.status.mode)) return EISDIR;
  if (!S_ISREG(t.status.mode)) return kNotRegular;
  // The rights opening for writing would need, checked as the kernel checks them.
  if (Sys().faccessat(t.folder.get(), t.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    return Errno();
  if (t.status.attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) return EPERM;
  // Another user's file is judged by the folder as it is now; the user's own needs only the
  // folder's identity, which a held folder keeps.
  FileStatus folderStatus;
  const bool ours = t.status.uid == EffectiveUser();
  if (ours && t.folder.Status()) {
    folderStatus = *t.folder.Status();
  } else if (Sys().fstat(t.folder.get(), &folderStatus) != 0) {
    return Errno();
  }
  if (!ours && OthersFileInSharedFolder(folderStatus, t.status)) return EACCES;
  if (folder) *folder = folderStatus;
  return 0;
}

// The status of the folder `t` ends in (its identity and device are what callers use).
int FolderStatusOf(const ResolvedPath& t, FileStatus& out) {
  if (t.folder.Status()) {
    out = *t.folder.Status();
    return 0;
  }
  return Sys().fstat(t.folder.get(), &out) == 0 ? 0 : Errno();
}

// Recovers an interrupted rewrite of the target before it is replaced: the new content was made
// from the recovered file when the caller recovered first; here, a target is at least never
// replaced while its recorded former bytes wait beside it.
void RecoverBeforeReplacing(const std::u16string& path, ResolvedPath& t, FileStatus& folder) {
  if (!t.Exists() || !AnyInterruptedRewrite()) return;
  const std::optional<InterruptedRewrite> ir =
      FindInterruptedRewrite(IdOf(t.status), posix::ProbeOf(t));
  if (!ir) return;
  Recover(path, t, *ir);
  if (int error = FindTarget(path, t, &folder)) RaiseCreate(path, error);
}

// Content converted from a source goes over that source only as it was read, and never over
// it from beside it.
void CheckSource(const std::u16string& path, const ResolvedPath& t, const SourceRead& source) {
  if (!source.isTarget) {
    if (t.Exists() && t.status.device == source.stamp.device &&
        t.status.inode == source.stamp.inode)
      ThrowCreateError(path, kLeadsToTheSource);
    return;
  }
  if (!t.Exists() || StampOf(t.status) != source.stamp) ThrowFileChanged(path);
}

// The last look before a new file takes the name of `t`: still the file as it was read.
bool StillAsRead(const ResolvedPath& t, const FileStamp& stamp) {
  FileStatus now;
  return Sys().fstatat(t.folder.get(), t.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         StampOf(now) == stamp;
}

}  // namespace

void posix::RaiseNoNewFile(const std::u16string& path, int folderFd, int error) {
  if (error != EACCES && error != EPERM && error != EROFS) RaiseCreate(path, error);
  std::u16string folder = PathFromNative(FolderText(folderFd));
  if (folder.empty()) {
    folder = FullPath(path);
    const size_t slash = folder.rfind(u'/');
    folder.resize(slash == 0 || slash == std::u16string::npos ? 1 : slash);
  }
  // The window's text stays the system's reason; the command line says where the right lacks.
  const std::u16string reason = SystemErrorText(error);
  const auto failure =
      FileFailure<EFCreateError>(u"Cannot create", u"file", FullPath(path), reason);
  throw EFCreateError(
      failure.Message(), failure.Subject(),
      u"cannot create: its folder \"" + folder + u"\" takes no new file: " + reason);
}

void CheckTarget(const std::u16string& path) {
  ResolvedPath t;
  if (int error = FindTarget(path, t, nullptr, true)) RaiseCreate(path, error);
  // Whichever way the run takes, it makes a file beside the target: the new copy, or the
  // backup of a rewrite in place.
  if (Sys().faccessat(t.folder.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
    RaiseNoNewFile(path, t.folder.get(), Errno());
  // A file of several links is rewritten in place, under a record in the journal.
  if (t.Exists() && t.status.links > 1) {
    std::string where;
    if (int error = journal::CheckFolder(where))
      ThrowCreateError(path, HeldRecord::Problem(where, error));
  }
}

bool RemoveIfUnchanged(const std::u16string& path, const FileStamp& expected) {
  ResolvedPath t;
  if (int error = ResolvePath(NativeFromPath(path), t)) {
    if (error == ENOENT) return false;
    RaiseCreate(path, error);
  }
  if (!t.Exists()) return false;
  if (!StillAsRead(t, expected)) ThrowFileChanged(path);
  if (Sys().unlinkat(t.folder.get(), t.name.c_str(), 0) != 0) ThrowWriteError();
  NoteFolderChanged(t.folder.get());
  return true;
}

void ReplaceFile(const std::u16string& path, uint64_t size, const ContentProducer& produce,
                 const SourceRead* source) {
  ResolvedPath t;
  FileStatus folder;
  if (int error = FindTarget(path, t, &folder)) RaiseCreate(path, error);
  RecoverBeforeReplacing(path, t, folder);
  if (source) CheckSource(path, t, *source);
  const SourceRead* over = source && source->isTarget ? source : nullptr;
  const bool exists = t.Exists();
  bool inPlace = exists && t.status.links > 1;
  NewFile temp;
  Attributes attributes;
  if (!inPlace) {
    if (int error = temp.Create(t.folder.get(), true, !exists)) {
      if (!exists) RaiseNoNewFile(path, t.folder.get(), error);
      inPlace = true;  // the folder takes no new file; the backup then tells whether it can
    } else if (exists && !TakeOverIdentity(temp.fd(), t, attributes)) {
      inPlace = true;
    }
  }
  if (inPlace) {
    temp.Drop();
    RewriteInPlace(path, t, size, produce, over);
    return;
  }
  const Written w = WriteProduced(temp.fd(), size, produce, false);
  if (!w.ok || !(temp.ModeGiven() || FinishMetadata(temp.fd(), ModeFor(t), attributes)) ||
      Sys().fsync(temp.fd()) != 0)
    ThrowWriteError();
  // The new copy's name is noted and durable first, so that only its link and rename come
  // between the last look at the target and the replace.
  const uint64_t noted = over ? temp.NoteNewCopy(t.name) : 0;
  MakeNamesDurable(noted);
  if (over && !StillAsRead(t, over->stamp)) ThrowFileChanged(path);
  if (temp.LinkAs(t.name, exists, noted) != 0) ThrowWriteError();
  NoteFolderChanged(t.folder.get());
}

struct StagedFile::Content::State {
  std::u16string path;
  ResolvedPath t;
  FileStatus folder;
  bool exists = false;
  bool watched = false;
  NewFile temp;
  Attributes attributes;
  std::optional<ContentWriter> writer;
};

StagedFile::Content::Content() = default;
StagedFile::Content::Content(std::unique_ptr<State> state) : state_(std::move(state)) {}
StagedFile::Content::Content(Content&& other) noexcept = default;
StagedFile::Content& StagedFile::Content::operator=(Content&& other) noexcept = default;
StagedFile::Content::~Content() = default;

StagedFile::Content StagedFile::Begin(const std::u16string& path, int& error, bool expectNew,
                                      const FileStatus* found) {
  error = 0;
  auto c = std::make_unique<Content::State>();
  ResolvedPath& t = c->t;
  if (expectNew) {
    // Looked up by the commit's link, which takes only a free name.
    if (ResolveFolder(NativeFromPath(path), t) != 0 || !t.folder || t.Exists() ||
        t.finalLinkFollowed)
      return {};
  } else if (FindTarget(path, t, &c->folder, true, found) != 0) {
    return {};
  }
  c->exists = t.Exists();
  if (c->exists && t.status.links > 1) return {};
  // An interrupted rewrite is recovered in the file's turn.
  if (c->exists && AnyInterruptedRewrite() && IsRecordedFile(IdOf(t.status))) return {};
  if (!c->exists && (error = FolderStatusOf(t, c->folder)) != 0) return {};
  c->watched = WatchWriteBackErrors(t.folder.get(), c->folder.device);
  c->temp.Within(t.folder);
  // Made with the target's own mode where that is the mode it gets: no change of mode later.
  if (int e = c->temp.Create(t.folder.get(), false, !c->exists, posix::ExactModeFor(t))) {
    // A folder that takes no new file, or a file system without unnamed files.
    const bool applies = e != EOPNOTSUPP && e != EACCES && e != EPERM && e != EROFS;
    error = applies ? e : 0;
    return {};
  }
  // The owner is given once the content is written, with the one look at the finished copy.
  if (c->exists && !TakeOverAttributes(c->temp.fd(), t, c->attributes)) return {};
  c->writer.emplace(c->temp.fd(), kSizeUnknown, false);
  c->path = path;
  return Content(std::move(c));
}

void StagedFile::Content::Write(std::string_view piece) {
  state_->writer->Add(piece);
}

StagedFile StagedFile::Content::End(int& error) {
  error = 0;
  const std::unique_ptr<State> c = std::move(state_);
  if (!c) return {};
  const Written w = c->writer->Finish();
  if (!w.ok) {
    error = w.error;
    return {};
  }
  const ResolvedPath& t = c->t;
  FileStatus finished;
  if (c->exists && (Sys().fstat(c->temp.fd(), &finished) != 0 ||
                    !TakeOverOwner(c->temp.fd(), finished, t.status)))
    return {};
  // Attributes given (an access list among them) may need the mode given again after them.
  if (!(c->temp.ModeGiven() && c->attributes.empty()) &&
      !FinishMetadata(c->temp.fd(), ModeFor(t), c->attributes))
    return {};
  // Neither a change of owner nor of mode moves the modification time the line records.
  const uint64_t noted = c->exists ? c->temp.NoteNewCopy(t.name, &finished) : 0;
  StagedFile staged;
  if (int e =
          staged.pending_.Start(c->temp.fd(), c->folder.device, t.folder.FsType(), c->watched)) {
    error = e;
    return {};
  }
  staged.path_ = c->path;
  staged.content_ = c->temp.TakeFd();
  staged.targetExisted_ = c->exists;
  staged.noted_ = noted;
  staged.target_ = t.status;
  staged.folder_ = c->folder;
  if (c->exists) staged.finished_ = StampOf(finished);
  // A target found by its name in a held folder is looked at there again, by that name.
  if (t.folder.Status() && !t.finalLinkFollowed) {
    staged.heldFolder_ = t.folder;
    staged.name_ = t.name;
  }
  return staged;
}

bool StagedFile::Commit() {
  written_.reset();
  UniqueFd content = std::move(content_);
  PendingContent pending = std::move(pending_);
  if (!content) return false;
  // Durable first, the new copy's noted name too: the target is looked at last, just before its
  // name changes, not before a wait for the disk.
  if (pending.MakeDurable(content.get()) != 0) ThrowWriteError();
  MakeNamesDurable(noted_);
  ResolvedPath t;
  FileStatus folder;
  if (heldFolder_) {
    // The folder is the one staged in, held: only the name is looked at, as it was found.
    t.folder = std::move(heldFolder_);
    t.name = std::move(name_);
    folder = folder_;
    if (targetExisted_) {
      FileStatus now;
      if (Sys().fstatat(t.folder.get(), t.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
          StampOf(now) != StampOf(target_))
        return false;
    }
  } else {
    // A new target is not looked up: linking takes only a free name, so a file that has taken
    // it since makes the link fail, and the file is done again in its turn.
    if ((targetExisted_ ? FindTarget(path_, t, &folder)
                        : ResolveFolder(NativeFromPath(path_), t)) != 0 ||
        t.Exists() != targetExisted_)
      return false;
    if (!targetExisted_ && FolderStatusOf(t, folder) != 0) return false;
    if (folder.device != folder_.device || folder.inode != folder_.inode) return false;
    if (targetExisted_ && StampOf(t.status) != StampOf(target_)) return false;
  }
  NewFile file = NewFile::Adopt(t.folder.get(), std::move(content));
  if (const int e = file.LinkAs(t.name, targetExisted_, noted_)) {
    if (e == EEXIST && !targetExisted_) return false;
    ThrowWriteError();
  }
  if (targetExisted_) written_ = finished_;
  NoteFolderChanged(t.folder.get(), folder);
  return true;
}

}  // namespace cp2::platform
