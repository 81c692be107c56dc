// Fills the running window's file list for the screenshot of scripts/windows.sh, as a user
// would: the folder FOLDER in the folder box, subfolders ticked, then the scan button.
// Usage: windows_screenshot_fill.exe FOLDER   (exit 1 when the window or a control is missing)
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <iterator>

#include "window/description.h"

namespace {

using cp2::window::FindControl;

const wchar_t* W(const char16_t* text) {
  return reinterpret_cast<const wchar_t*>(text);
}

struct Search {
  const wchar_t* text;
  HWND found;
};

BOOL CALLBACK MatchText(HWND control, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  // WM_GETTEXT, not GetWindowTextW, which gives another program's edit box its first text.
  wchar_t text[256] = {};
  SendMessageW(control, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text));
  if (std::wcscmp(text, search->text) != 0) return TRUE;
  search->found = control;
  return FALSE;
}

// The control by the start text the description gives it.
HWND ControlOf(HWND form, const char* name) {
  Search search{W(FindControl(name)->text), nullptr};
  EnumChildWindows(form, MatchText, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: windows_screenshot_fill.exe FOLDER\n");
    return 2;
  }
  HWND form = nullptr;
  for (int tries = 0; tries < 120 && form == nullptr; ++tries) {
    form = FindWindowW(nullptr, W(cp2::window::kFormCaption));
    if (form == nullptr) Sleep(250);
  }
  if (form == nullptr) {
    std::fprintf(stderr, "windows_screenshot_fill: the window never appeared\n");
    return 1;
  }
  HWND folder = ControlOf(form, "ButtonedEdit1");
  HWND subfolders = ControlOf(form, "CheckBox2");
  HWND scan = ControlOf(form, "Button2");
  if (folder == nullptr || subfolders == nullptr || scan == nullptr) {
    std::fprintf(stderr, "windows_screenshot_fill: a control is missing\n");
    return 1;
  }
  SendMessageW(subfolders, BM_SETCHECK, BST_CHECKED, 0);
  // The box's change enables the scan button, as a folder chosen in the browser does.
  SendMessageW(folder, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[1]));
  SendMessageW(form, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(scan), BN_CLICKED),
               reinterpret_cast<LPARAM>(scan));
  return 0;
}
