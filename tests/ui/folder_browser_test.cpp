// The folder browser: what it shows, what it lists and what it returns.
#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QGlyphRun>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRawFont>
#include <QScreen>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QTreeWidget>

#include "platform/path_text.h"
#include "ui/qt/folder_browser.h"
#include "ui_test_support.h"

using cp2::ui::FolderBrowser;
using namespace cp2::ui::test;

namespace {

const QString kInstruction = QStringLiteral("请选择需要转换的文件夹");

QTreeWidget* Tree(FolderBrowser& browser) {
  return browser.findChild<QTreeWidget*>(QStringLiteral("FolderTree"));
}

QTreeWidgetItem* Selected(FolderBrowser& browser) {
  const auto items = Tree(browser)->selectedItems();
  return items.isEmpty() ? nullptr : items.front();
}

QStringList ChildNames(QTreeWidgetItem* item) {
  QStringList names;
  for (int i = 0; i < item->childCount(); ++i) names << item->child(i)->text(0);
  return names;
}

}  // namespace

class FolderBrowserTest : public QObject {
  Q_OBJECT

 private slots:
  void showsInstructionTreeAndTwoButtons() {
    FolderBrowser browser(kInstruction, u"/");
    QCOMPARE(browser.findChild<QLabel*>(QStringLiteral("Instruction"))->text(), kInstruction);
    QCOMPARE(Tree(browser)->topLevelItemCount(), 1);
    QCOMPARE(Tree(browser)->topLevelItem(0)->text(0), QStringLiteral("/"));
    QCOMPARE(Selected(browser), Tree(browser)->topLevelItem(0));
    QCOMPARE(browser.SelectedFolder(), std::optional<std::u16string>(u"/"));
    // No field to type a path into, no button to make a folder.
    QVERIFY(browser.findChildren<QLineEdit*>().isEmpty());
    const auto buttons = browser.findChild<QDialogButtonBox*>()->buttons();
    QCOMPARE(buttons.size(), 2);
    // Resizable.
    QVERIFY(browser.minimumSize() != browser.maximumSize());
  }

  // The whole instruction line comes from one face with real glyphs, not from a mix of
  // per-character fallbacks (needs the fonts of scripts/deps.sh).
  void instructionInOneFace() {
    FolderBrowser browser(kInstruction, u"/");
    auto* label = browser.findChild<QLabel*>(QStringLiteral("Instruction"));
    QTextLayout layout(kInstruction, label->font());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    QStringList faces;
    for (const QGlyphRun& run : runs) {
      faces << run.rawFont().familyName();
      QVERIFY(!run.glyphIndexes().contains(0));
    }
    QVERIFY2(runs.size() == 1, qPrintable(faces.join(u',')));
  }

  void listsVisibleFoldersOnly() {
    Folder folder;
    for (const char* name : {"b", "A", ".hidden", "c/deeper"}) folder.Mkdir(name);
    WriteBytes(folder / "file", "x");
    std::filesystem::create_directory_symlink(folder / "b", folder / "link");
    std::filesystem::create_symlink(folder / "file", folder / "file-link");
    // A system folder is not entered by a scan, but the user may still choose it.
    std::filesystem::create_directory_symlink("/proc", folder / "proc-link");
    FolderBrowser browser(kInstruction, folder.Text().toStdU16String());
    QTreeWidgetItem* selected = Selected(browser);
    QVERIFY(selected != nullptr);
    QCOMPARE(Q(browser.SelectedFolder().value_or(u"")), folder.Text());
    selected->setExpanded(true);
    QCOMPARE(ChildNames(selected), QStringList({"A", "b", "c", "link", "proc-link"}));
    QCOMPARE(selected->child(0)->data(0, Qt::UserRole).toString(), folder.Text("A"));
  }

  // A name that is not UTF-8 comes back as exactly the path that reaches the folder.
  void returnsPathsLosslessly() {
    Folder folder;
    const std::string odd = "\xFF\xFEname";
    folder.Mkdir(odd);
    const std::u16string path = cp2::platform::PathFromNative(folder / odd);
    FolderBrowser browser(kInstruction, path);
    QCOMPARE(browser.SelectedFolder().value_or(u""), path);
    QCOMPARE(cp2::platform::NativeFromPath(*browser.SelectedFolder()), folder / odd);
  }

  void missingInitialFolderSelectsNothing() {
    Folder folder;
    FolderBrowser browser(kInstruction, folder.Text("missing").toStdU16String());
    QVERIFY(!browser.SelectedFolder());
    QVERIFY(!browser.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->isEnabled());
  }

  // Browse() is modal, centred on the main window's screen, and returns what was confirmed.
  void browseReturnsConfirmedFolderOrNothing() {
    QWidget mainWindow;
    mainWindow.resize(200, 100);
    mainWindow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
    for (bool confirm : {true, false}) {
      bool modal = false;
      bool centred = false;
      QTimer::singleShot(0, [&] {
        auto* browser = qobject_cast<FolderBrowser*>(QApplication::activeModalWidget());
        if (browser == nullptr) return;
        modal = browser->windowModality() == Qt::ApplicationModal;
        // The frame is the window manager's, so the client area is what is centred.
        const QPoint offset =
            browser->geometry().center() - mainWindow.screen()->availableGeometry().center();
        centred = offset.manhattanLength() <= 2;
        confirm ? browser->accept() : browser->reject();
      });
      const auto chosen = FolderBrowser::Browse(&mainWindow, kInstruction, u"/");
      QVERIFY(modal);
      QVERIFY(centred);
      QCOMPARE(chosen, confirm ? std::optional<std::u16string>(u"/") : std::nullopt);
    }
  }
};

QTEST_MAIN(FolderBrowserTest)
#include "folder_browser_test.moc"
