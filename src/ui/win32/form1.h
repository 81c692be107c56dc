// The Win32 face of the main window: the controls under their designer names and the five
// handlers, built from the window's description and running the shared commands
// (window/description.h, window/command.h).
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "window/command.h"

namespace cp2::ui {

// Opens the folder browser and returns when it has closed: the chosen folder or nothing.
using FolderBrowserFunction =
    std::function<std::optional<std::u16string>(HWND owner, const std::u16string& initialFolder)>;

// Shows a message box modal to `owner` (MessageBoxW's caption, text and flags) and returns when
// it has been closed.
using MessageBoxFunction = std::function<void(HWND owner, const std::u16string& caption,
                                              const std::u16string& text, UINT flags)>;

// A GDI font, deleted with its owner.
class FontHandle {
 public:
  FontHandle() = default;
  explicit FontHandle(HFONT font) : font_(font) {}
  FontHandle(FontHandle&& other) noexcept : font_(other.font_) { other.font_ = nullptr; }
  FontHandle& operator=(FontHandle&& other) noexcept {
    std::swap(font_, other.font_);
    return *this;
  }
  ~FontHandle() {
    if (font_) DeleteObject(font_);
  }
  HFONT get() const noexcept { return font_; }

 private:
  HFONT font_ = nullptr;
};

class TForm1 {
 public:
  // `applicationTitle` captions every message box.
  explicit TForm1(std::u16string applicationTitle);
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Builds the window and its controls (hidden); false when the system refuses.
  bool Create(HINSTANCE instance);
  HWND Handle() const noexcept { return hwnd_; }
  // One message of the thread's loop: Tab and the arrow keys move the focus as in a dialog.
  void ProcessMessage(MSG& msg);

  // Tests replace the modal parts of the window with recorders.
  void SetFolderBrowser(FolderBrowserFunction browse) { browseForFolder_ = std::move(browse); }
  void SetMessageBox(MessageBoxFunction show) { showMessageBox_ = std::move(show); }
  // Tests wrap the scan's core to hold it at a chosen point.
  void SetScan(window::ScanFunction scan) { scan_ = std::move(scan); }

  HWND Memo1 = nullptr;
  HWND Memo2 = nullptr;
  HWND Edit1 = nullptr;
  HWND Edit2 = nullptr;
  HWND ButtonedEdit1 = nullptr;
  HWND CheckBox1 = nullptr;
  HWND CheckBox2 = nullptr;
  HWND Button2 = nullptr;
  HWND Button3 = nullptr;
  HWND Label1 = nullptr;
  HWND Label2 = nullptr;

  void FormCreate();
  void ButtonedEdit1Click();
  void ButtonedEdit1Change();
  void Button2Click();
  void Button3Click();

  // The pixel density the window is laid out for now.
  int Dpi() const noexcept { return dpi_; }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK FolderBoxProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                        UINT_PTR id, DWORD_PTR data);
  static LRESULT CALLBACK MemoProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                   UINT_PTR id, DWORD_PTR data);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  HWND* Control(const char* name);
  void Layout(int dpi);
  static void FitToText(HWND label, HFONT font);
  int CaptionNeed(HWND box, HFONT font);
  static void FitScrollBar(HWND box);
  // Runs a command's body; a failure that leaves it is shown in the error box.
  void Dispatch(const std::function<void()>& command);
  // Runs `work` through a window::CommandRun with the window's input off, its painting on and a
  // busy cursor; the lines `work` reports become new last lines of `box` as they come. Rethrows
  // what `work` threw. A close of the window requests the stop and waits for `work` to end;
  // true then, and the caller closes the window.
  bool RunInWorker(HWND box, window::CommandWork work);
  void AppendLines(HWND box, const std::u16string& lines);
  void ShowMessage(const std::u16string& text, UINT icon);

  std::u16string applicationTitle_;
  FolderBrowserFunction browseForFolder_;
  MessageBoxFunction showMessageBox_;
  window::ScanFunction scan_;
  HWND hwnd_ = nullptr;
  int dpi_ = 96;
  bool folderBoxPressed_ = false;
  bool busy_ = false;                  // a command runs
  bool closing_ = false;               // the window was closed while a command ran
  window::CommandRun* run_ = nullptr;  // the command that runs
  FontHandle formFont_, label1Font_, label2Font_;
};

// `text` with line breaks added so that no line is wider than `width` pixels in `font`: after
// the last space or path separator that fits, else after the last character that fits.
// A message box breaks only between words, and makes itself as wide as the screen for a path.
std::u16string WrapForMessageBox(const std::u16string& text, HFONT font, int width);

// The system's folder browser (SHBrowseForFolderW): the instruction line, no root, file-system
// folders only, no new-folder button, `initialFolder` selected, centred on `owner`'s monitor;
// the program's windows take no input while it is open.
std::optional<std::u16string> BrowseForFolder(HWND owner, const std::u16string& initialFolder);

}  // namespace cp2::ui
