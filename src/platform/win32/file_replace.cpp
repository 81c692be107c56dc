// Safe replacement of a file's content on Windows: a flushed temporary file in the target's
// folder takes the target's place whole (ReplaceFileW keeps the target's attributes, security
// and streams; MoveFileExW places a new one), or, where a new file would not be the same file
// (more than one hard link), the target is rewritten in place under a recorded, flushed backup.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/file_code.h"
// (first: it keeps windows.h from renaming ReplaceFile)
#include <aclapi.h>

#include "platform/errors.h"
#include "platform/file_replace.h"
#include "platform/journal.h"
#include "platform/path_text.h"
#include "platform/rewrite_record.h"

namespace cp2::platform {

using win32::AsHandle;
using win32::WriteAll;

namespace {

[[noreturn]] void ThrowWriteError() {
  throw EWriteError(kStreamWriteError);
}

std::u16string Text(const std::wstring& wide) {
  return std::u16string(wide.begin(), wide.end());
}

// Records keep paths as native text, as on POSIX.
std::string Native(const std::wstring& wide) {
  return NativeFromPath(Text(wide));
}
std::wstring FromNative(const std::string& native) {
  const std::u16string text = PathFromNative(native);
  return std::wstring(text.begin(), text.end());
}

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  return folder.ends_with(L'\\') ? folder + name : folder + L'\\' + name;
}

size_t NameStart(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? 0 : cut + 1;
}

std::u16string PathIn(const std::string& folder, const std::string& name) {
  return Text(Join(FromNative(folder), FromNative(name)));
}

std::u16string BackupPath(const RewriteRecord& r) {
  return PathIn(r.folderPath, r.backupName);
}

// What this file needs to know of a file; its identity as records give it.
struct Facts {
  FileId id;  // volume serial and file index
  uint64_t size = 0;
  DWORD links = 0, attributes = 0;
};

bool GetFacts(HANDLE handle, Facts& facts) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  // No creation time: programs set it, and NTFS hands a removed file's on to the next file of
  // its name; the index already tells a later file from this one (its high bits count reuses).
  facts.id = {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
              0};
  facts.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  facts.links = info.nNumberOfLinks;
  facts.attributes = info.dwFileAttributes;
  return true;
}

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

bool WriteAt(HANDLE handle, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    const DWORD ask = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD wrote = 0;
    OVERLAPPED at = At(offset);
    if (!WriteFile(handle, bytes.data(), ask, &wrote, &at) || wrote == 0) return false;
    bytes.remove_prefix(wrote);
    offset += wrote;
  }
  return true;
}

ReadAt ReaderOf(HANDLE handle) {
  return [handle](char* buffer, uint64_t count, uint64_t offset) -> int64_t {
    uint64_t done = 0;
    while (done < count) {
      const DWORD ask = static_cast<DWORD>(std::min<uint64_t>(count - done, 1u << 30));
      DWORD got = 0;
      OVERLAPPED at = At(offset + done);
      if (!ReadFile(handle, buffer + done, ask, &got, &at))
        return GetLastError() == ERROR_HANDLE_EOF ? static_cast<int64_t>(done) : -1;
      if (got == 0) break;
      done += got;
    }
    return static_cast<int64_t>(done);
  };
}

bool SetSize(HANDLE handle, uint64_t size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  LARGE_INTEGER start{};
  return SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) && SetEndOfFile(handle) &&
         SetFilePointerEx(handle, start, nullptr, FILE_BEGIN);
}

constexpr uint64_t kChunk = uint64_t{1} << 20;

// Copies the first `size` bytes of `from` over the start of `to`.
bool CopyBytes(HANDLE from, HANDLE to, uint64_t size) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  const ReadAt read = ReaderOf(from);
  for (uint64_t at = 0; at < size;) {
    const uint64_t n = std::min(kChunk, size - at);
    // Shorter than it was: no whole copy.
    if (read(buffer.get(), n, at) != static_cast<int64_t>(n) ||
        !WriteAt(to, {buffer.get(), static_cast<size_t>(n)}, at))
      return false;
    at += n;
  }
  return true;
}

// Marks the file of `handle` (opened with DELETE) for removal when the handle closes: exactly
// that file, whatever its name has become.
bool Dispose(HANDLE handle) {
  FILE_DISPOSITION_INFO info{TRUE};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info);
}

// Renames the file of `handle` (opened with DELETE) to `path`, never over another file.
bool RenameTo(HANDLE handle, const std::wstring& path) {
  const size_t bytes = path.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + bytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::copy(path.begin(), path.end(), info->FileName);
  return SetFileInformationByHandle(handle, FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size()));
}

// Writes what `produce` gives from the start of the file, sized first so that a full disk is
// found before anything is written; false on any failure. Exceptions of `produce` pass.
bool WriteContent(HANDLE handle, uint64_t size, const ContentProducer& produce) {
  if (!SetSize(handle, size)) return false;
  uint64_t written = 0;
  bool ok = true;
  produce([&](std::string_view piece) {
    if (!ok) return;
    if (written + piece.size() > size || !WriteAll(handle, piece)) {
      ok = false;
      return;
    }
    written += piece.size();
  });
  return ok && written == size && FlushFileBuffers(handle);
}

// Pieces are gathered into writes of about this size.
constexpr size_t kGatherBytes = size_t{64} << 10;

// Writes the content of `record` from the start of `handle` as `produce` gives it again. Every
// write but the last starts and ends at a sector boundary, so that a kill or a power cut tears
// the file only between sectors, where recovery can tell former content from new. False on a
// failure or when the content is not what the record holds.
bool WriteInPlace(HANDLE handle, const RewriteRecord& record, const ContentProducer& produce) {
  SectorHashes seen;
  std::string gathered;
  uint64_t produced = 0, written = 0;
  bool ok = true;
  auto put = [&](std::string_view bytes) {
    if (!ok || bytes.empty()) return;
    ok = WriteAt(handle, bytes, written);
    written += bytes.size();
  };
  produce([&](std::string_view piece) {
    if (!ok || piece.empty()) return;
    if (produced + piece.size() > record.newSize) {
      ok = false;
      return;
    }
    produced += piece.size();
    seen.Add(piece);
    gathered.append(piece);
    if (gathered.size() < kGatherBytes) return;
    const size_t whole = gathered.size() - gathered.size() % kSectorBytes;
    put(std::string_view(gathered).substr(0, whole));
    gathered.erase(0, whole);
  });
  put(gathered);
  return ok && produced == record.newSize && seen.Finish() == record.newHashes &&
         SetSize(handle, record.newSize) && FlushFileBuffers(handle);
}

// A folder as a record names it: the path the system reports and the folder's identity.
struct Folder {
  std::wstring path;
  FileId id;
};

UniqueFd OpenForFacts(const std::wstring& path) {
  return win32::Adopt(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

std::optional<Folder> OpenFolder(const std::wstring& path) {
  const UniqueFd fd = OpenForFacts(path);
  Facts facts;
  Folder folder;
  if (!fd || !GetFacts(AsHandle(fd), facts) || !(facts.attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      !win32::FinalPath(AsHandle(fd), folder.path))
    return std::nullopt;
  folder.id = facts.id;
  return folder;
}

// The folder the file `path` is (or would be) in.
std::optional<Folder> FolderOf(const std::wstring& path) {
  const std::u16string full = FullPath(Text(path));
  const std::wstring wide(full.begin(), full.end());
  const size_t start = NameStart(wide);
  if (start == 0) return std::nullopt;
  return OpenFolder(wide.substr(0, start));
}

// The target found as the system finds it: links followed to the final file. `exists` is
// false for a name that is still free.
struct Target {
  std::wstring path;  // the final file's path; the path given for a new file
  bool exists = false;
  Facts facts;
  FileStamp stamp;
};

// Throws EFCreateError as the create would fail.
Target FindTarget(const std::u16string& path) {
  Target t;
  std::wstring wide;
  if (!win32::WidePath(path, wide)) ThrowCreateError(path, ERROR_INVALID_NAME);
  // The same access a plain create-always would ask for, so a read-only file, a file held
  // open by another program or a folder is refused here, before anything changes.
  UniqueFd fd = win32::Adopt(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!fd) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) ThrowCreateError(path, static_cast<int>(error));
    // A new name: its folder must take a new file, which the temporary file finds out.
    t.path = wide;
    return t;
  }
  if (GetFileType(AsHandle(fd)) != FILE_TYPE_DISK) ThrowCreateError(path, kNotRegularFile);
  win32::FileFacts stamped;
  if (!GetFacts(AsHandle(fd), t.facts) || !win32::GetFacts(AsHandle(fd), stamped) ||
      !win32::FinalPath(AsHandle(fd), t.path))
    ThrowCreateError(path, static_cast<int>(GetLastError()));
  t.stamp = win32::StampOf(stamped);
  t.exists = true;
  return t;
}

// Content converted from a source goes over that source only as it was read, and never over
// it from beside it.
void CheckSource(const std::u16string& path, const Target& t, const SourceRead& source) {
  if (!source.isTarget) {
    if (t.exists && t.stamp.device == source.stamp.device && t.stamp.inode == source.stamp.inode)
      ThrowCreateError(path, kLeadsToTheSource);
    return;
  }
  if (!t.exists || t.stamp != source.stamp) ThrowFileChanged(path);
}

// The last look before the new file takes the place of `t`: still the file as it was read.
bool StillAsRead(const Target& t, const FileStamp& stamp) {
  const UniqueFd fd = OpenForFacts(t.path);
  win32::FileFacts facts;
  return fd && win32::GetFacts(AsHandle(fd), facts) && win32::StampOf(facts) == stamp;
}

constexpr FileId kNoFile{UINT64_MAX, UINT64_MAX, 0};

// A new file beside `target` with a name no other run picks, noted in the journal before it
// exists so that a run killed meanwhile leaves nothing the next one does not remove.
UniqueFd CreateTemporary(const std::wstring& target, DWORD share, std::wstring& name,
                         DWORD& error) {
  static std::atomic<uint32_t> counter{0};
  const std::optional<Folder> folder = FolderOf(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t suffix[64];
    swprintf(suffix, 64, L".cp2utf16-%lx-%x.tmp", GetCurrentProcessId(), counter++);
    name = target + suffix;
    const std::string noted = Native(name.substr(NameStart(name)));
    // Durable before the name is made: not even a power cut leaves a name nobody noted.
    if (folder) MakeNamesDurable(NoteTransientName(folder->id, Native(folder->path), noted, {}));
    UniqueFd fd =
        win32::Adopt(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                                 share, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (fd) {
      // Now that it exists, the file itself: a later file of the user's under that name is not
      // it.
      if (Facts facts; folder && GetFacts(AsHandle(fd), facts))
        NoteTransientName(folder->id, Native(folder->path), noted, facts.id);
      return fd;
    }
    error = GetLastError();
    // Somebody else's file has the name: a later line that matches no file unnotes it.
    if (folder) NoteTransientName(folder->id, Native(folder->path), noted, kNoFile);
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  return {};
}

// The first of "<name>.cp2utf16-backup", "<name>.cp2utf16-backup-2", ... that no file has.
std::wstring FreeBackupName(const std::wstring& folder, const std::wstring& name) {
  const std::string_view suffix = kBackupSuffix;
  for (int n = 1; n < 1000; ++n) {
    const std::wstring candidate = name + std::wstring(suffix.begin(), suffix.end()) +
                                   (n == 1 ? L"" : L"-" + std::to_wstring(n));
    if (candidate.size() > 255) break;
    if (GetFileAttributesW(Join(folder, candidate).c_str()) == INVALID_FILE_ATTRIBUTES &&
        GetLastError() == ERROR_FILE_NOT_FOUND)
      return candidate;
  }
  return {};
}

// Recovery's file operations on the existing target `t` (what `path` leads to).
class Win32RecoveryFiles final : public RecoveryFiles {
 public:
  Win32RecoveryFiles(const std::u16string& path, const platform::Target& t) : path_(path), t_(t) {}

  // The file index counts the reuses of its record: a later file never has a former one's.
  bool IdsAreExact() const override { return true; }
  bool FindFolder(const RewriteRecord& r) override {
    // The recorded folder may have moved since, as well as not be the target's own.
    folder_ = FolderOf(t_.path);
    if (!folder_ || folder_->id != r.folder) folder_ = OpenFolder(FromNative(r.folderPath));
    return folder_ && folder_->id == r.folder;
  }
  bool OpenBackup(const std::string& name, RecoveryFacts& facts) override {
    backup_ = win32::Adopt(
        CreateFileW(Join(folder_->path, FromNative(name)).c_str(), GENERIC_READ | DELETE,
                    FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!backup_) {
      if (GetLastError() != ERROR_FILE_NOT_FOUND)
        ThrowCreateError(path_, static_cast<int>(GetLastError()));
      return false;
    }
    Facts f;
    if (!GetFacts(AsHandle(backup_), f)) ThrowWriteError();
    facts = {f.id, f.size, f.links};
    return true;
  }
  RecoveryFacts OpenTarget() override {
    target_ = win32::Adopt(CreateFileW(t_.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!target_) ThrowCreateError(path_, static_cast<int>(GetLastError()));
    Facts f;
    if (!GetFacts(AsHandle(target_), f)) ThrowWriteError();
    return {f.id, f.size, f.links};
  }
  ReadAt Backup() override { return ReaderOf(AsHandle(backup_)); }
  ReadAt Target() override { return ReaderOf(AsHandle(target_)); }
  bool TargetHasRecordedName(const RewriteRecord&) override { return true; }
  bool PutFormerBack(uint64_t size, uint64_t) override {
    return CopyBytes(AsHandle(backup_), AsHandle(target_), size) &&
           SetSize(AsHandle(target_), size) && FlushFileBuffers(AsHandle(target_));
  }
  void RemoveBackup(const RewriteRecord&) override {
    if (!Dispose(AsHandle(backup_))) ThrowWriteError();
    backup_.reset();
  }
  std::u16string PathIn(const std::string& folder, const std::string& name) override {
    return platform::PathIn(folder, name);
  }

 private:
  const std::u16string& path_;
  const platform::Target& t_;
  std::optional<Folder> folder_;
  UniqueFd backup_, target_;
};

Recovery Recover(const std::u16string& path, const Target& t, const InterruptedRewrite& ir) {
  Win32RecoveryFiles files(path, t);
  return RecoverRewrite(path, ir, files);
}

// Rewrites the target itself under a recorded backup of its former bytes beside it; with
// `source`, only while the target is the source as it was read. The target is held unshared
// from the look at it to the end, so nobody else changes it meanwhile.
void RewriteInPlace(const std::u16string& path, const Target& t, uint64_t size,
                    const ContentProducer& produce, const SourceRead* source) {
  const UniqueFd target =
      win32::Adopt(CreateFileW(t.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!target) ThrowCreateError(path, static_cast<int>(GetLastError()));
  Facts facts;
  const std::optional<Folder> folder = FolderOf(t.path);
  if (!folder) ThrowCreateError(path, static_cast<int>(GetLastError()));
  if (!GetFacts(AsHandle(target), facts)) ThrowWriteError();
  if (win32::FileFacts now;
      source && (!win32::GetFacts(AsHandle(target), now) || win32::StampOf(now) != source->stamp))
    ThrowFileChanged(path);
  const std::wstring name = t.path.substr(NameStart(t.path));
  RewriteRecord record;
  record.target = facts.id;
  record.folder = folder->id;
  record.folderPath = Native(folder->path);
  record.name = Native(name);
  record.formerSize = facts.size;
  // The volume's serial number is its identity already, whatever drive it is mounted as.
  record.volume.fsid = record.volume.device = facts.id.device;

  // What the new content will be, before anything is written.
  SectorHashes planned;
  produce([&](std::string_view piece) { planned.Add(piece); });
  record.newSize = planned.Size();
  record.newHashes = planned.Finish();
  if (record.newSize != size) ThrowWriteError();

  // A whole, flushed copy, recorded in the journal before it takes its name, and named before
  // the first byte of the target changes.
  std::wstring tempName;
  DWORD error = 0;
  UniqueFd backup = CreateTemporary(t.path, FILE_SHARE_READ, tempName, error);
  if (!backup) ThrowCreateError(path, static_cast<int>(error));
  auto dropBackup = [&] {
    Dispose(AsHandle(backup));
    backup.reset();
  };
  Facts copied;
  if (!CopyBytes(AsHandle(target), AsHandle(backup), record.formerSize) ||
      !FlushFileBuffers(AsHandle(backup)) || !GetFacts(AsHandle(backup), copied) ||
      copied.size != record.formerSize) {
    dropBackup();
    ThrowWriteError();
  }
  // The hashes of the copy as it lies on the disk: the very bytes a restore would put back.
  if (!HashesOf(ReaderOf(AsHandle(backup)), record.formerSize, record.formerHashes)) {
    dropBackup();
    ThrowWriteError();
  }
  // The backup must hold the very bytes the new content was converted from.
  if (source && source->digest && DigestOfHashes(record.formerHashes) != *source->digest) {
    dropBackup();
    ThrowFileChanged(path);
  }
  record.backup = copied.id;
  const std::wstring backupName = FreeBackupName(folder->path, name);
  if (backupName.empty()) {
    dropBackup();
    ThrowCreateError(path, ERROR_FILENAME_EXCED_RANGE);
  }
  record.backupName = Native(backupName);
  HeldRecord held;
  std::string where;
  if (int e = HeldRecord::Write(record, held, where)) {
    dropBackup();
    ThrowCreateError(path, HeldRecord::Problem(where, e));
  }
  // Renamed through its handle, so that the file named is the copy recorded; the flush then
  // makes the new name durable with the file's own metadata.
  if (!RenameTo(AsHandle(backup), Join(folder->path, backupName))) {
    const DWORD e = GetLastError();
    dropBackup();
    held.Remove();
    if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS)
      ThrowCreateError(path, u"The file \"" + BackupPath(record) + u"\" is in the way");
    ThrowCreateError(path, static_cast<int>(e));
  }
  if (!FlushFileBuffers(AsHandle(backup))) {
    dropBackup();
    held.Remove();
    ThrowWriteError();
  }
  // The record goes only with the backup; a backup that cannot go stays with its record.
  auto removeBackup = [&] {
    if (!Dispose(AsHandle(backup))) return false;
    backup.reset();
    held.Remove();
    return true;
  };
  // Without its former bytes back the backup and its record stay, for the next run.
  auto putBack = [&] {
    if (CopyBytes(AsHandle(backup), AsHandle(target), record.formerSize) &&
        SetSize(AsHandle(target), record.formerSize) && FlushFileBuffers(AsHandle(target)))
      removeBackup();
  };

  // Growing first finds a full disk before any byte changes; the new space reads as zeros.
  if (record.newSize > record.formerSize && !SetSize(AsHandle(target), record.newSize)) {
    SetSize(AsHandle(target), record.formerSize);
    removeBackup();
    ThrowWriteError();
  }
  bool ok = false;
  try {
    ok = WriteInPlace(AsHandle(target), record, produce);
  } catch (...) {
    putBack();  // the producer failed part way: its exception goes on, the file goes back
    throw;
  }
  if (ok && removeBackup()) return;
  if (!ok) putBack();
  ThrowWriteError();
}

// Gives the new copy what a rename over the target would not carry from it: the attributes
// kept with the content, the creation time and the access list. Then MoveFileExW can replace the
// target in one rename: ReplaceFileW carries these itself, but in steps, and a kill between them
// (Windows documents the failure; Wine renames the target away and removes it first) leaves
// no file under the target's name. Read from a handle that may read the access list.
struct Metadata {
  LARGE_INTEGER created{};
  PACL dacl = nullptr;  // within `descriptor`
  std::unique_ptr<void, decltype(&LocalFree)> descriptor{nullptr, &LocalFree};
  DWORD how = 0;
};

bool ReadMetadata(HANDLE from, Metadata& m) {
  FILE_BASIC_INFO basic;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!GetFileInformationByHandleEx(from, FileBasicInfo, &basic, sizeof basic) ||
      GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &m.dacl,
                      nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  m.descriptor.reset(descriptor);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) return false;
  m.created = basic.CreationTime;
  m.how = (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                        : UNPROTECTED_DACL_SECURITY_INFORMATION;
  return true;
}

bool GiveMetadata(HANDLE copy, const Metadata& m, DWORD attributes) {
  if (SetSecurityInfo(copy, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | m.how, nullptr, nullptr,
                      m.dacl, nullptr) != ERROR_SUCCESS)
    return false;
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  FILE_BASIC_INFO given{};
  given.CreationTime = m.created;
  given.FileAttributes = (attributes & kKept) ? (attributes & kKept) : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(copy, FileBasicInfo, &given, sizeof given);
}

bool TakeOverMetadata(HANDLE copy, const std::wstring& target, DWORD attributes) {
  const UniqueFd from = win32::Adopt(CreateFileW(
      target.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
  Metadata m;
  return from && ReadMetadata(AsHandle(from), m) && GiveMetadata(copy, m, attributes);
}

// Puts the closed new copy `copy` in the place of the existing `target`: in one rename where
// the copy took over the target's metadata, else with ReplaceFileW, which carries it.
bool PutInPlace(const std::wstring& copy, const std::wstring& target, bool tookOver,
                DWORD attributes) {
  if (tookOver)
    return MoveFileExW(copy.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  // Hidden, system, archive and the like go with the content (ReplaceFileW keeps them on
  // Windows, not everywhere it is implemented).
  if (attributes & kKept) SetFileAttributesW(copy.c_str(), attributes & kKept);
  bool placed = ::ReplaceFileW(target.c_str(), copy.c_str(), nullptr,
                               REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
                               nullptr, nullptr);
  // The target may be gone with the new content still under the temporary name.
  if (!placed && GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT)
    placed = MoveFileExW(copy.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  return placed;
}

// A target is never replaced while recorded former bytes of it wait beside it.
void RecoverBeforeReplacing(const std::u16string& path, Target& t) {
  if (!t.exists || !AnyInterruptedRewrite()) return;
  const std::optional<InterruptedRewrite> ir = FindInterruptedRewrite(t.facts.id);
  if (!ir) return;
  Recover(path, t, *ir);
  t = FindTarget(path);
}

// The existing regular file `path` leads to, opened for its facts only.
bool FindExisting(const std::u16string& path, Target& t) {
  std::wstring wide;
  if (!win32::WidePath(path, wide)) return false;
  const UniqueFd fd = win32::Adopt(CreateFileW(
      wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!fd || GetFileType(AsHandle(fd)) != FILE_TYPE_DISK || !GetFacts(AsHandle(fd), t.facts) ||
      (t.facts.attributes & FILE_ATTRIBUTE_DIRECTORY) || !win32::FinalPath(AsHandle(fd), t.path))
    return false;
  t.exists = true;
  return true;
}

}  // namespace

bool RemoveIfUnchanged(const std::u16string& path, const FileStamp& expected) {
  std::wstring wide;
  if (!win32::WidePath(path, wide)) ThrowCreateError(path, ERROR_INVALID_NAME);
  // Unshared from the look to the removal: nobody changes it in between.
  const UniqueFd fd = win32::Adopt(CreateFileW(wide.c_str(), GENERIC_READ | DELETE, 0, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!fd) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    ThrowCreateError(path, static_cast<int>(error));
  }
  win32::FileFacts facts;
  if (!win32::GetFacts(AsHandle(fd), facts)) ThrowWriteError();
  if (win32::StampOf(facts) != expected) ThrowFileChanged(path);
  if (!Dispose(AsHandle(fd))) ThrowWriteError();
  return true;
}

void CheckTarget(const std::u16string& path) {
  FindTarget(path);
}

void ReplaceFile(const std::u16string& path, uint64_t size, const ContentProducer& produce,
                 const SourceRead* source) {
  if (size == kSizeUnknown) ThrowWriteError();
  Target t = FindTarget(path);
  RecoverBeforeReplacing(path, t);
  if (source) CheckSource(path, t, *source);
  const SourceRead* over = source && source->isTarget ? source : nullptr;
  if (t.exists && t.facts.links > 1) {
    RewriteInPlace(path, t, size, produce, over);
    return;
  }
  std::wstring tempName;
  DWORD error = 0;
  UniqueFd temp = CreateTemporary(t.path, 0, tempName, error);
  if (!temp) {
    // A folder that takes no new file: an existing target is rewritten where it is.
    if (t.exists) {
      RewriteInPlace(path, t, size, produce, over);
      return;
    }
    ThrowCreateError(path, static_cast<int>(error));
  }
  auto drop = [&] {
    Dispose(AsHandle(temp));
    temp.reset();
  };
  bool ok = false;
  try {
    ok = WriteContent(AsHandle(temp), size, produce);
  } catch (...) {
    drop();
    throw;
  }
  if (!ok) {
    drop();
    ThrowWriteError();
  }
  const bool tookOver = t.exists && TakeOverMetadata(AsHandle(temp), t.path, t.facts.attributes);
  if (over && !StillAsRead(t, over->stamp)) {
    drop();
    ThrowFileChanged(path);
  }
  temp.reset();
  const bool placed = t.exists
                          ? PutInPlace(tempName, t.path, tookOver, t.facts.attributes)
                          : MoveFileExW(tempName.c_str(), t.path.c_str(), MOVEFILE_WRITE_THROUGH);
  if (!placed) {
    DeleteFileW(tempName.c_str());
    ThrowWriteError();
  }
}

namespace {

// The errno of a limit that work ahead may have run into, which a run tells from other failures;
// 0 for the rest, which the file's turn meets again and reports.
int LimitMet(DWORD error) {
  switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    default:
      return 0;
  }
}

bool SetDisposition(HANDLE handle, bool remove) {
  FILE_DISPOSITION_INFO info{static_cast<BOOLEAN>(remove)};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info);
}

// Beside the attribute bits in a staged target's status: the copy took over its metadata.
constexpr uint64_t kTookOver = uint64_t{1} << 63;

FileStatus StatusOf(const win32::FileFacts& f) {
  FileStatus st;
  const FileStamp stamp = win32::StampOf(f);
  st.device = stamp.device;
  st.inode = stamp.inode;
  st.size = stamp.size;
  st.links = stamp.links;
  st.modifiedNs = stamp.modifiedNs;
  st.changedNs = stamp.changedNs;
  st.attributes = f.attributes;  // the Win32 attribute bits
  return st;
}

}  // namespace

// Windows has no unnamed files: staged content goes to a named temporary beside the target,
// noted in the journal before it exists and marked for deletion as soon as it does, so that
// closing its handle, a failure's or the system's when the process is killed, removes it. Only
// the commit takes the mark off, just before the file takes the target's name.
struct StagedFile::Content::State {
  std::u16string path;
  std::wstring finalPath, temporary;
  bool exists = false;
  FileStatus target;
  std::optional<Metadata> metadata;  // the target's, read at the look
  UniqueFd file;
  std::string gathered;  // small pieces gathered into larger writes
  DWORD failure = 0;     // of a write
  bool failed = false;
};

StagedFile::Content::Content() = default;
StagedFile::Content::Content(std::unique_ptr<State> state) : state_(std::move(state)) {}
StagedFile::Content::Content(Content&& other) noexcept = default;
StagedFile::Content& StagedFile::Content::operator=(Content&& other) noexcept = default;
StagedFile::Content::~Content() = default;

StagedFile::Content StagedFile::Begin(const std::u16string& path, int& error, bool expectNew,
                                      const FileStatus*) {
  error = 0;
  auto c = std::make_unique<Content::State>();
  std::wstring wide;
  if (!win32::WidePath(path, wide)) return {};
  c->finalPath = wide;
  if (!expectNew) {
    // Looked at, not opened for writing: another program's open is never refused for it. What
    // the turn's open for writing would refuse (read-only, held by another program) is found
    // by the commit's own.
    // The look reads what the copy takes over too; the handle closes before anything is made.
    const UniqueFd fd =
        win32::Adopt(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!fd) {
      if (GetLastError() != ERROR_FILE_NOT_FOUND) return {};
    } else {
      win32::FileFacts facts;
      if (GetFileType(AsHandle(fd)) != FILE_TYPE_DISK || !win32::GetFacts(AsHandle(fd), facts) ||
          (facts.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) ||
          facts.links != 1 || !win32::FinalPath(AsHandle(fd), c->finalPath))
        return {};  // refused, or rewritten in place: in the file's turn
      // An interrupted rewrite is recovered in the file's turn.
      if (AnyInterruptedRewrite() && IsRecordedFile({facts.volume, facts.index, 0})) return {};
      c->exists = true;
      c->target = StatusOf(facts);
      if (Metadata m; ReadMetadata(AsHandle(fd), m)) c->metadata = std::move(m);
    }
  }
  DWORD failure = 0;
  c->file = CreateTemporary(c->finalPath, 0, c->temporary, failure);
  if (!c->file) {
    error = LimitMet(failure);
    return {};
  }
  // Should the mark not take, the journal's line still has the next run remove the file.
  SetDisposition(AsHandle(c->file), true);
  c->path = path;
  return Content(std::move(c));
}

void StagedFile::Content::Write(std::string_view piece) {
  State& c = *state_;
  if (c.failed) return;
  c.gathered.append(piece);
  if (c.gathered.size() < kGatherBytes) return;
  if (!WriteAll(AsHandle(c.file), c.gathered)) {
    c.failed = true;
    c.failure = GetLastError();
  }
  c.gathered.clear();
}

StagedFile StagedFile::Content::End(int& error) {
  error = 0;
  const std::unique_ptr<State> c = std::move(state_);
  if (!c) return {};
  // Flushed here, on the worker: the turn only gives it its name.
  if (!c->failed &&
      !(WriteAll(AsHandle(c->file), c->gathered) && FlushFileBuffers(AsHandle(c->file))))
    c->failure = GetLastError(), c->failed = true;
  if (c->failed) {
    error = LimitMet(c->failure);
    if (error == 0) error = EIO;
    return {};
  }
  // Taken over on the worker; a change of the target since shows in its change time.
  if (c->metadata &&
      GiveMetadata(AsHandle(c->file), *c->metadata, static_cast<DWORD>(c->target.attributes)))
    c->target.attributes |= kTookOver;
  StagedFile staged;
  // What the run notes as written once the rename puts it in place, sparing a look in the turn.
  if (win32::FileFacts made; win32::GetFacts(AsHandle(c->file), made))
    staged.finished_ = StampOf(made);
  staged.path_ = c->path;
  staged.content_ = std::move(c->file);
  staged.targetExisted_ = c->exists;
  staged.target_ = c->target;
  staged.finalPath_ = Text(c->finalPath);
  staged.temporary_ = Text(c->temporary);
  return staged;
}

bool StagedFile::Commit() {
  UniqueFd content = std::move(content_);
  if (!content) return false;
  const std::wstring finalPath(finalPath_.begin(), finalPath_.end());
  const std::wstring temporary(temporary_.begin(), temporary_.end());
  // The last look, with the access a plain save asks for: a read-only file or one held open by
  // another program is refused as it would be in the turn (a failure the run does again file by
  // file, which reports it); a target no longer as staged is done again in its turn.
  {
    std::wstring wide;
    if (!win32::WidePath(path_, wide)) return false;
    const UniqueFd fd =
        win32::Adopt(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!fd) {
      const DWORD e = GetLastError();
      if (e != ERROR_FILE_NOT_FOUND) {
        if (e == ERROR_PATH_NOT_FOUND) return false;
        ThrowCreateError(path_, static_cast<int>(e));
      }
      if (targetExisted_) return false;
    } else {
      win32::FileFacts facts;
      std::wstring now;
      if (!targetExisted_ || GetFileType(AsHandle(fd)) != FILE_TYPE_DISK ||
          !win32::GetFacts(AsHandle(fd), facts) || !win32::FinalPath(AsHandle(fd), now) ||
          now != finalPath || win32::StampOf(facts) != StampOf(target_))
        return false;
    }
  }
  // The mark off and the handle closed, the file has its temporary name, which the journal notes.
  if (!SetDisposition(AsHandle(content), false)) ThrowWriteError();
  content.reset();
  bool placed;
  // A rename keeps the file's identity; ReplaceFileW may not.
  bool renamed = true;
  if (targetExisted_) {
    renamed = (target_.attributes & kTookOver) != 0;
    placed = PutInPlace(temporary, finalPath, renamed, static_cast<DWORD>(target_.attributes));
  } else {
    placed = MoveFileExW(temporary.c_str(), finalPath.c_str(), MOVEFILE_WRITE_THROUGH);
    // A file took the free name since the look: done again in the file's turn.
    if (!placed &&
        (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS)) {
      DeleteFileW(temporary.c_str());
      return false;
    }
  }
  if (!placed) {
    DeleteFileW(temporary.c_str());
    ThrowWriteError();
  }
  // Its change time moves on with the rename: the one noted is earlier, which only widens the
  // run's search for files it wrote.
  if (renamed && finished_.inode != 0) written_ = finished_;
  return true;
}

Recovery RecoverInterruptedRewrite(const std::u16string& path) {
  if (!AnyInterruptedRewrite()) return {};
  Target t;
  if (!FindExisting(path, t)) return {};
  const std::optional<InterruptedRewrite> ir = FindInterruptedRewrite(t.facts.id);
  return ir ? Recover(path, t, *ir) : Recovery{};
}

RecordedState LookUpRecord(const std::u16string& path) {
  RecordedState state;
  std::wstring wide;
  if (!AnyInterruptedRewrite() || !win32::WidePath(path, wide)) return state;
  const UniqueFd fd = OpenForFacts(wide);
  Facts facts;
  if (fd && GetFacts(AsHandle(fd), facts)) {
    if (auto ir = FindInterruptedRewrite(facts.id)) state.interrupted = BackupPath(ir->record);
    if (auto ir = FindRecordedBackup(facts.id))
      state.backupOf = PathIn(ir->record.folderPath, ir->record.name);
  } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
    const std::u16string full = FullPath(path);
    const std::wstring fullWide(full.begin(), full.end());
    if (const std::optional<Folder> folder = FolderOf(fullWide)) {
      if (auto ir = FindRemovedBackup(folder->id, Native(fullWide.substr(NameStart(fullWide)))))
        state.backupOf = PathIn(ir->record.folderPath, ir->record.name);
    }
  }
  return state;
}

}  // namespace cp2::platform
