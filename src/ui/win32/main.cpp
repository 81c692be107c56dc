// cp2utf16.exe: start-up of the Win32 window and its message loop.
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <ole2.h>

#include <vector>

#include "conversion/messages.h"
#include "ui/win32/form1.h"

namespace {

// OLE on the UI thread as a single-threaded apartment, for the folder browser.
class OleScope {
 public:
  OleScope() : ok_(SUCCEEDED(OleInitialize(nullptr))) {}
  ~OleScope() {
    if (ok_) OleUninitialize();
  }
  OleScope(const OleScope&) = delete;
  OleScope& operator=(const OleScope&) = delete;

 private:
  bool ok_;
};

std::u16string ProgramFileName() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n < buf.size()) return std::u16string(buf.data(), buf.data() + n);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
  OleScope ole;
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  cp2::ui::TForm1 form(cp2::conversion::ApplicationTitle(ProgramFileName()));
  if (!form.Create(instance)) return 1;
  ShowWindow(form.Handle(), showCommand);
  UpdateWindow(form.Handle());
  SetFocus(form.Memo1);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) form.ProcessMessage(msg);
  return 0;
}
