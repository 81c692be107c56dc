// How long the Win32 window takes to fill its file list, and what the edit box costs for each
// way of filling it. Run under Wine by bench/window/win32_fill.sh.
//   win32_fill_bench window [LINES]
//     the real window, its scan reporting LINES paths (default 200,000, 109 characters each on
//     average, as in bench/scan's tree) as fast as it can: the time from the click until every
//     line is in the box and drawn, and the longest gap between two turns of the message loop.
//   win32_fill_bench edit WAY [LINES]
//     a bare edit box of the file list's style, size and font, filled at its end with every
//     turn of the message loop drawing it:
//       settext     one WM_SETTEXT of the whole text
//       K           EM_REPLACESEL of K lines at a time
//       grow:F      EM_REPLACESEL of max(1,000, what the box holds / F) lines at a time
//     "quiet," before a way turns drawing off (WM_SETREDRAW) around each insertion, "short,"
//     takes paths of about 20 characters, which need no wrapping, "own," gives the box a word
//     break procedure that asks Uniscribe about the wrapped line alone (Wine's own breaks the
//     box's whole text after each change).
#include <usp10.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "ui/win32/form1.h"
#include "window/description.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::u16string PathOf(int i) {
  const std::string n = std::to_string(i);
  return u"C:\\srv\\corpus\\scan_tree\\projects\\legacy-sources\\module-" +
         std::u16string(n.begin(), n.end()) +
         u"\\forms\\units\\a-rather-long-unit-name-of-the-kind-found-here.pas";
}

// The longest gap between two turns of the thread's message loop, seen by a timer that fires
// at every turn.
struct Pauses {
  static inline Clock::time_point last;
  static inline double longest = 0;
  static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
    longest = std::max(longest, MsSince(last));
    last = Clock::now();
  }
  UINT_PTR id;
  Pauses() {
    last = Clock::now();
    longest = 0;
    id = SetTimer(nullptr, 0, USER_TIMER_MINIMUM, &Tick);
  }
  ~Pauses() { KillTimer(nullptr, id); }
};

// A word break procedure that breaks only the line being wrapped, as Uniscribe would.
int CALLBACK LineBreaks(LPWSTR text, int at, int count, int action) {
  if (!text || count <= 0) return 0;
  at = std::clamp(at, 0, count);
  std::vector<SCRIPT_LOGATTR> attrs(static_cast<std::size_t>(count));
  SCRIPT_ANALYSIS analysis{};
  analysis.eScript = SCRIPT_UNDEFINED;
  if (FAILED(ScriptBreak(text, count, &analysis, attrs.data()))) return 0;
  if (action == WB_ISDELIMITER)
    return at < count && attrs[static_cast<std::size_t>(at)].fWhiteSpace;
  int i = at;
  if (action == WB_LEFT) {
    if (i > 0) --i;
    while (i > 0 && !attrs[static_cast<std::size_t>(i)].fSoftBreak) --i;
  } else {
    while (i < count && !attrs[static_cast<std::size_t>(i)].fSoftBreak) ++i;
  }
  return i;
}

void Pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

int Window(int count) {
  cp2::ui::TForm1 form(u"cp2utf16");
  if (!form.Create(GetModuleHandleW(nullptr))) return 2;
  form.SetMessageBox([](HWND, const std::u16string&, const std::u16string& text, UINT) {
    std::fwprintf(stderr, L"%ls\n", reinterpret_cast<const wchar_t*>(text.c_str()));
  });
  form.SetScan([count](const std::u16string&, const std::u16string&, bool,
                       const std::function<void(const std::u16string&)>& sink,
                       const cp2::platform::StopFlag& stop) {
    for (int i = 0; i < count && !stop.Requested(); ++i) sink(PathOf(i));
  });
  ShowWindow(form.Handle(), SW_SHOW);
  SetWindowTextW(form.ButtonedEdit1, L"C:\\");
  Pump();
  const Clock::time_point start = Clock::now();
  double longest = 0;
  {
    Pauses pauses;
    form.Button2Click();
    UpdateWindow(form.Memo1);
    longest = Pauses::longest;
  }
  const double fill = MsSince(start);
  std::size_t length = 0;
  for (int i = 0; i < count; ++i) length += PathOf(i).size() + 2;
  const bool whole = static_cast<std::size_t>(GetWindowTextLengthW(form.Memo1)) == length;
  std::printf("window: fill %.0f ms, longest pause %.0f ms, %d lines%s\n", fill, longest, count,
              whole ? "" : " NOT ALL SHOWN");
  return whole ? 0 : 1;
}

int Edit(std::wstring way, int count) {
  bool quiet = false, own = false, narrow = false;
  for (;;) {
    if (way.starts_with(L"quiet,")) {
      quiet = true;
      way.erase(0, 6);
    } else if (way.starts_with(L"short,")) {
      narrow = true;
      way.erase(0, 6);
    } else if (way.starts_with(L"own,")) {
      own = true;
      way.erase(0, 4);
    } else {
      break;
    }
  }
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"FillBench";
  RegisterClassW(&wc);
  HWND top = CreateWindowW(L"FillBench", L"fill", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 800, 600,
                           nullptr, nullptr, wc.hInstance, nullptr);
  const auto* memo = cp2::window::FindControl("Memo1");
  HWND box = CreateWindowExW(
      WS_EX_CLIENTEDGE, L"EDIT", L"",
      WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL,
      memo->left, memo->top, memo->width, memo->height, top, nullptr, wc.hInstance, nullptr);
  SendMessageW(box, EM_SETLIMITTEXT, 0, 0);
  const cp2::ui::FontHandle font(CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, 136, 0,
                                             0, 0, 0, L"AR PL UMing TW"));
  SendMessageW(box, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), TRUE);
  if (own) SendMessageW(box, EM_SETWORDBREAKPROC, 0, reinterpret_cast<LPARAM>(&LineBreaks));
  Pump();

  std::vector<std::u16string> lines;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    lines.push_back(narrow ? u"C:\\tree\\file" + std::u16string(n.begin(), n.end()) + u".pas\r\n"
                           : PathOf(i) + u"\r\n");
  }
  std::size_t fixed = 0, growth = 0;
  if (way.starts_with(L"grow:"))
    growth = std::wcstoul(way.c_str() + 5, nullptr, 10);
  else if (way != L"settext")
    fixed = std::wcstoul(way.c_str(), nullptr, 10);
  if (way != L"settext" && fixed == 0 && growth == 0) return 2;

  const Clock::time_point start = Clock::now();
  double longestCall = 0, longest = 0;
  int calls = 0;
  {
    Pauses pauses;
    std::size_t fed = 0;
    std::u16string batch;
    while (fed < lines.size()) {
      const std::size_t want = way == L"settext" ? lines.size()
                               : fixed != 0      ? fixed
                                                 : std::max<std::size_t>(1000, fed / growth);
      batch.clear();
      const std::size_t end = std::min(lines.size(), fed + want);
      for (; fed < end; ++fed) batch += lines[fed];
      const Clock::time_point call = Clock::now();
      if (quiet) SendMessageW(box, WM_SETREDRAW, FALSE, 0);
      if (way == L"settext") {
        SetWindowTextW(box, reinterpret_cast<const wchar_t*>(batch.c_str()));
      } else {
        const LRESULT at = GetWindowTextLengthW(box);
        SendMessageW(box, EM_SETSEL, at, at);
        SendMessageW(box, EM_REPLACESEL, FALSE,
                     reinterpret_cast<LPARAM>(reinterpret_cast<const wchar_t*>(batch.c_str())));
      }
      if (quiet) {
        SendMessageW(box, WM_SETREDRAW, TRUE, 0);
        InvalidateRect(box, nullptr, TRUE);
      }
      longestCall = std::max(longestCall, MsSince(call));
      ++calls;
      Pump();
    }
    UpdateWindow(box);
    longest = Pauses::longest;
  }
  const double fill = MsSince(start);
  std::size_t length = 0;
  for (const std::u16string& line : lines) length += line.size();
  const bool whole = static_cast<std::size_t>(GetWindowTextLengthW(box)) == length;
  const long rows = static_cast<long>(SendMessageW(box, EM_GETLINECOUNT, 0, 0));
  std::printf(
      "edit %s%s%s%ls: fill %.0f ms, %d insertions, longest %.0f ms, longest pause %.0f ms, "
      "%d lines in %ld rows%s\n",
      quiet ? "quiet," : "", own ? "own," : "", narrow ? "short," : "", way.c_str(), fill, calls,
      longestCall, longest, count, rows, whole ? "" : " NOT ALL SHOWN");
  DestroyWindow(top);
  return whole ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring what = argc > 1 ? argv[1] : L"window";
  if (what == L"window") return Window(argc > 2 ? _wtoi(argv[2]) : 200000);
  if (what == L"edit" && argc > 2) return Edit(argv[2], argc > 3 ? _wtoi(argv[3]) : 200000);
  std::fprintf(stderr, "usage: win32_fill_bench window [LINES] | edit WAY [LINES]\n");
  return 2;
}
