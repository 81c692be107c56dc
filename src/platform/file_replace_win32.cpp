// Safe replacement of a file's content on Windows: a flushed temporary file in the target's
// folder takes the target's place whole (ReplaceFileW keeps the target's attributes, security
// and streams; MoveFileExW places a new one), or, where a new file would not be the same file
// (more than one hard link), the target is rewritten in place under a flushed backup.
#include <algorithm>
#include <atomic>

#include "platform/win32_file.h"
// (first: it keeps windows.h from renaming ReplaceFile)
#include "platform/errors.h"
#include "platform/file_replace.h"
#include "platform/folder_sync.h"
#include "platform/path_text.h"

namespace cp2::platform {

using win32::AsHandle;

namespace {

// The backup's name: the target's followed by kBackupSuffix.
std::wstring BackupName(const std::wstring& target) {
  const std::string_view suffix = kBackupSuffix;
  return target + std::wstring(suffix.begin(), suffix.end());
}

[[noreturn]] void ThrowWriteError() {
  throw EWriteError(kStreamWriteError);
}

std::u16string Text(const std::wstring& wide) {
  return std::u16string(wide.begin(), wide.end());
}

bool WriteAll(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD ask = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(handle, bytes.data(), ask, &wrote, nullptr) || wrote == 0) return false;
    bytes.remove_prefix(wrote);
  }
  return true;
}

bool SetSize(HANDLE handle, uint64_t size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  LARGE_INTEGER start{};
  return SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) && SetEndOfFile(handle) &&
         SetFilePointerEx(handle, start, nullptr, FILE_BEGIN);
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

// A new file beside `target` with a name no other run picks.
UniqueFd CreateTemporary(const std::wstring& target, std::wstring& name, DWORD& error) {
  static std::atomic<uint32_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t suffix[64];
    swprintf(suffix, 64, L".cp2utf16-%lx-%x.tmp", GetCurrentProcessId(), counter++);
    name = target + suffix;
    UniqueFd fd = win32::Adopt(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (fd) return fd;
    error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  return {};
}

// The target found as the system finds it: links followed to the final file. `exists` is
// false for a name that is still free. Throws EFCreateError as the create would fail.
struct Target {
  std::wstring path;  // the final file's path
  bool exists = false;
  DWORD links = 0;
  DWORD attributes = 0;
};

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
  if (GetFileType(AsHandle(fd)) != FILE_TYPE_DISK) ThrowCreateError(path, u"Not a regular file");
  win32::FileFacts facts;
  if (!win32::GetFacts(AsHandle(fd), facts) || !win32::FinalPath(AsHandle(fd), t.path))
    ThrowCreateError(path, static_cast<int>(GetLastError()));
  t.exists = true;
  t.links = facts.links;
  t.attributes = facts.attributes;
  return t;
}

// Copies all of `from` into `to` from its start and cuts `to` there; flushed.
bool CopyContent(HANDLE from, HANDLE to) {
  LARGE_INTEGER size;
  LARGE_INTEGER start{};
  if (!GetFileSizeEx(from, &size) || !SetFilePointerEx(from, start, nullptr, FILE_BEGIN))
    return false;
  if (!SetSize(to, static_cast<uint64_t>(size.QuadPart))) return false;
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(from, buf.get(), 1 << 20, &got, nullptr)) return false;
    if (got == 0) break;
    if (!WriteAll(to, {buf.get(), got})) return false;
  }
  return FlushFileBuffers(to);
}

// The former bytes first go to a backup beside the target, which gets its final name only
// once whole and flushed: a backup under that name is always a complete copy.
void RewriteInPlace(const std::u16string& path, const Target& t, uint64_t size,
                    const ContentProducer& produce) {
  UniqueFd target =
      win32::Adopt(CreateFileW(t.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!target) ThrowCreateError(path, static_cast<int>(GetLastError()));
  const std::wstring backupName = BackupName(t.path);
  std::wstring tempName;
  DWORD error = 0;
  {
    UniqueFd temp = CreateTemporary(backupName, tempName, error);
    if (!temp) ThrowWriteError();
    if (!CopyContent(AsHandle(target), AsHandle(temp))) {
      temp.reset();
      DeleteFileW(tempName.c_str());
      ThrowWriteError();
    }
  }
  if (!MoveFileExW(tempName.c_str(), backupName.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(tempName.c_str());
    ThrowWriteError();
  }
  auto putBack = [&] {
    UniqueFd backup =
        win32::Adopt(CreateFileW(backupName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Without its bytes back the backup stays, for the next run to restore from.
    if (backup && CopyContent(AsHandle(backup), AsHandle(target))) {
      backup.reset();
      DeleteFileW(backupName.c_str());
    }
  };
  bool ok = false;
  try {
    ok = WriteContent(AsHandle(target), size, produce);
  } catch (...) {
    putBack();
    throw;
  }
  if (!ok) {
    putBack();
    ThrowWriteError();
  }
  DeleteFileW(backupName.c_str());
}

}  // namespace

void ReplaceFile(const std::u16string& path, uint64_t size, const ContentProducer& produce) {
  if (size == kSizeUnknown) ThrowWriteError();
  const Target t = FindTarget(path);
  if (t.exists && t.links > 1) {
    RewriteInPlace(path, t, size, produce);
    return;
  }
  std::wstring tempName;
  DWORD error = 0;
  UniqueFd temp = CreateTemporary(t.path, tempName, error);
  if (!temp) {
    // A folder that takes no new file: an existing target is rewritten where it is.
    if (t.exists) {
      RewriteInPlace(path, t, size, produce);
      return;
    }
    ThrowCreateError(path, static_cast<int>(error));
  }
  auto drop = [&] {
    temp.reset();
    DeleteFileW(tempName.c_str());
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
  temp.reset();
  bool placed;
  if (t.exists) {
    // Hidden, system, archive and the like go with the content (ReplaceFileW keeps them on
    // Windows, not everywhere it is implemented).
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (t.attributes & kKept) SetFileAttributesW(tempName.c_str(), t.attributes & kKept);
    placed = ::ReplaceFileW(t.path.c_str(), tempName.c_str(), nullptr,
                            REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
                            nullptr, nullptr);
    // The target may be gone with the new content still under the temporary name.
    if (!placed && GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT)
      placed = MoveFileExW(tempName.c_str(), t.path.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  } else {
    placed = MoveFileExW(tempName.c_str(), t.path.c_str(), MOVEFILE_WRITE_THROUGH);
  }
  if (!placed) {
    DeleteFileW(tempName.c_str());
    ThrowWriteError();
  }
}

// No unnamed files on Windows: every file is written in its turn.
StagedFile StagedFile::Stage(const std::u16string&, uint64_t, const ContentProducer&, int& error) {
  error = 0;
  return {};
}

bool StagedFile::Commit() {
  return false;
}

std::u16string RestoreInterruptedRewrite(const std::u16string& path) {
  std::wstring wide;
  if (!win32::WidePath(path, wide)) return {};
  UniqueFd target = win32::Adopt(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  std::wstring finalPath;
  if (!target || !win32::FinalPath(AsHandle(target), finalPath)) return {};
  const std::wstring backupName = BackupName(finalPath);
  UniqueFd backup = win32::Adopt(
      CreateFileW(backupName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!backup) return {};
  // Only a plain file with one name is trusted as a backup.
  win32::FileFacts facts;
  if (!win32::GetFacts(AsHandle(backup), facts) || facts.links != 1 ||
      (facts.attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
    return {};
  if (!CopyContent(AsHandle(backup), AsHandle(target))) ThrowWriteError();
  backup.reset();
  DeleteFileW(backupName.c_str());
  return Text(backupName);
}

// Renames with MOVEFILE_WRITE_THROUGH are durable when they return: nothing is left to sync.
struct FolderSyncScope::State {};
FolderSyncScope::FolderSyncScope() : state_(std::make_unique<State>()) {}
FolderSyncScope::~FolderSyncScope() = default;
void FolderSyncScope::Finish() {}
void NoteFolderChanged(int) {}
void NoteFolderChanged(int, uint64_t) {}

}  // namespace cp2::platform
