// The journal's files on Windows: records are files in %LOCALAPPDATA%\cp2utf16, each held by
// the handle of the process that wrote it, open for as long as it lives and refusing writers.
#include <aclapi.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/journal_store.h"
#include "platform/path_text.h"
#include "platform/win32/file_code.h"

namespace cp2::platform::journal {
namespace {

using win32::AsHandle;
using win32::WriteAll;

// FOLDERID_LocalAppData, spelt out: the import library that defines it is not linked.
constexpr GUID kLocalAppData = {
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

// The writer's share mode: others may read a record but not write it, so that opening it to
// write (or, as ForEachEnded does, without letting others write) tells whether its writer
// lives. Deleting stays shared: a run removes its own record while it still holds it.
constexpr DWORD kHeldShare = FILE_SHARE_READ | FILE_SHARE_DELETE;

std::wstring Wide(std::u16string_view text) {
  return {text.begin(), text.end()};
}
std::string Native(const std::wstring& wide) {
  return NativeFromPath(std::u16string(wide.begin(), wide.end()));
}

std::wstring Variable(const wchar_t* name) {
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

bool Absolute(const std::wstring& path) {
  return (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
         path.starts_with(L"\\\\");
}

// The variable first, as the shell would expand %LOCALAPPDATA%.
std::wstring FolderPath() {
  std::wstring base = Variable(L"LOCALAPPDATA");
  if (!Absolute(base)) {
    base.clear();
    PWSTR known = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(kLocalAppData, 0, nullptr, &known))) base = known;
    CoTaskMemFree(known);
    if (!Absolute(base)) return {};
  }
  while (base.ends_with(L'\\') || base.ends_with(L'/')) base.pop_back();
  return base + L"\\cp2utf16";
}

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  return folder.ends_with(L'\\') ? folder + name : folder + L'\\' + name;
}

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

// The users whose rights over the journal prove nothing against this user: the user, the
// owner the user's new files get, the system and the administrators, who can do anything.
class TrustedUsers {
 public:
  TrustedUsers() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    UniqueFd held = win32::Adopt(token);
    Read(token, TokenUser, user_);
    Read(token, TokenOwner, owner_);
    Make(WinLocalSystemSid, system_);
    Make(WinBuiltinAdministratorsSid, administrators_);
    Make(WinCreatorOwnerSid, creator_);
  }

  PSID User() const {
    return user_.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid;
  }
  bool Trusted(PSID sid) const {
    const PSID owner =
        owner_.empty() ? nullptr : reinterpret_cast<const TOKEN_OWNER*>(owner_.data())->Owner;
    return Same(sid, User()) || Same(sid, owner) || Same(sid, Sid(system_)) ||
           Same(sid, Sid(administrators_));
  }
  // Rights given to CREATOR OWNER go to whoever makes a file there: only the trusted can.
  bool Creator(PSID sid) const { return Same(sid, Sid(creator_)); }

 private:
  static void Read(HANDLE token, TOKEN_INFORMATION_CLASS kind, std::vector<BYTE>& out) {
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    out.resize(size);
    if (size == 0 || !GetTokenInformation(token, kind, out.data(), size, &size)) out.clear();
  }
  static void Make(WELL_KNOWN_SID_TYPE kind, std::vector<BYTE>& out) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    out.resize(size);
    if (!CreateWellKnownSid(kind, nullptr, out.data(), &size)) out.clear();
  }
  static PSID Sid(const std::vector<BYTE>& bytes) {
    return bytes.empty() ? nullptr : const_cast<BYTE*>(bytes.data());
  }
  static bool Same(PSID a, PSID b) { return a && b && EqualSid(a, b); }

  std::vector<BYTE> user_, owner_, system_, administrators_, creator_;
};

const TrustedUsers& Trusted() {
  static const TrustedUsers users;
  return users;
}

// Whether the object of `handle` (opened with READ_CONTROL) is owned by a trusted user and
// nobody else may write, add to, delete or take it, nor any file made in it.
bool ClosedToOthers(HANDLE handle) {
  constexpr ACCESS_MASK kChanging = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER |
                                    GENERIC_WRITE | GENERIC_ALL;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  const std::unique_ptr<void, LocalFreer> held(descriptor);
  // No access list at all lets everyone in.
  if (!dacl || !Trusted().Trusted(owner)) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    // Conditional and object entries are not read here: refused, not guessed at.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    const PSID sid = &allowed->SidStart;
    if ((allowed->Mask & kChanging) && !Trusted().Trusted(sid) && !Trusted().Creator(sid))
      return false;
  }
  return true;
}

UniqueFd OpenFolderHandle(const std::wstring& path) {
  return win32::Adopt(
      CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// The folder as last checked; its path is compared again each time the journal is opened.
struct Folder {
  std::mutex mutex;
  std::wstring path;
};

Folder& TheFolder() {
  static Folder folder;
  return folder;
}

std::wstring CurrentFolder() {
  std::lock_guard lock(TheFolder().mutex);
  return TheFolder().path;
}

int LastError() {
  const DWORD error = GetLastError();
  return static_cast<int>(error ? error : ERROR_GEN_FAILURE);
}

// A name no other record gets: this process, a count, and the clock, mixed.
std::wstring UniqueText() {
  static std::atomic<uint64_t> counter{0};
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  uint64_t x = (uint64_t{GetCurrentProcessId()} << 32) ^ counter++ ^
               (static_cast<uint64_t>(now.QuadPart) * 0x9e3779b97f4a7c15u);
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9u;
  x ^= x >> 29;
  std::wstring out;
  for (int i = 0; i < 16; ++i) out.push_back(L"0123456789abcdef"[(x >> (60 - 4 * i)) & 15]);
  return out;
}

// Marks the file of `handle` (opened with DELETE) for removal when its last handle closes:
// exactly that file, whatever its name has become.
bool Dispose(HANDLE handle) {
  FILE_DISPOSITION_INFO info{TRUE};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info);
}

// 100-ns ticks since 1601 as nanoseconds since 1970, as the POSIX side counts time.
int64_t UnixNs(const FILETIME& time) {
  const int64_t ticks =
      static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
  return (ticks - 116444736000000000) * 100;
}

// The file as records name it: volume serial and file index. No creation time: programs set it,
// and NTFS hands a removed file's on to the next file of its name; the index already tells a
// later file from this one (its high bits count the reuses of its record).
FileId IdOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, 0};
}

bool PlainFile(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileInformationByHandle(handle, &info) && GetFileType(handle) == FILE_TYPE_DISK &&
         !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

// A name of one file in a folder, nothing that leads elsewhere.
bool PlainName(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." &&
         name.find_first_of(L"\\/:") == std::wstring::npos;
}

// The folder at `path` if it is still the folder `id`, held so that it cannot be moved away
// while a name in it is looked at.
UniqueFd HoldFolder(const std::string& path, FileId id) {
  UniqueFd dir = win32::Adopt(CreateFileW(
      Wide(PathFromNative(path)).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!dir || !GetFileInformationByHandle(AsHandle(dir), &info) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || IdOf(info) != id)
    return {};
  return dir;
}

}  // namespace

std::string Where() {
  return Native(FolderPath());
}

int OpenFolder(std::string& where) {
  const std::wstring path = FolderPath();
  where = Native(path);
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  Folder& folder = TheFolder();
  std::lock_guard lock(folder.mutex);
  if (folder.path == path) return 0;
  folder.path.clear();
  // Made for this user alone; the folder it lies in is the user's own already.
  const PSID user = Trusted().User();
  if (!user) return ERROR_ACCESS_DENIED;
  std::vector<BYTE> list(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user));
  auto* acl = reinterpret_cast<ACL*>(list.data());
  SECURITY_DESCRIPTOR descriptor;
  if (!InitializeAcl(acl, static_cast<DWORD>(list.size()), ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                             FILE_ALL_ACCESS, user) ||
      !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return LastError();
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  if (!CreateDirectoryW(path.c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS)
    return LastError();
  const UniqueFd handle = OpenFolderHandle(path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!handle || !GetFileInformationByHandle(AsHandle(handle), &info)) return LastError();
  // A link to elsewhere, or a folder others may write to, proves nothing of what is in it.
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !ClosedToOthers(AsHandle(handle)))
    return ERROR_ACCESS_DENIED;
  folder.path = path;
  return 0;
}

int WriteRecord(std::string_view prefix, std::string_view bytes, bool durable, UniqueFd& held,
                std::string& name) {
  const std::wstring folder = CurrentFolder();
  if (folder.empty()) return ERROR_PATH_NOT_FOUND;
  const std::wstring kind(prefix.begin(), prefix.end());
  // Held from the moment it exists: ForEachEnded removes a temporary nobody holds.
  std::wstring temp;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    temp = Join(folder, L"." + kind + UniqueText());
    fd = win32::Adopt(CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kHeldShare,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!fd && (GetLastError() != ERROR_FILE_EXISTS || attempt == 10)) return LastError();
  }
  auto fail = [&] {
    const int error = LastError();
    Dispose(AsHandle(fd));
    return error;
  };
  if (!WriteAll(AsHandle(fd), bytes) || (durable && !FlushFileBuffers(AsHandle(fd)))) return fail();
  for (int attempt = 0;; ++attempt) {
    const std::wstring candidate = kind + UniqueText();
    if (MoveFileExW(temp.c_str(), Join(folder, candidate).c_str(),
                    durable ? MOVEFILE_WRITE_THROUGH : 0)) {
      name = Native(candidate);
      break;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS || attempt == 10) return fail();
  }
  held = std::move(fd);
  return 0;
}

bool AppendRecord(const UniqueFd& held, std::string_view bytes) {
  // One write: a kill leaves the line whole or cut short, never interleaved.
  DWORD wrote = 0;
  return WriteFile(AsHandle(held), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote,
                   nullptr) &&
         wrote == bytes.size();
}

bool SyncRecord(int held) {
  return FlushFileBuffers(reinterpret_cast<HANDLE>(static_cast<intptr_t>(held)));
}

void ForEachEnded(
    std::string_view prefix,
    const std::function<void(const std::string& name, std::string_view bytes, bool whole)>& take,
    size_t limit) {
  const std::wstring folder = CurrentFolder();
  if (folder.empty()) return;
  const std::wstring kind(prefix.begin(), prefix.end());
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(Join(folder, L"*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring_view entry = found.cFileName;
    if (entry.starts_with(kind) || (entry.starts_with(L".") && entry.substr(1).starts_with(kind)))
      names.emplace_back(entry);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  for (const std::wstring& entry : names) {
    // Not letting others write fails while the writer holds it: its run goes on.
    const UniqueFd fd = win32::Adopt(CreateFileW(Join(folder, entry).c_str(), GENERIC_READ | DELETE,
                                                 FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!fd || !PlainFile(AsHandle(fd), info)) continue;
    if (entry.starts_with(L".")) {
      Dispose(AsHandle(fd));  // a record its writer never finished
      continue;
    }
    std::string bytes;
    char buffer[65536];
    DWORD got = 0;
    bool ok = true;
    while (bytes.size() < limit &&
           (ok = ReadFile(AsHandle(fd), buffer,
                          static_cast<DWORD>(std::min<size_t>(sizeof buffer, limit - bytes.size())),
                          &got, nullptr)) &&
           got > 0)
      bytes.append(buffer, got);
    if (ok) take(Native(entry), bytes, bytes.size() < limit);
  }
}

bool ReadRecord(const std::string& name, std::string& bytes) {
  const std::wstring folder = CurrentFolder();
  if (folder.empty()) return false;
  const UniqueFd fd =
      win32::Adopt(CreateFileW(Join(folder, Wide(PathFromNative(name))).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!fd) return false;
  bytes.clear();
  char buffer[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(AsHandle(fd), buffer, sizeof buffer, &got, nullptr)) && got > 0)
    bytes.append(buffer, got);
  return ok;
}

void RemoveRecord(const std::string& name) {
  const std::wstring folder = CurrentFolder();
  if (!folder.empty()) DeleteFileW(Join(folder, Wide(PathFromNative(name))).c_str());
}

std::optional<uint64_t> RecordSize(const std::string& name) {
  const std::wstring folder = CurrentFolder();
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (folder.empty() ||
      !GetFileAttributesExW(Join(folder, Wide(PathFromNative(name))).c_str(), GetFileExInfoStandard,
                            &data) ||
      (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return std::nullopt;
  return (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// A volume's serial number stays with it whatever drive or path it is mounted at: a record is
// found by the serial and index of its files, wherever its folder is now.
Whereabouts Locate(const RewriteRecord& r, uint64_t&) {
  const std::wstring wideName = Wide(PathFromNative(r.backupName));
  const UniqueFd dir = HoldFolder(r.folderPath, r.folder);
  std::wstring dirPath;
  if (dir && win32::FinalPath(AsHandle(dir), dirPath) && PlainName(wideName) &&
      GetFileAttributesW(Join(dirPath, wideName).c_str()) == INVALID_FILE_ATTRIBUTES &&
      GetLastError() == ERROR_FILE_NOT_FOUND)
    return Whereabouts::kBackupGone;
  return Whereabouts::kAsRecorded;
}

void RemoveLeftName(FileId folder, const std::string& folderPath, const std::string& name,
                    FileId file, int64_t modifiedNs) {
  const std::wstring wideName = Wide(PathFromNative(name));
  if (!PlainName(wideName)) return;
  const UniqueFd dir = HoldFolder(folderPath, folder);
  BY_HANDLE_FILE_INFORMATION info;
  std::wstring dirPath, filePath;
  if (!dir || !win32::FinalPath(AsHandle(dir), dirPath)) return;
  // Nobody else may have it open: a file in use is not a leftover.
  const UniqueFd fd = win32::Adopt(
      CreateFileW(Join(dirPath, wideName).c_str(), DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, 0,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!fd || !PlainFile(AsHandle(fd), info) || info.nNumberOfLinks != 1 ||
      !win32::FinalPath(AsHandle(fd), filePath))
    return;
  if (file.inode != 0 && IdOf(info) != file) return;
  if (modifiedNs != 0 && UnixNs(info.ftLastWriteTime) != modifiedNs) return;
  // The file found must lie in the very folder checked.
  while (dirPath.ends_with(L'\\')) dirPath.pop_back();
  const size_t cut = filePath.find_last_of(L'\\');
  if (cut == std::wstring::npos ||
      CompareStringOrdinal(filePath.c_str(), static_cast<int>(cut), dirPath.c_str(),
                           static_cast<int>(dirPath.size()), TRUE) != CSTR_EQUAL)
    return;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(AsHandle(fd), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return;
  const std::unique_ptr<void, LocalFreer> held(descriptor);
  if (owner && Trusted().Trusted(owner)) Dispose(AsHandle(fd));
}

}  // namespace cp2::platform::journal
