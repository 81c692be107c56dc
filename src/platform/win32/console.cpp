// The standard streams and arguments on Windows: the wide command line, and UTF-16 on a
// console, where bytes would be read in the console's code page.
#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include "platform/console.h"
#include "platform/path_text.h"

namespace cp2::platform {

std::vector<std::string> ProgramArguments(int, char**) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return args;
  for (int i = 0; i < count; ++i)
    args.push_back(NativeFromPath(reinterpret_cast<const char16_t*>(wide[i])));
  LocalFree(wide);
  return args;
}

bool WriteText(std::FILE* stream, std::string_view bytes) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode))
    return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
  if (std::fflush(stream) != 0) return false;
  const std::u16string text = PathFromNative(bytes);
  const wchar_t* at = reinterpret_cast<const wchar_t*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    DWORD wrote = 0;
    const DWORD ask = static_cast<DWORD>(left < 16384 ? left : 16384);
    if (!WriteConsoleW(handle, at, ask, &wrote, nullptr) || wrote == 0) return false;
    at += wrote;
    left -= wrote;
  }
  return true;
}

std::FILE* OpenForReading(const std::string& name) {
  const std::u16string wide = PathFromNative(name);
  return _wfopen(reinterpret_cast<const wchar_t*>(wide.c_str()), L"rb");
}

}  // namespace cp2::platform
