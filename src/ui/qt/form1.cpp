// The Qt face of the main window: controls built from the window's description, and the
// handlers that read them, run the shared commands and show the outcome.
#include "ui/qt/form1.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QStyle>
#include <QTextDocument>
#include <QTextLayout>

#include <exception>
#include <limits>

#include "ui/qt/buttoned_edit.h"
#include "ui/qt/command_run.h"
#include "ui/qt/folder_browser.h"
#include "ui/qt/text_box.h"
#include "ui/qt/window_size.h"

namespace cp2::ui {

namespace {

using window::ControlDescription;
using window::ControlKind;

// What a title bar needs besides its caption: the icon, the close, maximise and minimise buttons.
constexpr int kTitleBarRoom = 160;

QString Q(const char16_t* text) {
  return QString::fromUtf16(text);
}

QWidget* MakeControl(const ControlDescription& c, QWidget* form) {
  switch (c.kind) {
    case ControlKind::kLabel: {
      auto* label = new QLabel(Q(c.text), form);
      label->setTextFormat(Qt::PlainText);
      return label;
    }
    case ControlKind::kMemo: {
      auto* box = new TextBox(form);
      box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
      box->setTabChangesFocus(true);
      box->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
      box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      box->setPlainText(Q(c.text));
      return box;
    }
    case ControlKind::kButton:
      return new QPushButton(Q(c.text), form);
    case ControlKind::kCheckBox:
      return new QCheckBox(Q(c.text), form);
    case ControlKind::kEdit:
    case ControlKind::kButtonedEdit: {
      QLineEdit* edit = c.kind == ControlKind::kEdit ? new QLineEdit(form) : new ButtonedEdit(form);
      edit->setMaxLength(std::numeric_limits<int>::max());
      edit->setText(Q(c.text));
      return edit;
    }
  }
  return nullptr;
}

// The whole text of a box as the user sees it, lines separated by "\n". Unlike toPlainText
// this keeps no-break spaces, which can be part of a path.
std::u16string BoxText(const QPlainTextEdit* box) {
  QString text = box->document()->toRawText();
  text.replace(QChar::ParagraphSeparator, QChar(u'\n'));
  return text.toStdU16String();
}

}  // namespace

QFont DescribedFont(const window::FontDescription& described) {
  const QString face = Q(window::FaceToUse(
      described, [](const char16_t* name) { return QFontDatabase::hasFamily(Q(name)); }));
  QFont font(face);
  font.setPixelSize(-described.height);
  return font;
}

TForm1::TForm1(QString applicationTitle, QWidget* parent)
    : QWidget(parent), applicationTitle_(std::move(applicationTitle)) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(Q(window::kFormCaption));
  setFont(DescribedFont(window::kFormFont));
  resize(window::kClientWidth, window::kClientHeight);
  KeepSizeReachable(this);

  // Creation order is stacking order: Memo2, made after Memo1, covers its last two columns.
  QFont names = font();
  static_assert(window::kNameFaces.Given(), "Qt links no fonts: the name boxes need their faces");
  names.setFamilies({Q(window::kNameFaces.before), font().family(), Q(window::kNameFaces.after)});
  for (const ControlDescription& c : window::kControls) {
    QWidget* control = MakeControl(c, this);
    control->setObjectName(QString::fromLatin1(c.name));
    control->setGeometry(c.left, c.top, c.width, c.height);
    control->setEnabled(c.enabled);
    if (c.font != window::FontRole::kForm) control->setFont(DescribedFont(window::FontOf(c.font)));
    if (c.showsNames) control->setFont(names);
    if (c.font == window::FontRole::kLabel2) {
      QPalette colour = control->palette();
      colour.setColor(QPalette::WindowText, QColor::fromRgb(window::kLabel2Colour));
      control->setPalette(colour);
    }
    if (c.kind == ControlKind::kCheckBox) {
      // The mark, the gap after it and the text; the size hint adds margins the box has no need of.
      const QStyle* style = control->style();
      const int need = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, control) +
                       style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, control) +
                       control->fontMetrics().horizontalAdvance(Q(c.text));
      control->resize(window::CheckBoxWidth(c, need, window::kDesignDpi), c.height);
    }
  }
  auto find = [this](const char* name) {
    return findChild<QWidget*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
  };
  Memo1 = static_cast<QPlainTextEdit*>(find("Memo1"));
  Memo2 = static_cast<QPlainTextEdit*>(find("Memo2"));
  Edit1 = static_cast<QLineEdit*>(find("Edit1"));
  Edit2 = static_cast<QLineEdit*>(find("Edit2"));
  ButtonedEdit1 = static_cast<ButtonedEdit*>(find("ButtonedEdit1"));
  CheckBox1 = static_cast<QCheckBox*>(find("CheckBox1"));
  CheckBox2 = static_cast<QCheckBox*>(find("CheckBox2"));
  Button2 = static_cast<QPushButton*>(find("Button2"));
  Button3 = static_cast<QPushButton*>(find("Button3"));
  Label1 = static_cast<QLabel*>(find("Label1"));
  Label2 = static_cast<QLabel*>(find("Label2"));

  QWidget* previous = nullptr;
  window::ForEachInFocusOrder([&](const ControlDescription& c) {
    QWidget* control = find(c.name);
    if (previous == nullptr) {
      control->setFocus();
    } else {
      setTabOrder(previous, control);
    }
    previous = control;
  });

  // Connected after the start texts are in place, so they enable nothing.
  connect(ButtonedEdit1, &ButtonedEdit::clicked, this, &TForm1::ButtonedEdit1Click);
  connect(ButtonedEdit1, &QLineEdit::textChanged, this, &TForm1::ButtonedEdit1Change);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
  showMessageBox_ = &ShowSystemMessageBox;
  browseForFolder_ = &FolderBrowser::Browse;
  FormCreate();
}

void TForm1::SetMessageBox(MessageBoxFunction showMessageBox) {
  showMessageBox_ = std::move(showMessageBox);
}

void TForm1::SetFolderBrowser(FolderBrowserFunction browseForFolder) {
  browseForFolder_ = std::move(browseForFolder);
}

void TForm1::SetScan(window::ScanFunction scan) {
  scan_ = std::move(scan);
}

void TForm1::SetConversion(window::ConversionFunction convert) {
  convert_ = std::move(convert);
}

void TForm1::FormCreate() {}

void TForm1::ButtonedEdit1Click() {
  // The browser always starts at the root, whatever the box holds.
  const std::optional<std::u16string> chosen =
      browseForFolder_(this, Q(window::kFolderInstruction), window::kInitialFolder);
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
    std::size_t leftOut = 0;
    const CommandEnd end = RunCommand(
        this, Memo1,
        window::ScanWork(ButtonedEdit1->text().toStdU16String(), Edit1->text().toStdU16String(),
                         CheckBox2->isChecked(), leftOut, scan_));
    if (end == CommandEnd::kWindowClosing) {
      close();
      return;
    }
    if (leftOut != 0)
      LineAppender(Memo2).Append(QString::fromStdU16String(window::LeftOutNote(leftOut)) + u'\n');
  });
}

void TForm1::Button3Click() {
  Dispatch([this] {
    Memo2->clear();
    const CommandEnd end =
        RunCommand(this, Memo2,
                   window::ConvertWork(Edit2->text().toStdU16String(), BoxText(Memo1),
                                       CheckBox1->isChecked(), convert_));
    if (end == CommandEnd::kWindowClosing) {
      close();
      return;
    }
    ShowMessage(Q(window::kClosingMessage), QMessageBox::NoIcon);
  });
}

void TForm1::keyPressEvent(QKeyEvent* event) {
  const bool tab = event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab;
  if (!tab || !(event->modifiers() & Qt::ControlModifier)) return QWidget::keyPressEvent(event);
  focusNextPrevChild(event->key() == Qt::Key_Tab && !(event->modifiers() & Qt::ShiftModifier));
}

void TForm1::Dispatch(const std::function<void()>& command) {
  if (const auto text = window::Attempt(command))
    ShowMessage(QString::fromStdU16String(*text), QMessageBox::Critical);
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
  box.setText(WrapForMessageBox(request.text, box.font(), window::kMessageTextWidth));
  // Wide enough for the window manager to show the caption beside its title bar buttons.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    const int captionWidth = box.fontMetrics().horizontalAdvance(request.caption) + kTitleBarRoom;
    grid->addItem(new QSpacerItem(captionWidth, 0), grid->rowCount(), 0, 1, grid->columnCount());
  }
  box.exec();
}

}  // namespace cp2::ui
