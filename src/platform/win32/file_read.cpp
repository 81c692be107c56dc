// Opening and reading source files with CreateFileW and ReadFile.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/path_text.h"
#include "platform/win32/file_code.h"

namespace cp2::platform {

using win32::AsHandle;

// The int holds a kernel handle's value, with -1 for none; the handle held before is closed before
// the new value is taken.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ != -1) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd_)));
  fd_ = fd;
}

namespace win32 {

// Each UTF-16 unit is copied into a 16-bit wchar_t unchanged, surrogates included; a U+0000 is
// refused because the system would end the path there.
bool WidePath(const std::u16string& path, std::wstring& wide) {
  if (path.find(u'\0') != std::u16string::npos) return false;
  wide.assign(path.begin(), path.end());
  return true;
}

// Both queries are needed: only FileBasicInfo has the change time. If either fails, false is
// returned before any field of facts is written.
bool GetFacts(HANDLE handle, FileFacts& facts) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(handle, &info) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
    return false;
  facts.volume = info.dwVolumeSerialNumber;
  // The index comes from two 32-bit halves: high 1 and low 5 give 0x100000005.
  facts.index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  facts.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  facts.modified = basic.LastWriteTime.QuadPart;
  facts.changed = basic.ChangeTime.QuadPart;
  facts.attributes = info.dwFileAttributes;
  facts.links = info.nNumberOfLinks;
  return true;
}

bool WriteAll(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    // Each call asks for at most 1 GiB, which fits a DWORD, so 3 GiB takes three calls; a
    // zero-byte write counts as a failure, so the loop cannot spin.
    const DWORD ask = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(handle, bytes.data(), ask, &wrote, nullptr) || wrote == 0) return false;
    bytes.remove_prefix(wrote);
  }
  return true;
}

// It starts at MAX_PATH characters. A buffer that is too small makes the call return the size it
// needs, terminator included, which is not below buf.size(), so the buffer grows and the call
// repeats. A success returns the length without the terminator.
bool FinalPath(HANDLE handle, std::wstring& path) {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(handle, buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return false;
    if (n < buf.size()) {
      path.assign(buf.data(), n);
      // "\\?\C:\x" and "\\?\UNC\host\x" as a user writes them: "C:\x", "\\host\x".
      if (path.starts_with(LR"(\\?\UNC\)"))
        path.replace(0, 8, LR"(\\)");
      else if (path.starts_with(LR"(\\?\)") && path.size() > 6 && path[5] == L':')
        path.erase(0, 4);
      return true;
    }
    buf.resize(n + 1);
  }
}

// FileStamp counts nanoseconds, so 100 ns units are multiplied by 100: 7 units become 700 ns.
FileStamp StampOf(const FileFacts& f) {
  FileStamp stamp{f.volume, f.index, f.size, f.modified * 100, f.changed * 100};
  stamp.links = f.links;
  return stamp;
}

}  // namespace win32

namespace {

using win32::StampOf;

// Opens an existing file with the given access for facts only, folders included.
UniqueFd OpenForFacts(const std::u16string& path) {
  std::wstring wide;
  // A bad path gives an empty UniqueFd, as a failed open does, so callers test one case.
  if (!win32::WidePath(path, wide)) return {};
  return win32::Adopt(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

ReadableFile ReadableFile::Open(const std::u16string& path, bool) {
  std::wstring wide;
  if (!win32::WidePath(path, wide)) ThrowOpenError(path, ERROR_INVALID_NAME);
  // Others may read the file while it is open, but not write it.
  UniqueFd fd = win32::Adopt(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!fd) ThrowOpenError(path, static_cast<int>(GetLastError()));
  // A device (CON, NUL, a pipe) is not a file to convert.
  if (GetFileType(AsHandle(fd)) != FILE_TYPE_DISK) ThrowOpenError(path, u"Not a regular file");
  // The facts come from the handle that will be read, so the stamp is that of the opened file and
  // not of whatever the name leads to later.
  win32::FileFacts facts;
  if (!win32::GetFacts(AsHandle(fd), facts)) ThrowOpenError(path, static_cast<int>(GetLastError()));
  return ReadableFile(std::move(fd), StampOf(facts));
}

// Returns the count read, below size only at end of file, or -1 when ReadFile fails, even after
// some bytes arrived.
int64_t ReadableFile::Read(char* data, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    const DWORD ask = static_cast<DWORD>(std::min<uint64_t>(size - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(AsHandle(fd_), data + done, ask, &got, nullptr)) return -1;
    if (got == 0) break;
    done += got;
  }
  return static_cast<int64_t>(done);
}

// On false, stamp keeps its former value.
bool CurrentStamp(const std::u16string& path, FileStamp& stamp) {
  UniqueFd fd = OpenForFacts(path);
  win32::FileFacts facts;
  if (!fd || !win32::GetFacts(AsHandle(fd), facts)) return false;
  stamp = StampOf(facts);
  return true;
}

bool LookedUpStamp(const std::u16string& path, FileStamp& stamp) {
  return CurrentStamp(path, stamp);
}

// For example, a missing "C:\d\new.txt" gives "N:" with C:\d's volume and index and "NEW.TXT". A
// name with no separator, or whose folder cannot be opened, gives "P:" with the full path in its
// own case.
std::string FileIdentity(const std::u16string& path) {
  win32::FileFacts facts;
  if (UniqueFd fd = OpenForFacts(path); fd && win32::GetFacts(AsHandle(fd), facts))
    return IdentityOf(StampOf(facts));
  // A missing name: its folder's identity and the name, whose letter case the system ignores.
  std::u16string full = FullPath(path);
  const size_t cut = full.find_last_of(u"\\/");
  if (cut != std::u16string::npos) {
    std::u16string name = full.substr(cut + 1);
    // Uppercased in place, so "a.txt" and "A.TXT" give one identity.
    CharUpperBuffW(reinterpret_cast<wchar_t*>(name.data()), static_cast<DWORD>(name.size()));
    if (UniqueFd dir = OpenForFacts(full.substr(0, cut + 1));
        dir && win32::GetFacts(AsHandle(dir), facts))
      return "N:" + std::to_string(facts.volume) + ":" + std::to_string(facts.index) + ":" +
             NativeFromPath(name);
  }
  return "P:" + NativeFromPath(full);
}

}  // namespace cp2::platform
