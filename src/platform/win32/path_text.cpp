// Absolute paths and system error texts on Windows.
#include <windows.h>

#include <vector>

#include "platform/path_text.h"

namespace cp2::platform {

std::u16string FullPath(std::u16string_view path) {
  const std::wstring in(path.begin(), path.end());
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n =
        GetFullPathNameW(in.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return std::u16string(path);
    // GetFullPathNameW returns the length without the terminator when the path fits; otherwise n
    // is the size it needs, terminator included, so the buffer grows to n and the call repeats. A
    // failure (0) above returns the path unchanged.
    if (n < buf.size()) return std::u16string(buf.data(), buf.data() + n);
    buf.resize(n);
  }
}

std::u16string SystemErrorText(int error) {
  wchar_t* text = nullptr;
  // The system allocates `text` itself, hence LocalFree; on failure n is 0 and the result stays
  // empty.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string out;
  if (n != 0 && text) out.assign(text, text + n);
  // The trim below turns "Access is denied.\r\n" into "Access is denied".
  LocalFree(text);
  while (!out.empty() && (out.back() <= u' ' || out.back() == u'.')) out.pop_back();
  return out;
}

}  // namespace cp2::platform
