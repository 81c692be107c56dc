// What both windows share, free of any toolkit: the window's description at 96 pixels per
// inch (controls in creation order, texts, fonts, focus order), pixel-density scaling, and the
// bodies of the two commands. Each window is a thin layer that builds its controls from this
// and calls these with what its controls hold.
#pragma once

#include <cmath>
#include <string>
#include <string_view>

#include "conversion/batch.h"
#include "conversion/messages.h"
#include "scan/collect.h"

namespace cp2::ui {

enum class ControlKind { kLabel, kMemo, kButton, kEdit, kButtonedEdit, kCheckBox };

struct ControlDescription {
  const char* name;
  ControlKind kind;
  int left, top, width, height;
  const char16_t* text;
  bool enabled;
  int tab;  // place in the focus order; 0 for the labels, which take no focus
};

inline constexpr char16_t kFormCaption[] = u"如若提示Invalid code page 说明系统不支持这个语言页";
inline constexpr int kClientWidth = 1076;
inline constexpr int kClientHeight = 602;
inline constexpr int kDesignDpi = 96;

// In creation order, which is also stacking order: a later control lies on top.
inline constexpr ControlDescription kControls[] = {
    {"Label1", ControlKind::kLabel, 254, 414, 98, 15, u"默认系统编码:", true, 0},
    {"Label2", ControlKind::kLabel, 358, 433, 280, 16, u"950台湾 949 韩国 936中国 1251俄罗斯", true,
     0},
    {"Memo1", ControlKind::kMemo, 0, 0, 473, 377, u"", true, 1},
    {"Button2", ControlKind::kButton, 143, 432, 75, 25, u"扫描", false, 2},
    {"Button3", ControlKind::kButton, 224, 432, 75, 25, u"转换", true, 3},
    {"Memo2", ControlKind::kMemo, 471, 0, 597, 377, u"", true, 4},
    {"ButtonedEdit1", ControlKind::kButtonedEdit, 24, 383, 593, 19, u"选择要转换的目录", true, 5},
    {"CheckBox1", ControlKind::kCheckBox, 24, 436, 97, 17, u"编码 *.unicode", true, 6},
    {"Edit1", ControlKind::kEdit, 24, 408, 121, 19, u"*.pas", true, 7},
    {"CheckBox2", ControlKind::kCheckBox, 151, 408, 97, 17, u"子目录扫描", true, 8},
    {"Edit2", ControlKind::kEdit, 358, 408, 121, 19, u"949", true, 9},
};

// Fonts by the names the window description gives them, with the faces that stand in for
// them where they are missing (Linux: fonts-arphic-uming).
struct FontDescription {
  const char16_t* face;
  const char16_t* standIn;
  int charset;
  int height;  // negative: character height in pixels at 96 dpi, internal leading excluded
};
inline constexpr FontDescription kFormFont = {u"PMingLiU", u"AR PL UMing TW", 136, -11};
inline constexpr FontDescription kLabel1Font = {u"宋体", u"AR PL UMing CN", 134, -15};
inline constexpr FontDescription kLabel2Font = {u"宋体", u"AR PL UMing CN", 134, -16};
inline constexpr unsigned kLabel2Colour = 0xFF0000;  // pure red, as 0xRRGGBB

inline constexpr char16_t kFolderInstruction[] = u"请选择需要转换的文件夹";
// Where the folder browser starts on every click: the first drive, or the file-system root.
#ifdef _WIN32
inline constexpr char16_t kInitialFolder[] = u"C:\\";
#else
inline constexpr char16_t kInitialFolder[] = u"/";
#endif

// A length of the description at `dpi`: value * dpi / 96, halves rounded away from zero.
inline int Scaled(int value, int dpi) {
  return static_cast<int>(std::lround(static_cast<double>(value) * dpi / kDesignDpi));
}

// The scan command's body: the list is emptied by the caller, then each path found goes to
// `add` as the box's new last line.
inline void ScanCommand(std::u16string_view folderText, std::u16string_view filterText,
                        bool containSubDir, const scan::FileListSink& add) {
  scan::ScanFolder(std::u16string(folderText), std::u16string(filterText), containSubDir, add);
}

// The convert command's body: the log is emptied by the caller, each log line goes to `add`;
// a complete run ends with the closing message, kClosingMessage.
inline constexpr char16_t kClosingMessage[] = u"OK";
inline conversion::RunOutcome ConvertCommand(std::u16string_view codePageText,
                                             std::u16string_view fileListText, bool addSuffix,
                                             const conversion::LogSink& add,
                                             const platform::StopFlag* stop = nullptr) {
  return conversion::RunConversion(codePageText, fileListText, addSuffix, add, stop);
}

}  // namespace cp2::ui
