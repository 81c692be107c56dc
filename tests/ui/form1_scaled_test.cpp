// The main window at one and a half times the design density, as on a 144 dpi monitor: the
// client area in device pixels and the frame lines of the two text boxes.
#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <QWindow>

#include <cmath>

#include "ui/qt/form1.h"

namespace {

constexpr double kScale = 1.5;

// Whether a frame line crosses the segment between two device pixels (inclusive): a pixel
// darker than both the boxes' white and the window's light grey.
bool LineCrosses(const QImage& shot, QPoint from, QPoint to) {
  const QPoint step((to.x() > from.x()) - (to.x() < from.x()),
                    (to.y() > from.y()) - (to.y() < from.y()));
  for (QPoint p = from;; p += step) {
    if (qGray(shot.pixel(p)) < 224) return true;
    if (p == to) return false;
  }
}

}  // namespace

class Form1ScaledTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<cp2::ui::TForm1> form_;
  QImage shot_;

 private slots:
  void initTestCase() {
    QCOMPARE(qApp->devicePixelRatio(), kScale);
    form_ = std::make_unique<cp2::ui::TForm1>(QStringLiteral("cp2utf16"));
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    shot_ = form_->grab().toImage().convertToFormat(QImage::Format_RGB32);
  }
  void cleanupTestCase() { form_.reset(); }

  // 1076 x 602 at 96 dpi; 602 * 1.5 is whole, so nothing may round it down to 902.
  void clientAreaInDevicePixels() {
    QCOMPARE(shot_.size(), QSize(1614, 903));
    const QWindow* window = form_->windowHandle();
    QCOMPARE(window->size() * window->devicePixelRatio(), QSize(1614, 903));
  }

  // Each row crosses one edge of a text box half-way along it, from outside to inside, in
  // 96-dpi pixels of the window. A box that starts or ends between device pixels lost its line.
  void frameLinesDrawn_data() {
    QTest::addColumn<QPointF>("from");
    QTest::addColumn<QPointF>("to");
    // Memo2 covers the last two columns of Memo1 (471 and 472): one line between them.
    QTest::newRow("between the boxes") << QPointF(469, 188) << QPointF(474, 188);
    QTest::newRow("left of Memo1") << QPointF(0, 188) << QPointF(2, 188);
    QTest::newRow("right of Memo2") << QPointF(1066, 188) << QPointF(1069, 188);
    QTest::newRow("bottom of Memo2") << QPointF(770, 375) << QPointF(770, 378);
  }
  void frameLinesDrawn() {
    QFETCH(QPointF, from);
    QFETCH(QPointF, to);
    const auto device = [](QPointF p) {
      return QPoint(static_cast<int>(std::floor(p.x() * kScale)),
                    static_cast<int>(std::floor(p.y() * kScale)));
    };
    QVERIFY(LineCrosses(shot_, device(from), device(to)));
  }
};

int main(int argc, char** argv) {
  // Before the application exists, as the platform reads it once.
  qputenv("QT_SCALE_FACTOR", QByteArray::number(kScale));
  QApplication application(argc, argv);
  Form1ScaledTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "form1_scaled_test.moc"
