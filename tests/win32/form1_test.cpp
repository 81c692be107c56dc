// The Win32 window checked against the window's table of tests/support: its start state, its
// geometry at the screen's pixel density, its focus order by real key presses, its fonts, and its
// commands driven through its handlers.
#include "ui/win32/form1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <cmath>

#include "support/test_support.h"
#include "support/window_table.h"

namespace cp2::ui {
namespace {

using test::kExpectedControls;
using test::TempDir;
using test::U;

// A length of the table at `dpi`, halves away from zero.
int AtDpi(int value, int dpi) {
  return static_cast<int>(std::lround(value * dpi / 96.0));
}

std::u16string TextOf(HWND control) {
  wchar_t buf[4096];
  const int n = GetWindowTextW(control, buf, 4096);
  return std::u16string(buf, buf + n);
}

// Calls `tick` from the window's own message loop every 10 ms or so, so during a command too.
class Ticker {
 public:
  explicit Ticker(std::function<void()> tick) {
    current = std::move(tick);
    id_ = SetTimer(nullptr, 0, USER_TIMER_MINIMUM, &Fire);
  }
  ~Ticker() {
    KillTimer(nullptr, id_);
    current = nullptr;
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  static void CALLBACK Fire(HWND, UINT, UINT_PTR, DWORD) {
    if (current) current();
  }
  static inline std::function<void()> current;
  UINT_PTR id_ = 0;
};

// The cursor `box` asks for when the mouse moves over it.
HCURSOR CursorOver(HWND box) {
  SendMessageW(box, WM_SETCURSOR, reinterpret_cast<WPARAM>(box),
               MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
  return GetCursor();
}

struct ShownMessage {
  std::u16string caption, text;
  UINT flags;
};

class Form1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(form.Create(GetModuleHandleW(nullptr)));
    form.SetMessageBox(
        [this](HWND, const std::u16string& caption, const std::u16string& text, UINT flags) {
          messages.push_back({caption, text, flags});
        });
  }
  HWND ByName(const std::string& name) {
    const std::pair<const char*, HWND> all[] = {{"Label1", form.Label1},
                                                {"Label2", form.Label2},
                                                {"Memo1", form.Memo1},
                                                {"Button2", form.Button2},
                                                {"Button3", form.Button3},
                                                {"Memo2", form.Memo2},
                                                {"ButtonedEdit1", form.ButtonedEdit1},
                                                {"CheckBox1", form.CheckBox1},
                                                {"Edit1", form.Edit1},
                                                {"CheckBox2", form.CheckBox2},
                                                {"Edit2", form.Edit2}};
    for (const auto& [n, h] : all)
      if (name == n) return h;
    return nullptr;
  }
  // `count` files of one line each, their paths in the file list.
  void WriteFiles(const TempDir& dir, int count) {
    std::string list;
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i) + ".pas";
      dir.Write(name, "\xB0\xA1\n");
      list += dir / name + "\r\n";
    }
    SetText(form.Memo1, list);
  }
  void SetText(HWND control, const std::string& text) {
    const std::u16string wide = U(text);
    SetWindowTextW(control, reinterpret_cast<const wchar_t*>(wide.c_str()));
  }

  // Presses `key` where the focus is, with `held` down: the key's messages are posted to the
  // thread's queue and taken through the window's message loop, as typed keys are.
  void Press(UINT key, std::initializer_list<UINT> held) {
    BYTE state[256] = {};
    for (UINT k : held) state[k] = 0x80;
    SetKeyboardState(state);
    const UINT scan = MapVirtualKeyW(key, MAPVK_VK_TO_VSC);
    for (UINT message : {WM_KEYDOWN, WM_KEYUP}) {
      PostMessageW(GetFocus(), message, key,
                   static_cast<LPARAM>(1 | (scan << 16) | (message == WM_KEYUP ? 0xC0000000u : 0)));
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        if (msg.message != WM_QUIT) form.ProcessMessage(msg);
    }
    const BYTE none[256] = {};
    SetKeyboardState(const_cast<BYTE*>(none));
  }

  // Types `c` where the focus is, through the window's message loop.
  void Type(wchar_t c) {
    PostMessageW(GetFocus(), WM_CHAR, c, 1);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
      if (msg.message != WM_QUIT) form.ProcessMessage(msg);
  }

  TForm1 form{u"cp2utf16"};
  std::vector<ShownMessage> messages;
};

TEST_F(Form1Test, StartsWithTheTablesInitialState) {
  EXPECT_EQ(TextOf(form.Handle()), test::kExpectedCaption);
  for (const test::ExpectedControl& c : kExpectedControls) {
    SCOPED_TRACE(c.name);
    HWND control = ByName(c.name);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(TextOf(control), c.text);
    EXPECT_EQ(IsWindowEnabled(control) != 0, c.enabled);
    EXPECT_EQ((GetWindowLongW(control, GWL_STYLE) & WS_TABSTOP) != 0, c.tab != 0);
    if (c.checkable) {
      EXPECT_EQ(SendMessageW(control, BM_GETCHECK, 0, 0), BST_UNCHECKED);
    }
  }
}

TEST_F(Form1Test, GeometryIsTheTableScaled) {
  const int dpi = form.Dpi();
  RECT client;
  GetClientRect(form.Handle(), &client);
  EXPECT_EQ(client.right, AtDpi(test::kExpectedClientWidth, dpi));
  EXPECT_EQ(client.bottom, AtDpi(test::kExpectedClientHeight, dpi));
  for (const test::ExpectedControl& c : kExpectedControls) {
    SCOPED_TRACE(c.name);
    RECT r;
    GetWindowRect(ByName(c.name), &r);
    MapWindowPoints(nullptr, form.Handle(), reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, AtDpi(c.left, dpi));
    EXPECT_EQ(r.top, AtDpi(c.top, dpi));
    // Labels are sized to their text, check boxes may grow for theirs (see below).
    if (std::string_view(c.name).starts_with("Label")) continue;
    if (std::string_view(c.name).starts_with("CheckBox"))
      EXPECT_GE(r.right, AtDpi(c.left + c.width, dpi));
    else
      EXPECT_EQ(r.right, AtDpi(c.left + c.width, dpi));
    EXPECT_EQ(r.bottom, AtDpi(c.top + c.height, dpi));
  }
}

// The dark pixels `control` paints of itself at its present size.
int InkOf(HWND control) {
  RECT r;
  GetClientRect(control, &r);
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, r.right, r.bottom);
  ReleaseDC(nullptr, screen);
  HGDIOBJ former = SelectObject(dc, bitmap);
  SendMessageW(control, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT | PRF_ERASEBKGND);
  int ink = 0;
  for (int x = 0; x < r.right; ++x)
    for (int y = 0; y < r.bottom; ++y) {
      const COLORREF c = GetPixel(dc, x, y);
      ink += GetRValue(c) + GetGValue(c) + GetBValue(c) < 3 * 96;
    }
  SelectObject(dc, former);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return ink;
}

// A check box shows its whole caption in the face it draws with (Wine's stand-in for PMingLiU
// drew "编码 *.unicode" cut after "unicod" in the form's 97 pixels): made wider, it shows nothing
// more. It stays clear of the next control on its row.
TEST_F(Form1Test, CheckBoxesShowTheirWholeCaption) {
  struct Case {
    HWND box;
    HWND next;  // the next control to its right
  };
  for (const Case& c : {Case{form.CheckBox1, form.Button2}, Case{form.CheckBox2, form.Label1}}) {
    SCOPED_TRACE(test::N(TextOf(c.box)));
    RECT box, next;
    GetWindowRect(c.box, &box);
    GetWindowRect(c.next, &next);
    EXPECT_LT(box.right, next.left);
    const int shown = InkOf(c.box);
    EXPECT_GT(shown, 0);
    SetWindowPos(c.box, nullptr, 0, 0, box.right - box.left + 60, box.bottom - box.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_EQ(InkOf(c.box), shown);
    SetWindowPos(c.box, nullptr, 0, 0, box.right - box.left, box.bottom - box.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

// Every Chinese character of the captions has a glyph in the font the control draws with:
// nothing is drawn as a missing-glyph box.
// Each control draws with the face the form gives it on Windows, or the face standing in for it
// here: the labels 宋体, every other control PMingLiU, the boxes that show names too (Windows
// links fonts for what the face lacks; the Qt window's extra faces are Linux's stand-in).
TEST_F(Form1Test, EachControlDrawsWithTheFormsFace) {
  for (const auto& c : test::kExpectedControls) {
    SCOPED_TRACE(c.name);
    LOGFONTW drawn{};
    ASSERT_GT(GetObjectW(reinterpret_cast<HFONT>(SendMessageW(ByName(c.name), WM_GETFONT, 0, 0)),
                         sizeof drawn, &drawn),
              0);
    const std::u16string face(reinterpret_cast<const char16_t*>(drawn.lfFaceName));
    const bool label = std::string_view(c.name).starts_with("Label");
    const std::u16string described = label ? u"宋体" : u"PMingLiU";
    const std::u16string standIn = label ? u"AR PL UMing CN" : u"AR PL UMing TW";
    EXPECT_TRUE(face == described || face == standIn) << test::N(face);
  }
}

// Where the two boxes meet, the shared border is Memo2's, as it is created after Memo1.
TEST_F(Form1Test, Memo2LiesOverMemo1) {
  const int dpi = form.Dpi();
  ShowWindow(form.Handle(), SW_SHOW);
  const int y = AtDpi(100, dpi);
  struct Case {
    int x;
    HWND expected;
  };
  for (const Case& c : {Case{AtDpi(470, dpi) - 1, form.Memo1}, Case{AtDpi(471, dpi), form.Memo2},
                        Case{AtDpi(472, dpi), form.Memo2}}) {
    SCOPED_TRACE(c.x);
    POINT at{c.x, y};
    ClientToScreen(form.Handle(), &at);
    EXPECT_EQ(WindowFromPoint(at), c.expected);
  }
}

TEST_F(Form1Test, ScrollBarOnlyWhenTheTextOverflows) {
  auto hasBar = [](HWND box) {
    SCROLLBARINFO info{};
    info.cbSize = sizeof info;
    return GetScrollBarInfo(box, OBJID_VSCROLL, &info) &&
           !(info.rgstate[0] & STATE_SYSTEM_INVISIBLE);
  };
  std::string lines, longLine;
  for (int i = 0; i < 60; ++i) lines += "line\r\n";
  for (int i = 0; i < 2000; ++i) longLine += "word ";
  struct Case {
    const char* what;
    std::string text;
    bool appended;  // as the commands add lines
    bool bar;
  };
  const Case cases[] = {
      {"empty", "", false, false},
      {"a few lines", "a\r\nb\r\nc", false, false},
      {"more lines than it shows", lines, false, true},
      {"added lines", lines, true, true},
      {"one line wrapped many times", longLine, false, true},
      {"emptied again", "", false, false},
  };
  for (HWND box : {form.Memo1, form.Memo2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.appended) {
        SetText(box, "");
        const std::u16string wide = U(c.text);
        SendMessageW(box, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(wide.c_str()));
      } else {
        SetText(box, c.text);
      }
      EXPECT_EQ(hasBar(box), c.bar);
    }
  }
}

TEST_F(Form1Test, CaptionsHaveRealGlyphs) {
  HDC dc = GetDC(form.Handle());
  for (HWND control : {form.Label1, form.Label2, form.Button2, form.Button3, form.CheckBox1,
                       form.CheckBox2, form.ButtonedEdit1}) {
    const std::u16string text = TextOf(control);
    SCOPED_TRACE(test::N(text));
    HGDIOBJ former =
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
    wchar_t face[LF_FACESIZE];
    GetTextFaceW(dc, LF_FACESIZE, face);
    std::vector<WORD> glyphs(text.size());
    ASSERT_NE(
        GetGlyphIndicesW(dc, reinterpret_cast<const wchar_t*>(text.c_str()),
                         static_cast<int>(text.size()), glyphs.data(), GGI_MARK_NONEXISTING_GLYPHS),
        GDI_ERROR);
    for (size_t i = 0; i < text.size(); ++i)
      EXPECT_NE(glyphs[i], 0xFFFF) << "U+" << std::hex << int(text[i]) << " has no glyph in "
                                   << test::N(std::u16string(face, face + wcslen(face)));
    SelectObject(dc, former);
  }
  ReleaseDC(form.Handle(), dc);
}

TEST_F(Form1Test, TabMovesTheFocusInTheWindowsOrder) {
  // The order the window is specified with, not the one it is built from.
  const std::vector<std::string> order(std::begin(test::kExpectedFocusOrder),
                                       std::end(test::kExpectedFocusOrder));
  struct Case {
    const char* keys;
    std::initializer_list<UINT> held;
    bool backwards;
    bool scanEnabled;  // a disabled button is passed over
  };
  // The start state first: the scan is enabled by the cases after it.
  const Case cases[] = {
      {"Tab at the start", {}, false, false},
      {"Tab", {}, false, true},
      {"Shift+Tab", {VK_SHIFT}, true, true},
      {"Ctrl+Tab", {VK_CONTROL}, false, true},
      {"Ctrl+Shift+Tab", {VK_CONTROL, VK_SHIFT}, true, true},
  };
  ShowWindow(form.Handle(), SW_SHOW);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    if (c.scanEnabled) SetText(form.ButtonedEdit1, "C:\\");
    ASSERT_EQ(IsWindowEnabled(form.Button2) != 0, c.scanEnabled);
    std::vector<std::string> expected;
    for (const std::string& name : order)
      if (c.scanEnabled || name != "Button2") expected.push_back(name);
    if (c.backwards) std::reverse(expected.begin() + 1, expected.end());
    expected.push_back("Memo1");  // round to the start
    SetFocus(form.Memo1);
    std::vector<std::string> visited = {"Memo1"};
    for (size_t i = 1; i < expected.size(); ++i) {
      Press(VK_TAB, c.held);
      std::string name = "?";
      for (const std::string& n : order)
        if (ByName(n) == GetFocus()) name = n;
      visited.push_back(name);
    }
    EXPECT_EQ(visited, expected);
    EXPECT_EQ(TextOf(form.Memo1), u"");
    EXPECT_EQ(TextOf(form.Memo2), u"");
  }
}

// Tab into a text box keeps its text and caret, so the next key adds to the list rather than
// replacing it; a one-line box entered so has its whole text selected, ready to retype.
TEST_F(Form1Test, TabIntoATextBoxKeepsItsText) {
  ShowWindow(form.Handle(), SW_SHOW);
  SetFocus(form.Memo1);
  for (wchar_t c : {L'a', L'b', L'c'}) Type(c);
  for (int i = 0; i < 20 && (i == 0 || GetFocus() != form.Memo1); ++i) Press(VK_TAB, {});
  ASSERT_EQ(GetFocus(), form.Memo1);
  Type(L'Z');
  EXPECT_EQ(TextOf(form.Memo1), u"abcZ");
  for (int i = 0; i < 20 && GetFocus() != form.Edit2; ++i) Press(VK_TAB, {});
  ASSERT_EQ(GetFocus(), form.Edit2);
  DWORD start = 0, end = 0;
  SendMessageW(form.Edit2, EM_GETSEL, reinterpret_cast<WPARAM>(&start),
               reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, 3u);  // "949"
}

TEST_F(Form1Test, FolderChoiceSetsTheBoxAndTheChangeEnablesTheScan) {
  std::vector<std::u16string> asked;
  std::optional<std::u16string> answer;
  form.SetFolderBrowser([&](HWND, const std::u16string& initial) {
    asked.push_back(initial);
    return answer;
  });
  form.ButtonedEdit1Click();
  EXPECT_EQ(TextOf(form.ButtonedEdit1), u"选择要转换的目录");
  EXPECT_FALSE(IsWindowEnabled(form.Button2));
  answer = u"C:\\";
  form.ButtonedEdit1Click();
  EXPECT_EQ(TextOf(form.ButtonedEdit1), u"C:\\");
  EXPECT_TRUE(IsWindowEnabled(form.Button2));
  EXPECT_EQ(asked, (std::vector<std::u16string>{u"C:\\", u"C:\\"}));
  // Emptying the box leaves the scan enabled.
  SetText(form.ButtonedEdit1, "");
  EXPECT_TRUE(IsWindowEnabled(form.Button2));
}

TEST_F(Form1Test, ScanThenConvertEndsWithOk) {
  TempDir dir;
  dir.Write("a.pas", "\xB0\xA1\n");
  dir.Write("b.txt", "x");
  SetText(form.ButtonedEdit1, dir.path());
  form.Button2Click();
  EXPECT_EQ(TextOf(form.Memo1), U(dir / "a.pas") + u"\r\n");
  SendMessageW(form.CheckBox1, BM_SETCHECK, BST_CHECKED, 0);
  form.Button3Click();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].caption, u"cp2utf16");
  EXPECT_EQ(messages[0].text, u"OK");
  EXPECT_EQ(messages[0].flags, static_cast<UINT>(MB_OK));
  EXPECT_EQ(test::ReadBytes(dir / "a.pas.Unicode"), test::Hex("FF FE 00 AC 0D 00 0A 00"));
  const std::u16string log = TextOf(form.Memo2);
  EXPECT_TRUE(log.starts_with(U(dir / "a.pas") + u"-")) << test::N(log);
  EXPECT_TRUE(log.ends_with(u"\r\n"));
}

TEST_F(Form1Test, FailureShowsTheErrorBoxAndKeepsTheLog) {
  TempDir dir;
  dir.Write("a.pas", "a");
  SetText(form.Memo1, dir / "a.pas" + "\r\n" + dir / "missing.pas");
  SendMessageW(form.CheckBox1, BM_SETCHECK, BST_CHECKED, 0);
  form.Button3Click();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].flags, static_cast<UINT>(MB_OK | MB_ICONSTOP));
  EXPECT_TRUE(messages[0].text.starts_with(u"Cannot open file \"")) << test::N(messages[0].text);
  EXPECT_TRUE(messages[0].text.ends_with(u".")) << test::N(messages[0].text);
  EXPECT_TRUE(TextOf(form.Memo2).starts_with(U(dir / "a.pas") + u"-"));

  messages.clear();
  SetText(form.Edit2, "-949");
  form.Button3Click();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, u"Invalid code page.");
  EXPECT_EQ(TextOf(form.Memo2), u"");
}

// Typing and clicks reach no control while a conversion runs, so it cannot start twice.
TEST_F(Form1Test, WhileAConversionRunsTheCursorIsBusyAndInputIsIgnored) {
  TempDir dir;
  WriteFiles(dir, 300);
  const std::u16string list = TextOf(form.Memo1);
  const HCURSOR wait = LoadCursorW(nullptr, IDC_WAIT);
  std::vector<HCURSOR> during;
  {
    Ticker ticker([&] {
      if (during.empty()) {
        PostMessageW(form.Memo1, WM_CHAR, L'x', 1);
        PostMessageW(form.Button3, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
        PostMessageW(form.Button3, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
      }
      during.push_back(CursorOver(form.Memo2));
    });
    form.Button3Click();
  }
  ASSERT_FALSE(during.empty()) << "the conversion ended before a tick";
  for (HCURSOR c : during) EXPECT_EQ(c, wait);
  EXPECT_NE(CursorOver(form.Memo2), wait);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, u"OK");
  EXPECT_EQ(TextOf(form.Memo1), list);
}

// Alt+F4 in a text box and the close box (its system command) during a conversion: the run
// stops at a file's end, no box is shown, and the window closes and ends the message loop.
TEST_F(Form1Test, ClosingDuringAConversionStopsItAndCloses) {
  struct Case {
    const char* way;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool toMemo;
  };
  const Case cases[] = {
      {"Alt+F4", WM_SYSKEYDOWN, VK_F4, 1 | (1 << 29), true},
      {"the close box", WM_SYSCOMMAND, SC_CLOSE, 0, false},
  };
  const int count = 2000;
  const std::string before = "\xB0\xA1\n", after = test::Hex("FF FE 00 AC 0D 00 0A 00");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    TForm1 window{u"cp2utf16"};
    ASSERT_TRUE(window.Create(GetModuleHandleW(nullptr)));
    std::vector<ShownMessage> shown;
    window.SetMessageBox([&](HWND, const std::u16string&, const std::u16string& text, UINT) {
      shown.push_back({u"", text, 0});
    });
    ShowWindow(window.Handle(), SW_SHOW);
    TempDir dir;
    std::string list;
    for (int i = 0; i < count; ++i) {
      dir.Write("f" + std::to_string(i) + ".pas", before);
      list += dir / ("f" + std::to_string(i) + ".pas") + "\r\n";
    }
    const std::u16string wide = U(list);
    SetWindowTextW(window.Memo1, reinterpret_cast<const wchar_t*>(wide.c_str()));
    bool asked = false;
    DWORD closedAt = 0;
    {
      // Once the first file is logged.
      Ticker ticker([&] {
        if (asked || GetWindowTextLengthW(window.Memo2) == 0) return;
        asked = true;
        closedAt = GetTickCount();
        PostMessageW(c.toMemo ? window.Memo1 : window.Handle(), c.message, c.wParam, c.lParam);
      });
      window.Button3Click();
    }
    ASSERT_TRUE(asked) << "the conversion ended before a tick";
    EXPECT_LT(GetTickCount() - closedAt, 5000u);
    bool quit = false;
    MSG msg;
    for (int i = 0; i < 100 && window.Handle(); ++i) {
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) quit = true;
        window.ProcessMessage(msg);
      }
      Sleep(10);
    }
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) quit = quit || msg.message == WM_QUIT;
    EXPECT_EQ(window.Handle(), nullptr);
    EXPECT_TRUE(quit);
    EXPECT_TRUE(shown.empty()) << test::N(shown.empty() ? u"" : shown[0].text);
    int converted = 0;
    for (int i = 0; i < count; ++i) {
      const std::string bytes = test::ReadBytes(dir / ("f" + std::to_string(i) + ".pas"));
      EXPECT_TRUE(bytes == before || bytes == after) << i;
      converted += bytes == after;
    }
    EXPECT_GE(converted, 1);
    EXPECT_LT(converted, count);
  }
}

// Closing the window during a scan, one that finds paths or one that walks without a match,
// stops the scan and closes the window.
TEST_F(Form1Test, ClosingDuringAScanStopsItAndCloses) {
  for (const bool finding : {true, false}) {
    SCOPED_TRACE(finding ? "finding paths" : "finding nothing");
    TForm1 window{u"cp2utf16"};
    ASSERT_TRUE(window.Create(GetModuleHandleW(nullptr)));
    std::vector<ShownMessage> shown;
    window.SetMessageBox([&](HWND, const std::u16string&, const std::u16string& text, UINT) {
      shown.push_back({u"", text, 0});
    });
    bool stopSeen = false;
    window.SetScan([&](const std::u16string&, const std::u16string&, bool,
                       const std::function<void(const std::u16string&)>& sink,
                       const platform::StopFlag& stop) {
      sink(u"C:\\first.pas");
      // Ends only by the stop, as a scan of a tree without end would.
      while (!stop.Requested()) {
        if (finding) sink(u"C:\\more.pas");
        Sleep(0);
      }
      stopSeen = true;
      if (finding) sink(u"C:\\after the stop.pas");
    });
    ShowWindow(window.Handle(), SW_SHOW);
    bool asked = false;
    DWORD closedAt = 0;
    {
      Ticker ticker([&] {
        if (asked || GetWindowTextLengthW(window.Memo1) == 0) return;
        asked = true;
        closedAt = GetTickCount();
        PostMessageW(window.Handle(), WM_SYSCOMMAND, SC_CLOSE, 0);
      });
      window.Button2Click();
    }
    ASSERT_TRUE(asked);
    EXPECT_TRUE(stopSeen);
    EXPECT_LT(GetTickCount() - closedAt, 3000u);
    MSG msg;
    for (int i = 0; i < 100 && window.Handle(); ++i) {
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) window.ProcessMessage(msg);
      Sleep(10);
    }
    EXPECT_EQ(window.Handle(), nullptr);
    EXPECT_TRUE(shown.empty());
  }
}

// A scan that finds paths faster than the list takes them fills the list as it goes, over
// many turns of the message loop, and ends with every path in order.
TEST_F(Form1Test, ScanFillsTheListAsItGoes) {
  const int count = 20000;
  form.SetScan([&](const std::u16string&, const std::u16string&, bool,
                   const std::function<void(const std::u16string&)>& sink,
                   const platform::StopFlag&) {
    for (int i = 0; i < count; ++i) sink(U("C:\\tree\\file" + std::to_string(i) + ".pas"));
  });
  std::u16string expected;
  for (int i = 0; i < count; ++i) expected += U("C:\\tree\\file" + std::to_string(i) + ".pas\r\n");
  SetText(form.ButtonedEdit1, "C:\\");
  ShowWindow(form.Handle(), SW_SHOW);
  int partial = 0;
  {
    Ticker ticker([&] {
      const LRESULT lines = SendMessageW(form.Memo1, EM_GETLINECOUNT, 0, 0) - 1;
      if (lines > 0 && lines < count) ++partial;
    });
    form.Button2Click();
  }
  EXPECT_GE(partial, 2);
  const int length = GetWindowTextLengthW(form.Memo1);
  std::u16string all(static_cast<size_t>(length) + 1, u'\0');
  GetWindowTextW(form.Memo1, reinterpret_cast<wchar_t*>(all.data()), length + 1);
  all.resize(static_cast<size_t>(length));
  EXPECT_EQ(all, expected);
  EXPECT_TRUE(messages.empty());
}

// Splits `text` at its line breaks.
std::vector<std::u16string> Lines(const std::u16string& text) {
  std::vector<std::u16string> lines(1);
  for (char16_t c : text) {
    if (c == u'\n')
      lines.emplace_back();
    else
      lines.back() += c;
  }
  return lines;
}

int WidthOf(HFONT font, const std::u16string& line) {
  HDC dc = GetDC(nullptr);
  HGDIOBJ former = SelectObject(dc, font);
  SIZE extent{};
  GetTextExtentPoint32W(dc, reinterpret_cast<const wchar_t*>(line.c_str()),
                        static_cast<int>(line.size()), &extent);
  SelectObject(dc, former);
  ReleaseDC(nullptr, dc);
  return extent.cx;
}

TEST(WrapForMessageBoxTest, LinesFitAndBreakWhereTheTextAllows) {
  const FontHandle font(CreateFontW(-12, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                    0, 0, 0, 0, L"Tahoma"));
  const int width = 200;
  std::u16string path = u"C:\\", words, solid, pairs;
  for (int i = 0; i < 12; ++i) path += u"folder" + std::u16string(1, u'a' + i) + u"\\";
  path += u"file.pas";
  for (int i = 0; i < 30; ++i) words += u"word ";
  for (int i = 0; i < 80; ++i) solid += u"x";
  for (int i = 0; i < 40; ++i) pairs += u"\U0001F600";
  struct Case {
    const char* what;
    std::u16string text;
    std::u16string breaksAfter;  // what each line but the last ends with; empty: anything
  };
  const Case cases[] = {
      {"short", u"Invalid code page.", u""},
      {"a path", u"Cannot open file \"" + path + u"\".", u" \\"},
      {"words", words, u" "},
      {"no break chance", solid, u""},
      {"surrogate pairs", pairs, u""},
      {"its own line breaks", u"a\n\nb\n", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string wrapped = WrapForMessageBox(c.text, font.get(), width);
    std::u16string joined;
    const std::vector<std::u16string> lines = Lines(wrapped);
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(test::N(lines[i]));
      EXPECT_LE(WidthOf(font.get(), lines[i]), width);
      EXPECT_FALSE(!lines[i].empty() && lines[i].back() >= 0xD800 && lines[i].back() < 0xDC00);
      if (i + 1 < lines.size() && !c.breaksAfter.empty() && !lines[i].empty()) {
        EXPECT_NE(c.breaksAfter.find(lines[i].back()), std::u16string::npos);
      }
      joined += lines[i];
    }
    if (c.text.find(u'\n') != std::u16string::npos) {
      EXPECT_EQ(wrapped, c.text);
    } else {
      EXPECT_EQ(joined, c.text);
      EXPECT_EQ(lines.size() > 1, WidthOf(font.get(), c.text) > width);
    }
  }
}

// The error box of a long path is wrapped as the message box would not.
TEST_F(Form1Test, LongErrorMessageIsWrapped) {
  TempDir dir;
  std::string deep = dir.path();
  for (int i = 0; i < 6; ++i) deep += "\\a-rather-long-folder-name-" + std::to_string(i);
  SetText(form.Memo1, deep + "\\missing.pas");
  form.Button3Click();
  ASSERT_EQ(messages.size(), 1u);
  const std::vector<std::u16string> lines = Lines(messages[0].text);
  EXPECT_GT(lines.size(), 1u) << test::N(messages[0].text);
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
  const FontHandle font(CreateFontIndirectW(&metrics.lfMessageFont));
  std::u16string joined;
  for (const auto& line : lines) {
    EXPECT_LE(WidthOf(font.get(), line), AtDpi(480, form.Dpi())) << test::N(line);
    joined += line;
  }
  EXPECT_TRUE(joined.starts_with(u"Cannot open file \"" + U(deep + "\\missing.pas") + u"\""))
      << test::N(joined);
}

}  // namespace
}  // namespace cp2::ui
