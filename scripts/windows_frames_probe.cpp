// Says where the running window's two text boxes lie on the screen, for the frame check of
// scripts/windows.sh: one line "DPI FORM MEMO1 MEMO2", each box as LEFT TOP RIGHT BOTTOM in
// screen pixels (this program is aware of the density, so nothing is scaled for it).
// Usage: windows_frames_probe.exe   (exit 1 when the window or a box is missing)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "window/description.h"

namespace {

const wchar_t* W(const char16_t* text) {
  return reinterpret_cast<const wchar_t*>(text);
}

BOOL CALLBACK CollectMemo(HWND control, LPARAM data) {
  wchar_t name[16] = {};
  GetClassNameW(control, name, 16);
  const LONG_PTR style = GetWindowLongPtrW(control, GWL_STYLE);
  if (CompareStringOrdinal(name, -1, L"Edit", -1, TRUE) == CSTR_EQUAL && (style & ES_MULTILINE))
    reinterpret_cast<std::vector<HWND>*>(data)->push_back(control);
  return TRUE;
}

void Print(const RECT& r) {
  std::printf(" %ld %ld %ld %ld", r.left, r.top, r.right, r.bottom);
}

}  // namespace

int wmain() {
  // Without this, Wine hands an unaware program coordinates scaled back to 96 dpi.
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  using DpiForWindowFn = UINT(WINAPI*)(HWND);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  const auto setContext = reinterpret_cast<SetContextFn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  const auto dpiForWindow = reinterpret_cast<DpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow")));
  if (setContext == nullptr || dpiForWindow == nullptr) {
    std::fprintf(stderr, "windows_frames_probe: this system has no per-window density\n");
    return 1;
  }
  setContext(reinterpret_cast<HANDLE>(-4));  // per monitor, version 2

  // Found once it shows, with its boxes: the window exists before its controls do.
  HWND form = nullptr;
  std::vector<HWND> memos;
  for (int tries = 0; tries < 120; ++tries) {
    memos.clear();
    form = FindWindowW(nullptr, W(cp2::window::kFormCaption));
    if (form != nullptr) EnumChildWindows(form, CollectMemo, reinterpret_cast<LPARAM>(&memos));
    if (form != nullptr && IsWindowVisible(form) && memos.size() == 2) break;
    Sleep(250);
  }
  if (form == nullptr || !IsWindowVisible(form)) {
    std::fprintf(stderr, "windows_frames_probe: the window never appeared\n");
    return 1;
  }
  if (memos.size() != 2) {
    std::fprintf(stderr, "windows_frames_probe: %zu text boxes of many lines, not 2\n",
                 memos.size());
    return 1;
  }
  std::vector<RECT> boxes(2);
  for (size_t i = 0; i < 2; ++i) GetWindowRect(memos[i], &boxes[i]);
  // Memo1 is the left one.
  std::sort(boxes.begin(), boxes.end(),
            [](const RECT& a, const RECT& b) { return a.left < b.left; });
  RECT whole{};
  GetWindowRect(form, &whole);
  std::printf("%u", dpiForWindow(form));
  Print(whole);
  for (const RECT& r : boxes) Print(r);
  std::printf("\n");
  return 0;
}
