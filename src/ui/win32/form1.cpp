// The Win32 face of the main window: controls built from the window's description, scaled for
// the screen's pixel density, and the handlers that read them, run the shared commands and show
// the outcome.
#include "ui/win32/form1.h"

#include <commctrl.h>
#include <shlobj.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <string_view>
#include <vector>

#include "window/description.h"

namespace cp2::ui {
namespace {

using namespace window;

constexpr wchar_t kClassName[] = L"TForm1";
constexpr UINT kFolderBoxClicked = WM_APP + 1;
constexpr UINT kRepaintFrames = WM_APP + 2;

const wchar_t* W(const char16_t* text) {
  return reinterpret_cast<const wchar_t*>(text);
}

std::u16string TextOf(HWND control) {
  const int length = GetWindowTextLengthW(control);
  std::u16string text(static_cast<size_t>(length) + 1, u'\0');
  const int got = GetWindowTextW(control, reinterpret_cast<wchar_t*>(text.data()), length + 1);
  text.resize(static_cast<size_t>(got > 0 ? got : 0));
  return text;
}

// The extent of a control's text drawn in `font`; with `digit`, also the width of a '0' in it.
SIZE TextExtent(HWND control, HFONT font, INT* digit = nullptr) {
  const std::u16string text = TextOf(control);
  HDC dc = GetDC(control);
  HGDIOBJ former = SelectObject(dc, font);
  SIZE extent{};
  GetTextExtentPoint32W(dc, W(text.c_str()), static_cast<int>(text.size()), &extent);
  if (digit) GetCharWidth32W(dc, L'0', L'0', digit);
  SelectObject(dc, former);
  ReleaseDC(control, dc);
  return extent;
}

bool Checked(HWND box) {
  return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// The window's pixel density: per monitor where the system tells it (Windows 10 on).
int DpiOf(HWND hwnd) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto getDpiForWindow = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (getDpiForWindow && hwnd) return static_cast<int>(getDpiForWindow(hwnd));
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : kDesignDpi;
}

int CALLBACK FaceFound(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

bool HasFace(const char16_t* face, int charset) {
  LOGFONTW query{};
  query.lfCharSet = static_cast<BYTE>(charset);
  wcsncpy(query.lfFaceName, W(face), LF_FACESIZE - 1);
  bool found = false;
  HDC screen = GetDC(nullptr);
  EnumFontFamiliesExW(screen, &query, FaceFound, reinterpret_cast<LPARAM>(&found), 0);
  ReleaseDC(nullptr, screen);
  return found;
}

// The described face where the system has it, else its stand-in; failing both, the system's
// font mapper picks a face of the character set.
FontHandle MakeFont(const FontDescription& d, int dpi) {
  const char16_t* face =
      FaceToUse(d, [&d](const char16_t* name) { return HasFace(name, d.charset); });
  return FontHandle(CreateFontW(Scaled(d.height, dpi), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                static_cast<DWORD>(d.charset), OUT_DEFAULT_PRECIS,
                                CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                                W(face)));
}

struct ClassAndStyle {
  const wchar_t* windowClass;
  DWORD style;
  DWORD exStyle;
};

ClassAndStyle StyleOf(ControlKind kind) {
  switch (kind) {
    case ControlKind::kLabel:
      return {L"STATIC", SS_LEFT | SS_NOPREFIX, 0};
    case ControlKind::kMemo:
      // Word wrap (no horizontal scrolling); the vertical scroll bar is shown by FitScrollBar.
      // The selection shows only where the focus is, as in the other boxes.
      return {L"EDIT", WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL,
              WS_EX_CLIENTEDGE};
    case ControlKind::kButton:
      return {L"BUTTON", WS_TABSTOP | BS_PUSHBUTTON, 0};
    case ControlKind::kEdit:
    case ControlKind::kButtonedEdit:
      return {L"EDIT", WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE};
    case ControlKind::kCheckBox:
      return {L"BUTTON", WS_TABSTOP | BS_AUTOCHECKBOX, 0};
  }
  return {L"STATIC", 0, 0};
}

}  // namespace

TForm1::TForm1(std::u16string applicationTitle)
    : applicationTitle_(std::move(applicationTitle)),
      browseForFolder_(&BrowseForFolder),
      showMessageBox_(
          [](HWND owner, const std::u16string& caption, const std::u16string& text, UINT flags) {
            MessageBoxW(owner, W(text.c_str()), W(caption.c_str()), flags);
          }) {}

TForm1::~TForm1() {
  if (hwnd_) DestroyWindow(hwnd_);
}

HWND* TForm1::Control(const char* name) {
  struct Named {
    const char* name;
    HWND TForm1::*member;
  };
  static constexpr Named kMembers[] = {
      {"Memo1", &TForm1::Memo1},
      {"Memo2", &TForm1::Memo2},
      {"Edit1", &TForm1::Edit1},
      {"Edit2", &TForm1::Edit2},
      {"ButtonedEdit1", &TForm1::ButtonedEdit1},
      {"CheckBox1", &TForm1::CheckBox1},
      {"CheckBox2", &TForm1::CheckBox2},
      {"Button2", &TForm1::Button2},
      {"Button3", &TForm1::Button3},
      {"Label1", &TForm1::Label1},
      {"Label2", &TForm1::Label2},
  };
  for (const Named& m : kMembers)
    if (std::strcmp(m.name, name) == 0) return &(this->*m.member);
  return nullptr;
}

bool TForm1::Create(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &TForm1::WindowProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, L"MAINICON");
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance, L"MAINICON", IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), 0));
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  wc.lpszClassName = kClassName;
  if (!GetClassInfoExW(instance, kClassName, &wc) && !RegisterClassExW(&wc)) return false;

  const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  hwnd_ = CreateWindowExW(WS_EX_CONTROLPARENT, kClassName, W(kFormCaption), style, CW_USEDEFAULT,
                          CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance,
                          this);
  if (!hwnd_) return false;

  // Created in focus order, so that Tab follows it; the labels take no focus.
  std::vector<const ControlDescription*> order;
  for (const auto& c : kControls) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->tab < b->tab; });
  for (const ControlDescription* c : order) {
    const ClassAndStyle s = StyleOf(c->kind);
    HWND control =
        CreateWindowExW(s.exStyle, s.windowClass, W(c->text),
                        WS_CHILD | WS_VISIBLE | s.style | (c->enabled ? 0 : WS_DISABLED), c->left,
                        c->top, c->width, c->height, hwnd_, nullptr, instance, nullptr);
    if (!control) return false;
    *Control(c->name) = control;
    if (c->kind == ControlKind::kMemo || c->kind == ControlKind::kEdit ||
        c->kind == ControlKind::kButtonedEdit)
      SendMessageW(control, EM_SETLIMITTEXT, 0, 0);  // no length limit
  }
  // Windows takes the focus order from the stacking order, so stacking follows the focus
  // order here; Layout cuts what a later control covers out of the earlier one instead.
  for (const ControlDescription* c : order)
    SetWindowPos(*Control(c->name), HWND_BOTTOM, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  SetWindowSubclass(ButtonedEdit1, &TForm1::FolderBoxProc, 1, reinterpret_cast<DWORD_PTR>(this));
  SetWindowSubclass(Memo1, &TForm1::MemoProc, 1, 0);
  SetWindowSubclass(Memo2, &TForm1::MemoProc, 1, 0);

  Layout(DpiOf(hwnd_));
  FormCreate();
  return true;
}

void TForm1::Layout(int dpi) {
  dpi_ = dpi;
  // The name boxes too: the system links fonts to the form's for what it lacks.
  static_assert(!kNameFaces.Given(), "a face of the description that this window would not draw");
  formFont_ = MakeFont(kFormFont, dpi);
  label1Font_ = MakeFont(kLabel1Font, dpi);
  label2Font_ = MakeFont(kLabel2Font, dpi);
  for (const auto& c : kControls) {
    HWND control = *Control(c.name);
    // Edges are scaled, so that edges that meet still meet.
    const int left = Scaled(c.left, dpi), top = Scaled(c.top, dpi);
    MoveWindow(control, left, top, Scaled(c.left + c.width, dpi) - left,
               Scaled(c.top + c.height, dpi) - top, TRUE);
    HFONT font = c.font == FontRole::kLabel1   ? label1Font_.get()
                 : c.font == FontRole::kLabel2 ? label2Font_.get()
                                               : formFont_.get();
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    if (c.kind == ControlKind::kLabel) FitToText(control, font);
    if (c.kind == ControlKind::kCheckBox)
      SetWindowPos(control, nullptr, 0, 0, CheckBoxWidth(c, CaptionNeed(control, font), dpi),
                   Scaled(c.top + c.height, dpi) - top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // A later control of the description lies on top (Memo2's left border over Memo1's right
  // one), whatever the stacking order says.
  for (size_t i = 0; i < std::size(kControls); ++i) {
    HWND control = *Control(kControls[i].name);
    RECT own;
    GetWindowRect(control, &own);
    HRGN visible = CreateRectRgn(0, 0, own.right - own.left, own.bottom - own.top);
    bool covered = false;
    for (size_t j = i + 1; j < std::size(kControls); ++j) {
      RECT other, common;
      GetWindowRect(*Control(kControls[j].name), &other);
      if (!IntersectRect(&common, &own, &other)) continue;
      OffsetRect(&common, -own.left, -own.top);
      HRGN cut = CreateRectRgnIndirect(&common);
      CombineRgn(visible, visible, cut, RGN_DIFF);
      DeleteObject(cut);
      covered = true;
    }
    if (!covered) {
      DeleteObject(visible);
      visible = nullptr;
    }
    SetWindowRgn(control, visible, TRUE);  // the window owns the region from here
  }
  FitScrollBar(Memo1);
  FitScrollBar(Memo2);
  PostMessageW(hwnd_, kRepaintFrames, 0, 0);
}

// A bar only when the text has more lines than the box shows.
void TForm1::FitScrollBar(HWND box) {
  static thread_local bool fitting = false;  // showing the bar resizes the box, which calls here
  if (fitting) return;
  fitting = true;
  RECT text{};
  SendMessageW(box, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&text));
  HDC dc = GetDC(box);
  HGDIOBJ former = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(box, WM_GETFONT, 0, 0)));
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, former);
  ReleaseDC(box, dc);
  const LRESULT lines = SendMessageW(box, EM_GETLINECOUNT, 0, 0);
  const LONG shown = metrics.tmHeight > 0 ? (text.bottom - text.top) / metrics.tmHeight : 0;
  ShowScrollBar(box, SB_VERT, lines > shown);
  fitting = false;
}

// What a check box needs to show its whole caption in `font`: the mark, the text, and a digit's
// width on either side of the text (the gap after the mark and the focus frame's margin; under
// Wine, BCM_GETIDEALSIZE left the caption cut).
int TForm1::CaptionNeed(HWND box, HFONT font) {
  INT digit = 0;
  const SIZE extent = TextExtent(box, font, &digit);
  return Scaled(13, dpi_) + 2 * digit + extent.cx;
}

// Labels are as wide and high as their text in their font, from their top-left corner.
void TForm1::FitToText(HWND label, HFONT font) {
  const SIZE extent = TextExtent(label, font);
  SetWindowPos(label, nullptr, 0, 0, extent.cx, extent.cy,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT CALLBACK TForm1::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* form = static_cast<TForm1*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    form->hwnd_ = hwnd;
  }
  auto* form = reinterpret_cast<TForm1*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!form) return DefWindowProcW(hwnd, message, wParam, lParam);
  return form->Handle(message, wParam, lParam);
}

// A click: the left button pressed on the folder box and released over it. The second press
// of a double click comes as WM_LBUTTONDBLCLK and is no click.
LRESULT CALLBACK TForm1::FolderBoxProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                       UINT_PTR, DWORD_PTR data) {
  auto* form = reinterpret_cast<TForm1*>(data);
  const LRESULT result = DefSubclassProc(hwnd, message, wParam, lParam);
  if (message == WM_LBUTTONDOWN) form->folderBoxPressed_ = true;
  if (message == WM_LBUTTONUP && form->folderBoxPressed_) {
    form->folderBoxPressed_ = false;
    RECT client;
    GetClientRect(hwnd, &client);
    const POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
    if (PtInRect(&client, at)) PostMessageW(form->hwnd_, kFolderBoxClicked, 0, 0);
  }
  return result;
}

// A multi-line edit box asks for every key; the boxes take no tabs, so Tab (with Shift or Ctrl
// too) is left to the dialog navigation. Nor does the dialog select a box's whole text when Tab
// enters it: the next key would replace the file list.
LRESULT CALLBACK TForm1::MemoProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                  DWORD_PTR) {
  LRESULT result = DefSubclassProc(hwnd, message, wParam, lParam);
  switch (message) {
    case WM_SETTEXT:
    case EM_REPLACESEL:
    case WM_CHAR:
    case WM_KEYDOWN:
    case WM_PASTE:
    case WM_CUT:
    case WM_CLEAR:
    case WM_UNDO:
    case EM_UNDO:
    case WM_SIZE:
    case WM_SETFONT:
      FitScrollBar(hwnd);
      break;
    default:
      break;
  }
  if (message == WM_GETDLGCODE) result &= ~DLGC_HASSETSEL;
  if (message == WM_GETDLGCODE && lParam) {
    const MSG* key = reinterpret_cast<const MSG*>(lParam);
    // VK_TAB is also the tab character of WM_CHAR.
    if ((key->message == WM_KEYDOWN || key->message == WM_CHAR) && key->wParam == VK_TAB)
      result &= ~(DLGC_WANTTAB | DLGC_WANTALLKEYS);
  }
  return result;
}

void TForm1::ProcessMessage(MSG& msg) {
  if (hwnd_ && IsDialogMessageW(hwnd_, &msg)) return;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}

LRESULT TForm1::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: {
      // The client area of the description, scaled, whatever the frame takes.
      const int dpi = DpiOf(hwnd_);
      RECT r{0, 0, Scaled(kClientWidth, dpi), Scaled(kClientHeight, dpi)};
      AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongW(hwnd_, GWL_STYLE)), FALSE,
                         static_cast<DWORD>(GetWindowLongW(hwnd_, GWL_EXSTYLE)));
      SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_COMMAND: {
      const HWND from = reinterpret_cast<HWND>(lParam);
      const UINT code = HIWORD(wParam);
      if (from == ButtonedEdit1 && code == EN_CHANGE) ButtonedEdit1Change();
      if (from == Button2 && code == BN_CLICKED) Button2Click();
      if (from == Button3 && code == BN_CLICKED) Button3Click();
      return 0;
    }
    case kFolderBoxClicked:
      ButtonedEdit1Click();
      return 0;
    case WM_SHOWWINDOW:
      // Under Wine at 144 dpi the first paint leaves Memo2's left border, which lies over
      // Memo1, unpainted; the boxes' frames are painted again once the window shows.
      if (wParam) PostMessageW(hwnd_, kRepaintFrames, 0, 0);
      break;
    case kRepaintFrames:
      RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_ALLCHILDREN);
      return 0;
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
      const ControlDescription* label2 = FindControl("Label2");
      SetTextColor(dc,
                   reinterpret_cast<HWND>(lParam) == *Control(label2->name) &&
                           label2->font == FontRole::kLabel2
                       ? RGB(kLabel2Colour >> 16, (kLabel2Colour >> 8) & 0xFF, kLabel2Colour & 0xFF)
                       : GetSysColor(COLOR_WINDOWTEXT));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_CLOSE:
      // The run ends first; the command closes the window when it returns.
      if (busy_) {
        closing_ = true;
        if (run_) run_->RequestStop();
        return 0;
      }
      break;
    case WM_SETCURSOR:
      // The class cursor would put the arrow back at the first move; children ask here first.
      if (busy_) {
        SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        return TRUE;
      }
      break;
    case WM_ACTIVATE:
      // The caret starts in the file list.
      if (LOWORD(wParam) != WA_INACTIVE && GetFocus() == nullptr) SetFocus(Memo1);
      return 0;
    case 0x02E0: {  // WM_DPICHANGED: everything scales, the client area included.
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      Layout(HIWORD(wParam));
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      hwnd_ = nullptr;
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, wParam, lParam);
}

void TForm1::FormCreate() {}

void TForm1::ButtonedEdit1Click() {
  // The browser always starts at the first drive, whatever the box holds.
  const std::optional<std::u16string> chosen = browseForFolder_(hwnd_, kInitialFolder);
  if (!chosen) return;
  if (TextOf(ButtonedEdit1) != *chosen) SetWindowTextW(ButtonedEdit1, W(chosen->c_str()));
}

void TForm1::ButtonedEdit1Change() {
  EnableWindow(Button2, TRUE);
}

void TForm1::Button2Click() {
  Dispatch([this] {
    SetWindowTextW(Memo1, L"");
    std::size_t leftOut = 0;
    if (RunInWorker(Memo1, ScanWork(TextOf(ButtonedEdit1), TextOf(Edit1), Checked(CheckBox2),
                                    leftOut, scan_))) {
      PostMessageW(hwnd_, WM_CLOSE, 0, 0);
      return;
    }
    if (leftOut != 0) AppendLines(Memo2, LeftOutNote(leftOut) + u"\r\n");
  });
}

void TForm1::Button3Click() {
  Dispatch([this] {
    SetWindowTextW(Memo2, L"");
    if (RunInWorker(Memo2, ConvertWork(TextOf(Edit2), TextOf(Memo1), Checked(CheckBox1)))) {
      PostMessageW(hwnd_, WM_CLOSE, 0, 0);
      return;
    }
    ShowMessage(kClosingMessage, 0);
  });
}

void TForm1::Dispatch(const std::function<void()>& command) {
  if (const auto text = Attempt(command)) ShowMessage(*text, MB_ICONSTOP);
}

void TForm1::ShowMessage(const std::u16string& text, UINT icon) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
  const FontHandle font(CreateFontIndirectW(&metrics.lfMessageFont));
  showMessageBox_(hwnd_, applicationTitle_,
                  WrapForMessageBox(text, font.get(), Scaled(kMessageTextWidth, dpi_)),
                  MB_OK | icon);
}

std::u16string WrapForMessageBox(const std::u16string& text, HFONT font, int width) {
  HDC dc = GetDC(nullptr);
  HGDIOBJ former = SelectObject(dc, font);
  std::u16string wrapped;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    std::u16string_view rest(text.data() + start, end - start);
    while (!rest.empty()) {
      INT fit = 0;
      SIZE extent{};
      GetTextExtentExPointW(dc, W(std::u16string(rest).c_str()), static_cast<int>(rest.size()),
                            width, &fit, nullptr, &extent);
      size_t take = rest.size();
      if (static_cast<size_t>(fit) < rest.size()) {
        take = static_cast<size_t>(fit > 0 ? fit : 1);
        // A surrogate pair stays whole.
        if (take < rest.size() && take > 0 && rest[take - 1] >= 0xD800 && rest[take - 1] < 0xDC00)
          take = take > 1 ? take - 1 : take + 1;
        const size_t chance = rest.substr(0, take).find_last_of(u" \\/");
        if (chance != std::u16string_view::npos && chance + 1 < take) take = chance + 1;
      }
      wrapped += rest.substr(0, take);
      rest.remove_prefix(take);
      if (!rest.empty()) wrapped += u'\n';
    }
    if (end < text.size()) wrapped += u'\n';
    start = end + 1;
  }
  SelectObject(dc, former);
  ReleaseDC(nullptr, dc);
  return wrapped;
}

namespace {

// Input to the window while a command runs: only what closes, moves or sizes it goes through.
bool BlockedWhileRunning(const MSG& msg, HWND window) {
  if (msg.hwnd != window && !IsChild(window, msg.hwnd)) return false;
  if (msg.message >= WM_NCMOUSEMOVE && msg.message <= WM_NCXBUTTONDBLCLK) return false;
  if (msg.message == WM_SYSKEYDOWN || msg.message == WM_SYSKEYUP) return msg.wParam != VK_F4;
  return (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST) ||
         (msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST);
}

// An event object, closed with its owner.
class EventHandle {
 public:
  EventHandle() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~EventHandle() {
    if (event_) CloseHandle(event_);
  }
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
  HANDLE get() const noexcept { return event_; }

 private:
  HANDLE event_;
};

}  // namespace

void TForm1::AppendLines(HWND box, const std::u16string& lines) {
  const LRESULT end = GetWindowTextLengthW(box);
  SendMessageW(box, EM_SETSEL, end, end);
  SendMessageW(box, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(W(lines.c_str())));
}

bool TForm1::RunInWorker(HWND box, CommandWork work) {
  const EventHandle ended;
  HANDLE wake = ended.get();
  CommandRun run(std::move(work), u"\r\n", [wake] { SetEvent(wake); });
  LineFeeder feeder(run);
  auto append = [&](const std::u16string& lines) { AppendLines(box, lines); };
  // The window stays enabled, since a disabled one cannot be closed; its input is filtered.
  struct Busy {
    TForm1& form;
    HCURSOR former;
    Busy(TForm1& f, CommandRun& run) : form(f), former(SetCursor(LoadCursorW(nullptr, IDC_WAIT))) {
      form.busy_ = true;
      form.closing_ = false;
      form.run_ = &run;
    }
    ~Busy() {
      form.busy_ = false;
      form.run_ = nullptr;
      SetCursor(former);
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
  } busy(*this, run);
  bool quit = false;
  bool more = false;  // lines are waiting: back as soon as the messages are handled
  // A closing window takes no more lines and waits only for the work's end.
  while (closing_ ? !run.Ended() : !run.Finished()) {
    MsgWaitForMultipleObjects(1, &wake, FALSE, more ? 0 : 50, QS_ALLINPUT);
    more = !closing_ && feeder.Feed(append);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        quit = true;
        continue;
      }
      if (BlockedWhileRunning(msg, hwnd_)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  const std::exception_ptr failure = run.Wait();
  if (!closing_) feeder.FeedAll(append);
  if (quit) PostQuitMessage(0);
  // What went wrong after the close was asked for is no longer the user's to read.
  if (failure && !closing_) std::rethrow_exception(failure);
  return closing_;
}

namespace {

int CALLBACK BrowserEvent(HWND browser, UINT message, LPARAM, LPARAM data) {
  if (message != BFFM_INITIALIZED) return 0;
  const auto* request = reinterpret_cast<const std::pair<HWND, std::u16string>*>(data);
  SendMessageW(browser, BFFM_SETSELECTIONW, TRUE,
               reinterpret_cast<LPARAM>(W(request->second.c_str())));
  // Centred on the monitor nearest to the main window.
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  RECT r;
  if (GetMonitorInfoW(MonitorFromWindow(request->first, MONITOR_DEFAULTTONEAREST), &monitor) &&
      GetWindowRect(browser, &r)) {
    const RECT& work = monitor.rcWork;
    SetWindowPos(browser, nullptr, work.left + (work.right - work.left - (r.right - r.left)) / 2,
                 work.top + (work.bottom - work.top - (r.bottom - r.top)) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER);
  }
  return 0;
}

}  // namespace

std::optional<std::u16string> BrowseForFolder(HWND owner, const std::u16string& initialFolder) {
  const std::pair<HWND, std::u16string> request{owner, initialFolder};
  BROWSEINFOW info{};
  info.hwndOwner = nullptr;  // no parent window; the program's windows are disabled instead
  info.lpszTitle = W(kFolderInstruction);
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE | BIF_NONEWFOLDERBUTTON;
  info.lpfn = BrowserEvent;
  info.lParam = reinterpret_cast<LPARAM>(&request);
  EnableWindow(owner, FALSE);
  PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
  EnableWindow(owner, TRUE);
  SetForegroundWindow(owner);
  if (!chosen) return std::nullopt;
  wchar_t path[MAX_PATH];
  const bool ok = SHGetPathFromIDListW(chosen, path);
  CoTaskMemFree(chosen);
  if (!ok) return std::nullopt;
  return std::u16string(reinterpret_cast<const char16_t*>(path));
}

}  // namespace cp2::ui
