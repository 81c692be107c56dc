// The main window and the folder browser at a fractional scale (1.5 unless given as the first
// argument) under a real window manager, which sizes windows in the resize steps Qt asks for.
#include <QApplication>
#include <QTest>
#include <QWindow>

#include "ui/qt/folder_browser.h"
#include "ui/qt/form1.h"

namespace {

double scale = 1.5;

// Shows `widget` and gives its size in device pixels once the window manager has taken it and
// it has stopped changing: `expected` as soon as it is reached, else what it settled at; an
// empty size when the manager never takes it.
QSize ManagedDeviceSize(QWidget& widget, QSize expected) {
  widget.show();
  if (!QTest::qWaitForWindowExposed(&widget)) return {};
  const QWindow* window = widget.windowHandle();
  // The frame shows that the manager has taken the window; its size comes with it or before.
  if (!QTest::qWaitFor([&] { return !window->frameMargins().isNull(); }, 10000)) return {};
  auto size = [&] { return window->size() * window->devicePixelRatio(); };
  // Not reaching it is what the caller reports.
  static_cast<void>(QTest::qWaitFor([&] { return size() == expected; }, 3000));
  return size();
}

}  // namespace

class WindowManagerTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QCOMPARE(qApp->devicePixelRatio(), scale); }

  // 1076 x 602 at 96 dpi; at 1.5 that is 1614 x 903 device pixels, and in Qt's steps of 2 from
  // -2 the manager could give only 902: the window's last row was cut. At 1.75, 1883 x 1054.
  void clientAreaAsDesigned() {
    cp2::ui::TForm1 form(QStringLiteral("cp2utf16"));
    QCOMPARE(ManagedDeviceSize(form, QSize(1076, 602) * scale), QSize(1076, 602) * scale);
    QCOMPARE(form.size(), QSize(1076, 602));
  }

  // 400 x 460; at 1.75, 700 x 805.
  void folderBrowserAsDesigned() {
    cp2::ui::FolderBrowser browser(QStringLiteral("folder"), u"/");
    QCOMPARE(ManagedDeviceSize(browser, QSize(400, 460) * scale), QSize(400, 460) * scale);
  }
};

int main(int argc, char** argv) {
  if (argc > 1 && argv[1][0] != '-') {
    scale = QByteArray(argv[1]).toDouble();
    --argc;
    ++argv;
  }
  // Before the application exists, as the platform reads it once.
  qputenv("QT_SCALE_FACTOR", QByteArray::number(scale));
  QApplication application(argc, argv);
  WindowManagerTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "window_manager_test.moc"
