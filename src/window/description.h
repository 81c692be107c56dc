// The main window as data, free of any toolkit: the window's settings, its controls in creation
// order with their texts, geometry at 96 pixels per inch, focus order and start state, and its
// fonts. Both windows build themselves from this and repeat none of it.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>

namespace cp2::window {

enum class ControlKind { kLabel, kMemo, kButton, kEdit, kButtonedEdit, kCheckBox };

// Which font a control is drawn with.
enum class FontRole { kForm, kLabel1, kLabel2 };

struct ControlDescription {
  const char* name;
  ControlKind kind;
  int left, top, width, height;
  const char16_t* text;  // caption or start text
  bool enabled;
  int tab;  // place in the focus order, from 1; 0 for the labels, which take no focus
  FontRole font;
  bool showsNames;  // a box that shows file names (see kNameFaces)
};

inline constexpr char16_t kFormCaption[] = u"如若提示Invalid code page 说明系统不支持这个语言页";
inline constexpr int kClientWidth = 1076;
inline constexpr int kClientHeight = 602;
inline constexpr int kDesignDpi = 96;

// In creation order, which is also stacking order: a later control lies on top.
inline constexpr ControlDescription kControls[] = {
    {"Label1", ControlKind::kLabel, 254, 414, 98, 15, u"默认系统编码:", true, 0, FontRole::kLabel1,
     false},
    {"Label2", ControlKind::kLabel, 358, 433, 280, 16, u"950台湾 949 韩国 936中国 1251俄罗斯", true,
     0, FontRole::kLabel2, false},
    {"Memo1", ControlKind::kMemo, 0, 0, 473, 377, u"", true, 1, FontRole::kForm, true},
    {"Button2", ControlKind::kButton, 143, 432, 75, 25, u"扫描", false, 2, FontRole::kForm, false},
    {"Button3", ControlKind::kButton, 224, 432, 75, 25, u"转换", true, 3, FontRole::kForm, false},
    {"Memo2", ControlKind::kMemo, 471, 0, 597, 377, u"", true, 4, FontRole::kForm, true},
    {"ButtonedEdit1", ControlKind::kButtonedEdit, 24, 383, 593, 19, u"选择要转换的目录", true, 5,
     FontRole::kForm, true},
    {"CheckBox1", ControlKind::kCheckBox, 24, 436, 97, 17, u"编码 *.unicode", true, 6,
     FontRole::kForm, false},
    {"Edit1", ControlKind::kEdit, 24, 408, 121, 19, u"*.pas", true, 7, FontRole::kForm, true},
    {"CheckBox2", ControlKind::kCheckBox, 151, 408, 97, 17, u"子目录扫描", true, 8, FontRole::kForm,
     false},
    {"Edit2", ControlKind::kEdit, 358, 408, 121, 19, u"949", true, 9, FontRole::kForm, true},
};

// The control of `name`, or null.
constexpr const ControlDescription* FindControl(std::string_view name) {
  for (const ControlDescription& c : kControls)
    if (name == c.name) return &c;
  return nullptr;
}

// How wide a check box may grow, at 96 dpi, when its caption needs more than the described width
// in the face the system draws it with (PMingLiU's stand-in under Wine, AR PL UMing TW, draws
// Latin letters wider than PMingLiU's bitmaps, and a check box clips its caption): up to a few
// pixels short of the next control on its row, never narrower than described.
inline constexpr int kCaptionGap = 6;
constexpr int CaptionRoom(const ControlDescription& box) {
  int room = box.width;
  int nearest = -1;
  for (const ControlDescription& c : kControls) {
    const bool sameRow = c.top < box.top + box.height && box.top < c.top + c.height;
    if (&c == &box || !sameRow || c.left < box.left + box.width) continue;
    if (nearest < 0 || c.left < nearest) nearest = c.left;
  }
  if (nearest >= 0 && nearest - kCaptionGap - box.left > room)
    room = nearest - kCaptionGap - box.left;
  return room;
}

// Calls `visit` with each control that takes the focus, in focus order.
inline void ForEachInFocusOrder(const std::function<void(const ControlDescription&)>& visit) {
  for (int tab = 1; tab <= static_cast<int>(std::size(kControls)); ++tab)
    for (const ControlDescription& c : kControls)
      if (c.tab == tab) visit(c);
}

// Fonts by the names the description gives them, with the faces that stand in for them where
// they are missing (Linux: fonts-arphic-uming).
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

constexpr const FontDescription& FontOf(FontRole role) {
  return role == FontRole::kLabel1   ? kLabel1Font
         : role == FontRole::kLabel2 ? kLabel2Font
                                     : kFormFont;
}

// The described face where the system has it, else its stand-in.
inline const char16_t* FaceToUse(const FontDescription& font,
                                 const std::function<bool(const char16_t* face)>& present) {
  return present(font.face) || !present(font.standIn) ? font.face : font.standIn;
}

// Faces the boxes that show file names draw with around the window's: Latin, Cyrillic and Greek
// in a proportional face rather than the Chinese face's full-width forms, Hangul, which the
// Chinese face lacks, in a Korean one; Chinese and kana stay in the window's face, between them.
// One system's stand-in: Linux has no font linking, and Qt draws each character with the first
// face of the list that has it. Windows links fonts to the one the form names for what it lacks,
// and there every control draws with the form's fonts alone, as the form's own program does
// (PMingLiU's Cyrillic is its own full-width one there too).
struct NameFaces {
  const char16_t* before;
  const char16_t* after;
  constexpr bool Given() const { return before != nullptr; }
};
#ifdef _WIN32
inline constexpr NameFaces kNameFaces = {nullptr, nullptr};
#else
inline constexpr NameFaces kNameFaces = {u"DejaVu Sans", u"Baekmuk Gulim"};
#endif

inline constexpr char16_t kFolderInstruction[] = u"请选择需要转换的文件夹";
// Where the folder browser starts on every click: the first drive, or the file-system root.
#ifdef _WIN32
inline constexpr char16_t kInitialFolder[] = u"C:\\";
#else
inline constexpr char16_t kInitialFolder[] = u"/";
#endif

// The closing message of a complete conversion run.
inline constexpr char16_t kClosingMessage[] = u"OK";

// The widest line of a message box's text at 96 dpi; longer lines are wrapped.
inline constexpr int kMessageTextWidth = 480;

// A length of the description at `dpi`: value * dpi / 96, halves rounded away from zero.
inline int Scaled(int value, int dpi) {
  return static_cast<int>(std::lround(static_cast<double>(value) * dpi / kDesignDpi));
}

// The width, in pixels at `dpi`, of a check box whose caption needs `need` pixels (box, gap and
// text) in the face it is drawn with: see CaptionRoom.
inline int CheckBoxWidth(const ControlDescription& box, int need, int dpi) {
  const int left = Scaled(box.left, dpi);
  return std::clamp(need, Scaled(box.left + box.width, dpi) - left,
                    Scaled(box.left + CaptionRoom(box), dpi) - left);
}

}  // namespace cp2::window
