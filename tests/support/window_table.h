// The main window as the tests expect it, written out by hand and kept apart from the
// description the windows are built from, so that a wrong entry there fails here. Positions and
// sizes are in pixels at 96 pixels per inch.
#pragma once

#include <string_view>

namespace cp2::test {

struct ExpectedControl {
  const char* name;
  int left, top, width, height;
  std::u16string_view text;  // caption, or the box's text at start
  bool enabled;
  int tab;         // 1-based place in the focus order; 0: takes no focus
  bool checkable;  // a check box, which starts clear
};

inline constexpr std::u16string_view kExpectedCaption =
    u"如若提示Invalid code page 说明系统不支持这个语言页";
inline constexpr int kExpectedClientWidth = 1076;
inline constexpr int kExpectedClientHeight = 602;

// In creation order.
inline constexpr ExpectedControl kExpectedControls[] = {
    {"Label1", 254, 414, 98, 15, u"默认系统编码:", true, 0, false},
    {"Label2", 358, 433, 280, 16, u"950台湾 949 韩国 936中国 1251俄罗斯", true, 0, false},
    {"Memo1", 0, 0, 473, 377, u"", true, 1, false},
    {"Button2", 143, 432, 75, 25, u"扫描", false, 2, false},
    {"Button3", 224, 432, 75, 25, u"转换", true, 3, false},
    {"Memo2", 471, 0, 597, 377, u"", true, 4, false},
    {"ButtonedEdit1", 24, 383, 593, 19, u"选择要转换的目录", true, 5, false},
    {"CheckBox1", 24, 436, 97, 17, u"编码 *.unicode", true, 6, true},
    {"Edit1", 24, 408, 121, 19, u"*.pas", true, 7, false},
    {"CheckBox2", 151, 408, 97, 17, u"子目录扫描", true, 8, true},
    {"Edit2", 358, 408, 121, 19, u"949", true, 9, false},
};

// The focus order, as the Tab key walks it with every control enabled.
inline constexpr const char* kExpectedFocusOrder[] = {"Memo1", "Button2",       "Button3",
                                                      "Memo2", "ButtonedEdit1", "CheckBox1",
                                                      "Edit1", "CheckBox2",     "Edit2"};

inline constexpr std::u16string_view kExpectedFolderInstruction = u"请选择需要转换的文件夹";
inline constexpr std::u16string_view kExpectedClosingMessage = u"OK";

}  // namespace cp2::test
