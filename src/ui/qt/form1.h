// The main window: its controls under their designer names and the five handlers.
#pragma once

#include <QMessageBox>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "window/command.h"
#include "window/description.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace cp2::ui {

class ButtonedEdit;

// One message box of the program: caption, text and icon, with a single OK button.
struct MessageBoxRequest {
  QString caption;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Shows a message box modal to `owner` and returns when the user has closed it.
using MessageBoxFunction = std::function<void(QWidget* owner, const MessageBoxRequest& request)>;

// Opens a folder browser and returns when it has closed: the confirmed folder or nothing.
using FolderBrowserFunction = std::function<std::optional<std::u16string>(
    QWidget* owner, const QString& instruction, const std::u16string& initialFolder)>;

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // `applicationTitle` captions every message box (see ProgramTitle in startup.h).
  explicit TForm1(QString applicationTitle, QWidget* parent = nullptr);

  // Tests replace the modal parts of the window with recorders.
  void SetMessageBox(MessageBoxFunction showMessageBox);
  void SetFolderBrowser(FolderBrowserFunction browseForFolder);
  // Tests wrap the commands' cores to hold them at a chosen point.
  void SetScan(window::ScanFunction scan);
  void SetConversion(window::ConversionFunction convert);

  QPlainTextEdit* Memo1;
  QPlainTextEdit* Memo2;
  QLineEdit* Edit1;
  QLineEdit* Edit2;
  ButtonedEdit* ButtonedEdit1;
  QCheckBox* CheckBox1;
  QCheckBox* CheckBox2;
  QPushButton* Button2;
  QPushButton* Button3;
  QLabel* Label1;
  QLabel* Label2;

 public slots:
  void FormCreate();
  void ButtonedEdit1Click();
  void ButtonedEdit1Change();
  void Button2Click();
  void Button3Click();

 protected:
  // Ctrl+Tab and Ctrl+Shift+Tab move the focus as Tab and Shift+Tab do, from any control, as
  // in a Windows dialog.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Runs a command's body; a failure that leaves it is shown in the error box and the window
  // goes on, as for any command.
  void Dispatch(const std::function<void()>& command);
  void ShowMessage(const QString& text, QMessageBox::Icon icon);

  QString applicationTitle_;
  MessageBoxFunction showMessageBox_;
  FolderBrowserFunction browseForFolder_;
  window::ScanFunction scan_;
  window::ConversionFunction convert_;
};

// A font of the description at 96 dpi: its face where installed, else its stand-in.
QFont DescribedFont(const window::FontDescription& font);

// The system's message box: the caption, the text as plain text, the icon and one OK button.
void ShowSystemMessageBox(QWidget* owner, const MessageBoxRequest& request);

// `text` with a line break wherever a line would be wider than `width` pixels in `font`: between
// words where it can, inside a word, such as a long path, where it must.
QString WrapForMessageBox(const QString& text, const QFont& font, int width);

}  // namespace cp2::ui
