// The main window driven by its controls' names: initial state, folder choice, the scan
// button's enabling, and the scan and convert commands through the core.
#include <QCheckBox>
#include <QElapsedTimer>
#include <QGlyphRun>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRawFont>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QTranslator>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <tuple>

#include "conversion/run.h"
#include "conversion/run_record.h"

#include "platform/codepage.h"
#include "support/window_table.h"
#include "ui/qt/buttoned_edit.h"
#include "ui/qt/command_run.h"
#include "ui/qt/form1.h"
#include "ui/qt/startup.h"
#include "ui_test_support.h"

using cp2::ui::MessageBoxRequest;
using cp2::ui::TForm1;
using namespace cp2::ui::test;
using cp2::test::kExpectedControls;

namespace {

// "한국" in code page 949, and the converted file it gives.
const std::string kKorean = "\xC7\xD1\xB1\xB9";
const std::string kKoreanUtf16 = std::string("\xFF\xFE\x5C\xD5\x6D\xAD\x0D\x00\x0A\x00", 10);

struct BrowserCall {
  QString instruction;
  std::u16string initialFolder;
};

}  // namespace

class Form1Test : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TForm1> form_;
  MessageRecorder messages_;
  std::vector<BrowserCall> browserCalls_;
  std::optional<std::u16string> browserAnswer_;

  template <typename T>
  T* Control(const char* name) {
    T* control = form_->findChild<T*>(QString::fromLatin1(name));
    if (control == nullptr) qFatal("no control %s", name);
    return control;
  }
  QPlainTextEdit* Memo(const char* name) { return Control<QPlainTextEdit>(name); }
  QLineEdit* Edit(const char* name) { return Control<QLineEdit>(name); }
  QPushButton* Button(const char* name) { return Control<QPushButton>(name); }

  void Show() {
    form_->show();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
  }

  // The file list holds `paths`; then the convert button is clicked.
  void Convert(const QStringList& paths) {
    Memo("Memo1")->setPlainText(paths.join(u'\n'));
    QTest::mouseClick(Button("Button3"), Qt::LeftButton);
  }

 private slots:
  void init() {
    // As if started from a program file named Cp2utf16; every box is captioned with its title.
    form_ = std::make_unique<TForm1>(cp2::ui::ProgramTitle(QStringLiteral("/usr/bin/Cp2utf16")));
    messages_ = {};
    browserCalls_.clear();
    browserAnswer_.reset();
    messages_.Attach(*form_, Memo("Memo2"));
    form_->SetFolderBrowser(
        [this](QWidget*, const QString& instruction, const std::u16string& initialFolder) {
          browserCalls_.push_back({instruction, initialFolder});
          return browserAnswer_;
        });
  }
  void cleanup() { form_.reset(); }

  void windowAtStart() {
    QCOMPARE(form_->objectName(), QStringLiteral("Form1"));
    QCOMPARE(form_->windowTitle(), Q(cp2::test::kExpectedCaption));
    QCOMPARE(form_->size(),
             QSize(cp2::test::kExpectedClientWidth, cp2::test::kExpectedClientHeight));
    // PMingLiU, or the face that stands in for it here.
    QVERIFY2(QStringList({"PMingLiU", "AR PL UMing TW"}).contains(form_->font().family()),
             qPrintable(form_->font().family()));
    QCOMPARE(form_->font().pixelSize(), 11);
    // Sizeable without limits.
    QCOMPARE(form_->minimumSize(), QSize(0, 0));
    QCOMPARE(form_->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
  }

  void controlsAtStart_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    for (const cp2::test::ExpectedControl& c : kExpectedControls) {
      const QString name = QString::fromLatin1(c.name);
      const QString kind = name.startsWith("Label")          ? "QLabel"
                           : name.startsWith("Memo")         ? "QPlainTextEdit"
                           : name.startsWith("ButtonedEdit") ? "QLineEdit"
                           : name.startsWith("Button")       ? "QPushButton"
                           : name.startsWith("CheckBox")     ? "QCheckBox"
                                                             : "QLineEdit";
      QTest::newRow(c.name) << name << kind << QRect(c.left, c.top, c.width, c.height) << Q(c.text)
                            << c.enabled;
    }
  }
  void controlsAtStart() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    auto* control = form_->findChild<QWidget*>(name);
    QVERIFY(control != nullptr);
    QVERIFY(control->inherits(kind.toLatin1()));
    QCOMPARE(control->geometry(), geometry);
    QCOMPARE(control->isEnabled(), enabled);
    if (auto* label = qobject_cast<QLabel*>(control)) QCOMPARE(label->text(), text);
    if (auto* button = qobject_cast<QAbstractButton*>(control)) {
      QCOMPARE(button->text(), text);
      QVERIFY(!button->isChecked());
    }
    if (auto* edit = qobject_cast<QLineEdit*>(control)) {
      QCOMPARE(edit->text(), text);
      QVERIFY(!edit->isReadOnly());
      QCOMPARE(edit->maxLength(), std::numeric_limits<int>::max());
    }
    if (auto* memo = qobject_cast<QPlainTextEdit*>(control)) {
      QCOMPARE(memo->toPlainText(), text);
      QVERIFY(!memo->isReadOnly());
      QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    }
    // Captions are in the window's font; the boxes that show names add faces before and after
    // it (see namesDrawnInOrdinaryWidths).
    if (qobject_cast<QAbstractButton*>(control) != nullptr) {
      QCOMPARE(control->font(), form_->font());
    } else if (qobject_cast<QLabel*>(control) == nullptr) {
      // Exactly the faces the description gives such a box here, around the window's.
      QCOMPARE(control->font().pixelSize(), form_->font().pixelSize());
      const QStringList faces = {Q(cp2::window::kNameFaces.before), form_->font().family(),
                                 Q(cp2::window::kNameFaces.after)};
      QCOMPARE(control->font().families(), faces);
    }
  }

  // Names in the file list: Hangul has real glyphs, Cyrillic is as narrow as Latin, kana and
  // Chinese come from the window's face (needs the fonts of scripts/deps.sh).
  void namesDrawnInOrdinaryWidths() {
    const QFont font = Memo("Memo1")->font();
    auto faceAndWidth = [&](const QString& text) {
      QTextLayout layout(text, font);
      layout.beginLayout();
      layout.createLine();
      layout.endLayout();
      const QList<QGlyphRun> runs = layout.glyphRuns();
      const QString face = runs.size() == 1 ? runs[0].rawFont().familyName() : QString();
      // Glyph 0 is the empty box of a face that lacks the character.
      const bool drawn = runs.size() == 1 && !runs[0].glyphIndexes().contains(0);
      return std::make_tuple(face, drawn, layout.lineAt(0).naturalTextWidth());
    };
    const auto [hangulFace, hangulDrawn, hangulWidth] = faceAndWidth(QStringLiteral("한국어"));
    QVERIFY2(hangulDrawn, qPrintable(hangulFace));
    const auto [latinFace, latinDrawn, latinWidth] = faceAndWidth(QStringLiteral("Dannye"));
    const auto [cyrillicFace, cyrillicDrawn, cyrillicWidth] =
        faceAndWidth(QStringLiteral("Данные"));
    QVERIFY(cyrillicDrawn);
    QCOMPARE(cyrillicFace, latinFace);
    QVERIFY2(cyrillicWidth < 1.5 * latinWidth, qPrintable(QString::number(cyrillicWidth)));
    const auto [kanaFace, kanaDrawn, kanaWidth] = faceAndWidth(QStringLiteral("テスト"));
    QVERIFY(kanaDrawn);
    QCOMPARE(kanaFace, form_->font().family());
  }

  void labelFonts() {
    auto* label1 = Control<QLabel>("Label1");
    auto* label2 = Control<QLabel>("Label2");
    // 宋体, or the face that stands in for it here.
    const QStringList faces = {QStringLiteral("宋体"), QStringLiteral("AR PL UMing CN")};
    QVERIFY(faces.contains(label1->font().family()));
    QCOMPARE(label1->font().pixelSize(), 15);
    QVERIFY(faces.contains(label2->font().family()));
    QCOMPARE(label2->font().pixelSize(), 16);
    QCOMPARE(label2->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    QCOMPARE(label1->palette().color(QPalette::WindowText),
             form_->palette().color(QPalette::WindowText));
  }

  void resizingMovesNothing() {
    Show();
    QList<QRect> before;
    const auto controls = form_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* control : controls) before.append(control->geometry());
    form_->resize(1500, 900);
    form_->resize(300, 200);
    QTRY_COMPARE(form_->size(), QSize(300, 200));
    for (int i = 0; i < controls.size(); ++i) QCOMPARE(controls[i]->geometry(), before[i]);
  }

  // Real Tab presses, forwards and backwards, with the scan button disabled and enabled; Ctrl
  // with them moves on from the text boxes too, as it does in a Windows dialog.
  void focusStartsInFileListAndFollowsTabOrder_data() {
    QTest::addColumn<bool>("backwards");
    QTest::addColumn<bool>("scanEnabled");
    QTest::addColumn<bool>("control");
    QTest::newRow("Tab at the start") << false << false << false;
    QTest::newRow("Tab") << false << true << false;
    QTest::newRow("Shift+Tab") << true << true << false;
    QTest::newRow("Shift+Tab at the start") << true << false << false;
    QTest::newRow("Ctrl+Tab") << false << true << true;
    QTest::newRow("Ctrl+Shift+Tab") << true << true << true;
  }
  void focusStartsInFileListAndFollowsTabOrder() {
    QFETCH(bool, backwards);
    QFETCH(bool, scanEnabled);
    QFETCH(bool, control);
    Show();
    QCOMPARE(QApplication::focusWidget(), Memo("Memo1"));
    if (scanEnabled) Edit("ButtonedEdit1")->setText(QStringLiteral("/"));
    QStringList expected;
    for (const char* name : cp2::test::kExpectedFocusOrder) {
      // A disabled button is passed by.
      if (scanEnabled || QByteArray(name) != "Button2") expected << QString::fromLatin1(name);
    }
    if (backwards) std::reverse(expected.begin() + 1, expected.end());
    expected << expected.front();  // round to the start
    Memo("Memo1")->setFocus();
    QStringList visited = {QApplication::focusWidget()->objectName()};
    for (qsizetype i = 1; i < expected.size(); ++i) {
      const Qt::KeyboardModifiers held = (backwards ? Qt::ShiftModifier : Qt::NoModifier) |
                                         (control ? Qt::ControlModifier : Qt::NoModifier);
      QTest::keyClick(QApplication::focusWidget(), backwards ? Qt::Key_Backtab : Qt::Key_Tab, held);
      visited << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(visited, expected);
    QCOMPARE(Memo("Memo1")->toPlainText(), QString());
    QCOMPARE(Memo("Memo2")->toPlainText(), QString());
  }

  // A one-line box entered from the keyboard has its whole text selected, ready to retype.
  void editBoxEnteredByTabSelectsAll() {
    Show();
    Memo("Memo2")->setFocus();
    QTest::keyClick(Memo("Memo2"), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), Edit("ButtonedEdit1"));
    QCOMPARE(Edit("ButtonedEdit1")->selectedText(), QStringLiteral("选择要转换的目录"));
  }

  // Tab into a text box keeps its text and caret: the next key adds to the list.
  void textBoxEnteredByTabKeepsItsText() {
    Show();
    QPlainTextEdit* memo = Memo("Memo1");
    memo->setFocus();
    QTest::keyClicks(memo, QStringLiteral("abc"));
    for (int i = 0; i < 20 && (i == 0 || QApplication::focusWidget() != memo); ++i)
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), memo);
    QTest::keyClicks(memo, QStringLiteral("Z"));
    QCOMPARE(memo->toPlainText(), QStringLiteral("abcZ"));
  }

  void textBoxesTakeEnterAndGiveUpTab() {
    Show();
    QPlainTextEdit* memo = Memo("Memo1");
    QTest::keyClicks(memo, QStringLiteral("a"));
    QTest::keyClick(memo, Qt::Key_Return);
    QTest::keyClicks(memo, QStringLiteral("b"));
    QTest::keyClick(memo, Qt::Key_Tab);
    QCOMPARE(memo->toPlainText(), QStringLiteral("a\nb"));
    QCOMPARE(QApplication::focusWidget(), Button("Button3"));
  }

  void scrollBarOnlyWhenTextIsTaller() {
    Show();
    QPlainTextEdit* memo = Memo("Memo1");
    memo->setPlainText(QStringLiteral("one line"));
    QTRY_VERIFY(!memo->verticalScrollBar()->isVisible());
    memo->setPlainText(QStringLiteral("line\n").repeated(200));
    QTRY_VERIFY(memo->verticalScrollBar()->isVisible());
    // Long lines wrap instead of scrolling sideways.
    memo->setPlainText(QStringLiteral("x").repeated(5000));
    QVERIFY(!memo->horizontalScrollBar()->isVisible());
  }

  // Every change of the folder box's text enables the scan button; nothing disables it.
  void scanButtonEnabledByFirstChange_data() {
    QTest::addColumn<int>("change");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("typing") << 0 << true;
    QTest::newRow("deleting") << 1 << true;
    QTest::newRow("text set by the program") << 2 << true;
    QTest::newRow("same text set again") << 3 << false;
    QTest::newRow("no change at all") << 4 << false;
  }
  void scanButtonEnabledByFirstChange() {
    QFETCH(int, change);
    QFETCH(bool, enabled);
    Show();
    QLineEdit* box = Edit("ButtonedEdit1");
    switch (change) {
      case 0:
        QTest::keyClicks(box, QStringLiteral("x"));
        break;
      case 1:
        box->setFocus();
        QTest::keyClick(box, Qt::Key_End);
        QTest::keyClick(box, Qt::Key_Backspace);
        break;
      case 2:
        box->setText(QStringLiteral("/tmp"));
        break;
      case 3:
        box->setText(box->text());
        break;
      default:
        break;
    }
    QCOMPARE(Button("Button2")->isEnabled(), enabled);
  }

  void scanButtonNeverDisabledAgain() {
    Show();
    QLineEdit* box = Edit("ButtonedEdit1");
    const QString prompt = box->text();
    QTest::keyClicks(box, QStringLiteral("x"));
    box->clear();
    QVERIFY(Button("Button2")->isEnabled());
    for (QChar ch : prompt)
      QTest::sendKeyEvent(QTest::Click, box, Qt::Key_unknown, QString(ch), {});
    QCOMPARE(box->text(), prompt);
    QVERIFY(Button("Button2")->isEnabled());
    QTest::mouseClick(Button("Button2"), Qt::LeftButton);
    QTest::mouseClick(Button("Button3"), Qt::LeftButton);
    QVERIFY(Button("Button2")->isEnabled());
  }

  void folderBoxClicks_data() {
    QTest::addColumn<int>("gesture");
    QTest::addColumn<int>("browserOpened");
    QTest::newRow("left click") << 0 << 1;
    QTest::newRow("left click at the box's edge") << 1 << 1;
    QTest::newRow("double click") << 2 << 1;
    QTest::newRow("right click") << 3 << 0;
    QTest::newRow("pressed inside, released outside") << 4 << 0;
    QTest::newRow("keyboard") << 5 << 0;
  }
  void folderBoxClicks() {
    QFETCH(int, gesture);
    QFETCH(int, browserOpened);
    Show();
    QLineEdit* box = Edit("ButtonedEdit1");
    switch (gesture) {
      case 0:
        QTest::mouseClick(box, Qt::LeftButton);
        break;
      case 1:
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(box->width() - 1, 1));
        break;
      case 2:
        // Through the window, so the platform turns the second press into a double click.
        QTest::mouseDClick(form_->windowHandle(), Qt::LeftButton, {},
                           box->mapTo(form_.get(), box->rect().center()));
        break;
      case 3:
        QTest::mouseClick(box, Qt::RightButton);
        break;
      case 4:
        QTest::mousePress(box, Qt::LeftButton);
        QTest::mouseRelease(box, Qt::LeftButton, {}, QPoint(box->width() + 20, 5));
        break;
      default:
        box->setFocus();
        for (Qt::Key key :
             {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_F4, Qt::Key_Down}) {
          QTest::keyClick(box, key);
        }
        QTest::keyClick(box, Qt::Key_Down, Qt::AltModifier);
        break;
    }
    QCOMPARE(int(browserCalls_.size()), browserOpened);
    for (const BrowserCall& call : browserCalls_) {
      QCOMPARE(call.instruction, QStringLiteral("请选择需要转换的文件夹"));
      QCOMPARE(call.initialFolder, std::u16string(u"/"));
    }
  }

  void folderChosenBecomesTheBoxText() {
    Show();
    QLineEdit* box = Edit("ButtonedEdit1");
    // Cancelled: nothing changes.
    QTest::mouseClick(box, Qt::LeftButton);
    QCOMPARE(box->text(), QStringLiteral("选择要转换的目录"));
    QVERIFY(!Button("Button2")->isEnabled());
    // Confirmed: the path, undecodable bytes (U+DC80..) and all, and the scan button.
    const std::u16string path = u"/srv/a\xDCFF b";
    browserAnswer_ = path;
    QTest::mouseClick(box, Qt::LeftButton);
    QCOMPARE(box->text().toStdU16String(), path);
    QVERIFY(Button("Button2")->isEnabled());
    // The same folder again is no change; every click starts the browser at the root.
    QSignalSpy changes(box, &QLineEdit::textChanged);
    QTest::mouseClick(box, Qt::LeftButton);
    QCOMPARE(changes.count(), 0);
    box->setText(QStringLiteral("/home"));
    QTest::mouseClick(box, Qt::LeftButton);
    QCOMPARE(box->text().toStdU16String(), path);
    QCOMPARE(int(browserCalls_.size()), 4);
    for (const BrowserCall& call : browserCalls_)
      QCOMPARE(call.initialFolder, std::u16string(u"/"));
  }

  void scanFillsFileList() {
    Folder folder;
    for (const char* name : {"b.pas", "a.PAS", "c.txt", "sub/d.pas", ".hidden/e.pas"}) {
      folder.Mkdir(std::filesystem::path(name).parent_path().string());
      WriteBytes(folder / name, "x");
    }
    Show();
    Memo("Memo1")->setPlainText(QStringLiteral("typed by the user"));
    Edit("ButtonedEdit1")->setText(folder.Text());
    Control<QCheckBox>("CheckBox2")->setChecked(true);
    QTest::mouseClick(Button("Button2"), Qt::LeftButton);
    // Each path is followed by a line break, so a path typed below the list starts a new line.
    QCOMPARE(Memo("Memo1")->toPlainText(),
             QStringList({folder.Text("a.PAS"), folder.Text("b.pas"), folder.Text("sub/d.pas"), ""})
                 .join(u'\n'));
    // Without subfolders, with another filter.
    Control<QCheckBox>("CheckBox2")->setChecked(false);
    Edit("Edit1")->setText(QStringLiteral("*.txt"));
    QTest::mouseClick(Button("Button2"), Qt::LeftButton);
    QCOMPARE(Memo("Memo1")->toPlainText(), folder.Text("c.txt") + "\n");
    // Nothing found: the list ends empty, without an empty line, and nothing is reported.
    Edit("ButtonedEdit1")->setText(folder.Text("missing"));
    QTest::mouseClick(Button("Button2"), Qt::LeftButton);
    QCOMPARE(Memo("Memo1")->toPlainText(), QString());
    QCOMPARE(Memo("Memo1")->document()->blockCount(), 1);
    QVERIFY(messages_.shown.empty());
    // The scan's lines are the program's, not the user's to undo.
    QVERIFY(!Memo("Memo1")->document()->isUndoAvailable());
  }

  void conversionConvertsLogsAndSaysOk() {
    Folder folder;
    WriteBytes(folder / "a.pas", kKorean);
    WriteBytes(folder / "b.pas", kKorean);
    Show();
    // A path without a line break after it is still converted; empty lines are passed over.
    Convert({folder.Text("a.pas"), QString(), folder.Text("b.pas")});
    QCOMPARE(ReadBytes(folder / "a.pas"), kKoreanUtf16);
    QCOMPARE(ReadBytes(folder / "b.pas"), kKoreanUtf16);
    const QString name = Q(cp2::platform::CodePageDisplayName(949));
    QCOMPARE(Memo("Memo2")->toPlainText(),
             folder.Text("a.pas") + "-" + name + "\n" + folder.Text("b.pas") + "-" + name + "\n");
    QCOMPARE(int(messages_.shown.size()), 1);
    const MessageBoxRequest& box = messages_.shown[0].request;
    QCOMPARE(box.caption, QStringLiteral("Cp2utf16"));
    QCOMPARE(box.text, QStringLiteral("OK"));
    QCOMPARE(box.icon, QMessageBox::NoIcon);
  }

  // The window's runs are recorded by the core as the command line's are: the command line
  // lists the run and undoes it, and the form has no control for it.
  void conversionIsRecordedForTheCommandLineToUndo() {
    Folder folder, state;
    const QByteArray before = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", QByteArray::fromStdString(state.Native()));
    WriteBytes(folder / "a.pas", kKorean);
    Show();
    Convert({folder.Text("a.pas")});
    QCOMPARE(ReadBytes(folder / "a.pas"), kKoreanUtf16);
    const cp2::conversion::RunList runs = cp2::conversion::ListRuns();
    QCOMPARE(int(runs.runs.size()), 1);
    QCOMPARE(Q(runs.runs[0].head.subject), folder.Text("a.pas"));
    QCOMPARE(runs.runs[0].files.at(0).codePage, 949u);
    std::string id;
    const cp2::conversion::UndoCounts counts = cp2::conversion::UndoRun(
        "", false, [](const std::u16string&) {},
        [](const std::u16string&, const cp2::platform::Exception& e) { QFAIL(e.what()); }, id);
    qputenv("XDG_STATE_HOME", before);
    QCOMPARE(int(counts.putBack), 1);
    QCOMPARE(ReadBytes(folder / "a.pas"), kKorean);
  }

  void suffixKeepsTheListedFile() {
    Folder folder;
    WriteBytes(folder / "a.pas", kKorean);
    Show();
    Control<QCheckBox>("CheckBox1")->setChecked(true);
    Convert({folder.Text("a.pas")});
    QCOMPARE(ReadBytes(folder / "a.pas"), kKorean);
    QCOMPARE(ReadBytes(folder / "a.pas.Unicode"), kKoreanUtf16);
  }

  void invalidCodePageShowsErrorBox() {
    Folder folder;
    WriteBytes(folder / "a.pas", kKorean);
    Show();
    Memo("Memo2")->setPlainText(QStringLiteral("log of an earlier run"));
    Edit("Edit2")->setText(QStringLiteral("-949"));
    Convert({folder.Text("a.pas")});
    QCOMPARE(int(messages_.shown.size()), 1);
    const MessageBoxRequest& box = messages_.shown[0].request;
    QCOMPARE(box.caption, QStringLiteral("Cp2utf16"));
    QCOMPARE(box.text, QStringLiteral("Invalid code page."));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(Memo("Memo2")->toPlainText(), QString());
    QCOMPARE(ReadBytes(folder / "a.pas"), kKorean);
    // The window goes on: a corrected code page converts.
    Edit("Edit2")->setText(QStringLiteral("949"));
    QTest::mouseClick(Button("Button3"), Qt::LeftButton);
    QCOMPARE(ReadBytes(folder / "a.pas"), kKoreanUtf16);
    QCOMPARE(messages_.shown.back().request.text, QStringLiteral("OK"));
  }

  // The log lines of the files before a failure are on screen when the error box opens.
  void failureKeepsEarlierWorkAndLog() {
    Folder folder;
    WriteBytes(folder / "a.pas", kKorean);
    WriteBytes(folder / "c.pas", kKorean);
    Show();
    Convert({folder.Text("a.pas"), folder.Text("missing.pas"), folder.Text("c.pas")});
    const QString logLine =
        folder.Text("a.pas") + "-" + Q(cp2::platform::CodePageDisplayName(949)) + "\n";
    QCOMPARE(int(messages_.shown.size()), 1);
    const auto& shown = messages_.shown[0];
    QCOMPARE(shown.request.icon, QMessageBox::Critical);
    QVERIFY2(
        shown.request.text.startsWith("Cannot open file \"" + folder.Text("missing.pas") + "\". "),
        qPrintable(shown.request.text));
    QVERIFY(shown.request.text.endsWith(u'.'));
    QCOMPARE(shown.logAtThatTime, logLine);
    QCOMPARE(Memo("Memo2")->toPlainText(), logLine);
    QCOMPARE(ReadBytes(folder / "a.pas"), kKoreanUtf16);
    QCOMPARE(ReadBytes(folder / "c.pas"), kKorean);
  }

  void twoRunsInARow() {
    Folder folder;
    WriteBytes(folder / "a.pas", kKorean);
    WriteBytes(folder / "b.pas", kKorean);
    Show();
    Control<QCheckBox>("CheckBox1")->setChecked(true);
    Convert({folder.Text("a.pas")});
    Convert({folder.Text("b.pas")});
    QCOMPARE(Memo("Memo2")->toPlainText(),
             folder.Text("b.pas") + "-" + Q(cp2::platform::CodePageDisplayName(949)) + "\n");
    QCOMPARE(int(messages_.shown.size()), 2);
    QCOMPARE(messages_.shown[1].request.text, QStringLiteral("OK"));
  }

  // Names that are not UTF-8, or hold a no-break space, travel from the scan through the
  // file list to the converted file unchanged.
  void pathsSurviveTheFileList() {
    Folder folder;
    const std::string odd = "\xFF\xC2\xA0x.pas";  // an invalid byte, then U+00A0
    WriteBytes(folder / odd, kKorean);
    Show();
    Edit("ButtonedEdit1")->setText(folder.Text());
    QTest::mouseClick(Button("Button2"), Qt::LeftButton);
    QCOMPARE(Memo("Memo1")->document()->toRawText(), folder.Text(odd) + QChar::ParagraphSeparator);
    Control<QCheckBox>("CheckBox1")->setChecked(true);
    QTest::mouseClick(Button("Button3"), Qt::LeftButton);
    QCOMPARE(messages_.shown.back().request.text, QStringLiteral("OK"));
    QCOMPARE(ReadBytes(folder / (odd + ".Unicode")), kKoreanUtf16);
  }

  // Closing the window during a conversion stops it: the file under way is finished, the files
  // after it are untouched, nothing is left behind, no box is shown, and the window closes.
  void closeDuringConversionStopsIt() {
    Folder folder;
    for (const char* name : {"a.pas", "b.pas", "c.pas"}) WriteBytes(folder / name, kKorean);
    std::atomic<bool> stopSeen = false;
    // The real conversion, held after its first log line until the stop has been requested.
    form_->SetConversion([&](std::u16string_view codePage, std::u16string_view fileList,
                             bool addSuffix, const cp2::conversion::LogSink& log,
                             const cp2::platform::StopFlag* stop) {
      return cp2::conversion::RunConversion(
          codePage, fileList, addSuffix,
          [&](const std::u16string& line) {
            log(line);
            for (int i = 0; i < 30000 && !stop->Requested(); ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            stopSeen = stop->Requested();
          },
          stop);
    });
    Show();
    bool openAfterClose = false;
    QTimer watch;
    watch.setInterval(1);
    connect(&watch, &QTimer::timeout, [&] {
      if (Memo("Memo2")->toPlainText().isEmpty()) return;
      watch.stop();
      form_->close();
      openAfterClose = form_->isVisible();
    });
    watch.start();
    Convert({folder.Text("a.pas"), folder.Text("b.pas"), folder.Text("c.pas")});
    QVERIFY(stopSeen);
    QVERIFY(openAfterClose);
    QVERIFY(!form_->isVisible());
    QVERIFY(messages_.shown.empty());
    QCOMPARE(Memo("Memo2")->toPlainText(),
             folder.Text("a.pas") + "-" + Q(cp2::platform::CodePageDisplayName(949)) + "\n");
    QCOMPARE(ReadBytes(folder / "a.pas"), kKoreanUtf16);
    QCOMPARE(ReadBytes(folder / "b.pas"), kKorean);
    QCOMPARE(ReadBytes(folder / "c.pas"), kKorean);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Native())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    QCOMPARE(names, std::vector<std::string>({"a.pas", "b.pas", "c.pas"}));
  }

  // Closing the window during a scan stops the scan, whether it is finding paths or walking
  // folders without a match, and closes the window.
  void closeDuringScanStopsIt_data() {
    QTest::addColumn<bool>("finding");
    QTest::newRow("finding paths") << true;
    QTest::newRow("finding nothing") << false;
  }
  void closeDuringScanStopsIt() {
    QFETCH(bool, finding);
    std::atomic<bool> stopSeen = false;
    form_->SetScan([&](const std::u16string&, const std::u16string&, bool,
                       const std::function<void(const std::u16string&)>& sink,
                       const cp2::platform::StopFlag& stop) {
      sink(u"/first.pas");
      // Ends only by the stop, as a scan of a tree without end would.
      while (!stop.Requested()) {
        if (finding) sink(u"/more.pas");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      stopSeen = true;
      if (finding) sink(u"/after the stop.pas");
    });
    Show();
    Edit("ButtonedEdit1")->setText(QStringLiteral("/"));
    QElapsedTimer sinceClose;
    QTimer watch;
    watch.setInterval(1);
    connect(&watch, &QTimer::timeout, [&] {
      if (Memo("Memo1")->toPlainText().isEmpty()) return;
      watch.stop();
      sinceClose.start();
      form_->close();
    });
    watch.start();
    QTest::mouseClick(Button("Button2"), Qt::LeftButton);
    QVERIFY(stopSeen);
    QVERIFY2(sinceClose.elapsed() < 3000, qPrintable(QString::number(sinceClose.elapsed())));
    QVERIFY(!form_->isVisible());
    QVERIFY(messages_.shown.empty());
    QVERIFY(!Memo("Memo1")->toPlainText().contains(QStringLiteral("after the stop")));
  }

  // Closing the window during a conversion of thousands of files ends it within a few seconds:
  // every file is old or new, nothing is left beside them, no box is shown. A busy cursor shows
  // for the whole run.
  void closeDuringALongConversion() {
    Folder folder;
    const int count = 3000;
    QStringList paths;
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i) + ".pas";
      WriteBytes(folder / name, kKorean);
      paths << folder.Text(name);
    }
    Show();
    QElapsedTimer sinceClose;
    bool busyBeforeClose = false;
    qsizetype shownAtClose = 0;
    QTimer watch;
    watch.setInterval(1);
    connect(&watch, &QTimer::timeout, [&] {
      // Once some files are done: 20 lines shown (the box's last block is the empty one after
      // the last line break, so its block count says one more).
      shownAtClose = Memo("Memo2")->toPlainText().split(u'\n', Qt::SkipEmptyParts).size();
      if (shownAtClose < 20) return;
      watch.stop();
      const QCursor* cursor = QGuiApplication::overrideCursor();
      busyBeforeClose = cursor != nullptr && cursor->shape() == Qt::WaitCursor;
      sinceClose.start();
      form_->close();
    });
    watch.start();
    Convert(paths);
    QVERIFY2(sinceClose.isValid(), "the conversion ended before the close");
    QVERIFY2(sinceClose.elapsed() < 5000, qPrintable(QString::number(sinceClose.elapsed())));
    QVERIFY(busyBeforeClose);
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    QVERIFY(!form_->isVisible());
    QVERIFY(messages_.shown.empty());
    int converted = 0;
    for (int i = 0; i < count; ++i) {
      const std::string bytes = ReadBytes(folder / ("f" + std::to_string(i) + ".pas"));
      QVERIFY2(bytes == kKorean || bytes == kKoreanUtf16, qPrintable(QString::number(i)));
      converted += bytes == kKoreanUtf16;
    }
    // A file's line comes before its save, and the file under way is finished: every file
    // whose line was shown is converted.
    QVERIFY2(converted >= shownAtClose, qPrintable(QString::number(converted)));
    QVERIFY(converted < count);
    QCOMPARE(int(std::distance(std::filesystem::directory_iterator(folder.Native()),
                               std::filesystem::directory_iterator())),
             count);
  }

  // A name that holds a line break would become two lines of the list, the second taken for a
  // path of its own: such names are left out, and the log box says how many and what converts
  // them. The log of the last conversion stays above the note.
  void namesWithALineBreakLeftOut() {
    Folder folder;
    for (const char* name : {"a.pas", "b\nc.pas", "d\re.pas", "f\r\ng.pas", "h\xE2\x80\xA9i.pas"})
      WriteBytes(folder / name, "x");
    Show();
    Memo("Memo2")->setPlainText(QStringLiteral("log of an earlier run"));
    Edit("ButtonedEdit1")->setText(folder.Text());
    QTest::mouseClick(Button("Button2"), Qt::LeftButton);
    QCOMPARE(Memo("Memo1")->toPlainText(), folder.Text("a.pas") + "\n");
    const QStringList log = Memo("Memo2")->toPlainText().split(u'\n');
    QCOMPARE(log.size(), 3);
    QCOMPARE(log[0], QStringLiteral("log of an earlier run"));
    QVERIFY2(log[1].startsWith(QStringLiteral("4 file names hold a line break")),
             qPrintable(log[1]));
    QVERIFY2(log[1].contains(QStringLiteral("cp2utf16-cli -0")), qPrintable(log[1]));
    QCOMPARE(log[2], QString());
    QVERIFY(messages_.shown.empty());
    // Nothing left out: no note.
    Memo("Memo2")->clear();
    Edit("Edit1")->setText(QStringLiteral("a.*"));
    QTest::mouseClick(Button("Button2"), Qt::LeftButton);
    QCOMPARE(Memo("Memo2")->toPlainText(), QString());
  }

  void theSystemMessageBox() {
    Show();
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::AutoText;
    int buttons = 0;
    int width = 0;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      caption = box->windowTitle();
      text = box->text();
      icon = box->icon();
      format = box->textFormat();
      buttons = int(box->buttons().size());
      width = box->width();
      box->accept();
    });
    cp2::ui::ShowSystemMessageBox(
        form_.get(),
        {QStringLiteral("Cp2utf16"), QStringLiteral("<b>x</b>."), QMessageBox::Critical});
    QCOMPARE(caption, QStringLiteral("Cp2utf16"));
    QCOMPARE(text, QStringLiteral("<b>x</b>."));
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(buttons, 1);
    // Wide enough for the caption beside the title bar's buttons, however short the text.
    QVERIFY2(width >= form_->fontMetrics().horizontalAdvance(caption) + 150,
             qPrintable(QString::number(width)));
  }

  // A long path is broken into lines that fit, inside a name where it must; nothing is lost
  // or added but the line breaks, and lines that fit are left alone.
  void messageTextWrappedNotCut_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("short") << "Invalid code page.";
    QTest::newRow("long name") << "Cannot open file \"/srv/" + QString("x").repeated(400) +
                                      "/한국어_Данные.pas\". No such file or directory.";
    QTest::newRow("many folders") << "Cannot create file \"" +
                                         QStringLiteral("/folder").repeated(60) + "\".";
    QTest::newRow("line breaks kept") << "a\n\nb";
  }
  void messageTextWrappedNotCut() {
    QFETCH(QString, text);
    const QFont font = form_->font();
    const QString wrapped = cp2::ui::WrapForMessageBox(text, font, 300);
    QString joined = wrapped;
    if (!text.contains(u'\n')) joined.remove(u'\n');
    QCOMPARE(joined, text);
    for (const QString& line : wrapped.split(u'\n')) {
      QVERIFY2(QFontMetricsF(font).horizontalAdvance(line.trimmed()) <= 300, qPrintable(line));
    }
    if (QFontMetricsF(font).horizontalAdvance(text) <= 300) QCOMPARE(wrapped, text);
  }

  void titleFromTheProgramFile() {
    QCOMPARE(cp2::ui::ProgramTitle(QStringLiteral("/usr/local/bin/cp2utf16")),
             QStringLiteral("cp2utf16"));
    // The folder's dots are not the name's.
    QCOMPARE(cp2::ui::ProgramTitle(QStringLiteral("/opt/v1.0/CP2UTF16.BIN")),
             QStringLiteral("Cp2utf16"));
  }

  // A Chinese desktop gets Chinese buttons in the message boxes and the folder browser.
  void qtTranslationsForTheLocale() {
    QVERIFY(cp2::ui::InstallQtTranslations(*QCoreApplication::instance(),
                                           QLocale(QLocale::Chinese, QLocale::China)));
    const QString ok = QCoreApplication::translate("QPlatformTheme", "OK");
    const QString cancel = QCoreApplication::translate("QPlatformTheme", "Cancel");
    for (QTranslator* translator : QCoreApplication::instance()->findChildren<QTranslator*>()) {
      QCoreApplication::removeTranslator(translator);
      std::unique_ptr<QTranslator> owned(translator);
    }
    QCOMPARE(ok, QStringLiteral("确定"));
    QCOMPARE(cancel, QStringLiteral("取消"));
    QVERIFY(!cp2::ui::InstallQtTranslations(*QCoreApplication::instance(), QLocale::c()));
  }

  void mainIconSizes() {
    const QList<QSize> sizes = cp2::ui::MainIcon().availableSizes();
    for (int size : {16, 24, 32, 48, 256}) QVERIFY(sizes.contains(QSize(size, size)));
  }
};

QTEST_MAIN(Form1Test)
#include "form1_test.moc"
