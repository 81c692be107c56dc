// The main window: controls as laid out at 96 pixels per inch, and the handlers that read
// them, call the core and show the outcome.
#include "ui/form1.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QTextDocument>
#include <QTextLayout>

#include <exception>
#include <limits>

#include "conversion/batch.h"
#include "conversion/messages.h"
#include "platform/errors.h"
#include "platform/path_text.h"
#include "scan/collect.h"
#include "ui/buttoned_edit.h"
#include "ui/command_run.h"
#include "ui/folder_browser.h"
#include "ui/text_box.h"
#include "ui/window_size.h"

namespace cp2::ui {

namespace {

// Message box text wider than this is wrapped; Qt's own box starts wrapping at 500 pixels.
constexpr int kMessageTextWidth = 480;
// What a title bar needs besides its caption: the icon, the close, maximise and minimise buttons.
constexpr int kTitleBarRoom = 160;

QFont PixelFont(const QString& family, int pixelHeight) {
  QFont font(family);
  font.setPixelSize(pixelHeight);
  return font;
}

template <typename Control>
Control* Place(QWidget* form, const char* name, int left, int top, int width, int height) {
  auto* control = new Control(form);
  control->setObjectName(QString::fromLatin1(name));
  control->setGeometry(left, top, width, height);
  return control;
}

QPlainTextEdit* Memo(QWidget* form, const char* name, int left, int top, int width, int height) {
  auto* box = Place<TextBox>(form, name, left, top, width, height);
  box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  box->setTabChangesFocus(true);
  box->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  return box;
}

template <typename Box>
Box* EditBox(Box* box, const QString& text) {
  box->setMaxLength(std::numeric_limits<int>::max());
  box->setText(text);
  return box;
}

// The whole text of a box as the user sees it, lines separated by "\n". Unlike toPlainText
// this keeps no-break spaces, which can be part of a path.
std::u16string BoxText(const QPlainTextEdit* box) {
  QString text = box->document()->toRawText();
  text.replace(QChar::ParagraphSeparator, QChar(u'\n'));
  return text.toStdU16String();
}

}  // namespace

TForm1::TForm1(QString applicationTitle, QWidget* parent)
    : QWidget(parent),
      applicationTitle_(std::move(applicationTitle)),
      showMessageBox_(&ShowSystemMessageBox),
      browseForFolder_(&FolderBrowser::Browse),
      scan_(&scan::ScanFolder),
      convert_([](std::u16string_view codePageText, std::u16string_view fileListText,
                  bool addSuffix, const conversion::LogSink& log, const platform::StopFlag* stop) {
        return conversion::RunConversion(codePageText, fileListText, addSuffix, log, stop);
      }) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("如若提示Invalid code page 说明系统不支持这个语言页"));
  setFont(PixelFont(QStringLiteral("AR PL UMing TW"), 11));
  resize(1076, 602);
  KeepSizeReachable(this);

  // Creation order is stacking order: Memo2, made after Memo1, covers its last two columns.
  Label1 = Place<QLabel>(this, "Label1", 254, 414, 98, 15);
  Label1->setText(QStringLiteral("默认系统编码:"));
  Label1->setFont(PixelFont(QStringLiteral("AR PL UMing CN"), 15));
  Label2 = Place<QLabel>(this, "Label2", 358, 433, 280, 16);
  Label2->setText(QStringLiteral("950台湾 949 韩国 936中国 1251俄罗斯"));
  Label2->setFont(PixelFont(QStringLiteral("AR PL UMing CN"), 16));
  QPalette red = Label2->palette();
  red.setColor(QPalette::WindowText, QColor(255, 0, 0));
  Label2->setPalette(red);
  for (QLabel* label : {Label1, Label2}) label->setTextFormat(Qt::PlainText);

  Memo1 = Memo(this, "Memo1", 0, 0, 473, 377);
  Button2 = Place<QPushButton>(this, "Button2", 143, 432, 75, 25);
  Button2->setText(QStringLiteral("扫描"));
  Button2->setEnabled(false);
  Button3 = Place<QPushButton>(this, "Button3", 224, 432, 75, 25);
  Button3->setText(QStringLiteral("转换"));
  Memo2 = Memo(this, "Memo2", 471, 0, 597, 377);
  ButtonedEdit1 = EditBox(Place<ButtonedEdit>(this, "ButtonedEdit1", 24, 383, 593, 19),
                          QStringLiteral("选择要转换的目录"));
  CheckBox1 = Place<QCheckBox>(this, "CheckBox1", 24, 436, 97, 17);
  CheckBox1->setText(QStringLiteral("编码 *.unicode"));
  Edit1 = EditBox(Place<QLineEdit>(this, "Edit1", 24, 408, 121, 19), QStringLiteral("*.pas"));
  CheckBox2 = Place<QCheckBox>(this, "CheckBox2", 151, 408, 97, 17);
  CheckBox2->setText(QStringLiteral("子目录扫描"));
  Edit2 = EditBox(Place<QLineEdit>(this, "Edit2", 358, 408, 121, 19), QStringLiteral("949"));

  // The boxes that show names draw Latin, Cyrillic and Greek with a proportional face rather
  // than the Chinese face's full-width forms, and Hangul, which the Chinese face lacks, with a
  // Korean one; Chinese and kana stay in the window's face.
  QFont names = font();
  names.setFamilies(
      {QStringLiteral("DejaVu Sans"), font().family(), QStringLiteral("Baekmuk Gulim")});
  for (QWidget* box : std::initializer_list<QWidget*>{Memo1, Memo2, ButtonedEdit1, Edit1, Edit2}) {
    box->setFont(names);
  }

  QWidget* const focusOrder[] = {Memo1,     Button2, Button3,   Memo2, ButtonedEdit1,
                                 CheckBox1, Edit1,   CheckBox2, Edit2};
  for (size_t i = 1; i < std::size(focusOrder); ++i) {
    setTabOrder(focusOrder[i - 1], focusOrder[i]);
  }
  Memo1->setFocus();

  // Connected after the start texts are in place, so they enable nothing.
  connect(ButtonedEdit1, &ButtonedEdit::clicked, this, &TForm1::ButtonedEdit1Click);
  connect(ButtonedEdit1, &QLineEdit::textChanged, this, &TForm1::ButtonedEdit1Change);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
  FormCreate();
}

void TForm1::SetMessageBox(MessageBoxFunction showMessageBox) {
  showMessageBox_ = std::move(showMessageBox);
}

void TForm1::SetFolderBrowser(FolderBrowserFunction browseForFolder) {
  browseForFolder_ = std::move(browseForFolder);
}

void TForm1::SetScan(ScanFunction scan) {
  scan_ = std::move(scan);
}

void TForm1::SetConversion(ConversionFunction convert) {
  convert_ = std::move(convert);
}

void TForm1::FormCreate() {}

void TForm1::ButtonedEdit1Click() {
  // The browser always starts at the root, whatever the box holds.
  const std::u16string folder = u"/";
  const std::optional<std::u16string> chosen =
      browseForFolder_(this, QStringLiteral("请选择需要转换的文件夹"), folder);
  if (!chosen) return;
  const QString path = QString::fromStdU16String(*chosen);
  if (ButtonedEdit1->text() != path) ButtonedEdit1->setText(path);
}

void TForm1::ButtonedEdit1Change() {
  Button2->setEnabled(true);
}

void TForm1::Button2Click() {
  Dispatch([this] {
    Memo1->clear();
    const bool containSubDir = CheckBox2->isChecked();
    const std::u16string filter = Edit1->text().toStdU16String();
    const std::u16string folder = ButtonedEdit1->text().toStdU16String();
    // The scan writes nothing, so a close does not wait for it.
    const CommandEnd end = RunCommand(
        this, Memo1,
        [scan = scan_, folder, filter, containSubDir](const LineSink& sink) {
          scan(folder, filter, containSubDir, sink);
        },
        nullptr);
    if (end == CommandEnd::kWindowClosing) close();
  });
}

void TForm1::Button3Click() {
  Dispatch([this] {
    Memo2->clear();
    const std::u16string codePage = Edit2->text().toStdU16String();
    const std::u16string fileList = BoxText(Memo1);
    const bool addSuffix = CheckBox1->isChecked();
    platform::StopFlag stop;
    const CommandEnd end = RunCommand(
        this, Memo2,
        [convert = convert_, codePage, fileList, addSuffix, &stop](const LineSink& sink) {
          convert(codePage, fileList, addSuffix, sink, &stop);
        },
        &stop);
    if (end == CommandEnd::kWindowClosing) {
      close();
      return;
    }
    ShowMessage(QStringLiteral("OK"), QMessageBox::NoIcon);
  });
}

void TForm1::Dispatch(const std::function<void()>& command) {
  std::u16string message;
  try {
    command();
    return;
  } catch (...) {
    message = FailureMessage(std::current_exception());
  }
  ShowMessage(QString::fromStdU16String(conversion::ErrorBoxText(message)), QMessageBox::Critical);
}

void TForm1::ShowMessage(const QString& text, QMessageBox::Icon icon) {
  showMessageBox_(this, MessageBoxRequest{applicationTitle_, text, icon});
}

QString WrapForMessageBox(const QString& text, const QFont& font, int width) {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  QStringList lines;
  for (const QString& paragraph : text.split(u'\n')) {
    QTextLayout layout(paragraph, font);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      lines << paragraph.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
  }
  return lines.join(u'\n');
}

void ShowSystemMessageBox(QWidget* owner, const MessageBoxRequest& request) {
  QMessageBox box(request.icon, request.caption, QString(), QMessageBox::Ok, owner);
  // File names may look like markup; they must be shown as they are.
  box.setTextFormat(Qt::PlainText);
  // Qt's box wraps only between words and cuts a longer word, such as a path, at its edge.
  box.setText(WrapForMessageBox(request.text, box.font(), kMessageTextWidth));
  // Wide enough for the window manager to show the caption beside its title bar buttons.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    const int captionWidth = box.fontMetrics().horizontalAdvance(request.caption) + kTitleBarRoom;
    grid->addItem(new QSpacerItem(captionWidth, 0), grid->rowCount(), 0, 1, grid->columnCount());
  }
  box.exec();
}

}  // namespace cp2::ui
