// Internal to the Win32 file layer: handles, path text and file facts.
#pragma once

#include <windows.h>
// windows.h makes ReplaceFile a name of ReplaceFileW; ReplaceFile here is the program's own.
#undef ReplaceFile

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_read.h"
#include "platform/syscalls.h"

namespace cp2::platform::win32 {

// UniqueFd holds a kernel handle's value: Windows keeps those within 32 bits.
inline HANDLE AsHandle(const UniqueFd& fd) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd.get()));
}
inline UniqueFd Adopt(HANDLE handle) {
  return UniqueFd(
      handle == INVALID_HANDLE_VALUE ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(handle)));
}

// The path as the system takes it; false when it holds U+0000, which would cut it short.
bool WidePath(const std::u16string& path, std::wstring& wide);

struct FileFacts {
  uint64_t volume = 0, index = 0, size = 0;
  int64_t modified = 0, changed = 0;  // 100 ns units
  DWORD attributes = 0, links = 0;
};
bool GetFacts(HANDLE handle, FileFacts& facts);
FileStamp StampOf(const FileFacts& facts);

// Writes all of `bytes` at the handle's position, repeating short writes; false on a failure.
bool WriteAll(HANDLE handle, std::string_view bytes);

// The final path of an open file, links resolved, in the form the system reports it.
bool FinalPath(HANDLE handle, std::wstring& path);

}  // namespace cp2::platform::win32
