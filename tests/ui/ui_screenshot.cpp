// Shows the real window with Korean, Russian, Japanese and Chinese names in its file list, saves a
// screenshot of it and checks that its captions and those names are drawn with real glyphs. Usage:
// ui_screenshot OUTPUT.png (run on a real display, e.g. Xvfb).
#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <cstdio>

#include "ui/qt/buttoned_edit.h"
#include "ui/qt/form1.h"
#include "ui/qt/startup.h"

namespace {

int failures = 0;

void Check(bool ok, const QString& what) {
  if (ok) return;
  std::fprintf(stderr, "FAIL: %s\n", qPrintable(what));
  ++failures;
}

// One character drawn black on white in `font`, in a cell twice the font's height.
QImage Glyph(const QFont& font, char32_t ch) {
  const int size = 2 * QFontMetrics(font).height();
  QImage image(size, size, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setFont(font);
  painter.setPen(Qt::black);
  painter.drawText(image.rect(), Qt::AlignCenter, QString::fromUcs4(&ch, 1));
  return image;
}

int Ink(const QImage& image, const QRect& area, const std::function<bool(QRgb)>& isInk) {
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) count += isInk(image.pixel(x, y)) ? 1 : 0;
  }
  return count;
}

// Every CJK character of `text` is in the font itself (no fallback) and looks unlike both the
// glyph of a character no font has and every other character: missing-glyph boxes all look
// alike, so distinct shapes mean real glyphs. With `anyFace`, the characters from Cyrillic on
// may come from any face that has them.
void CheckGlyphs(const QString& control, const QString& text, const QFont& font,
                 bool anyFace = false) {
  Check(anyFace || QFontInfo(font).family().startsWith(QStringLiteral("AR PL UMing")),
        control + QStringLiteral(": font resolved to ") + QFontInfo(font).family());
  const QImage missing = Glyph(font, 0x10FFFD);
  const QFontMetrics metrics(font);
  QHash<QByteArray, char32_t> shapes;
  for (char32_t ch : text.toUcs4()) {
    if (ch < (anyFace ? 0x400 : 0x2E80)) continue;
    const QImage glyph = Glyph(font, ch);
    const QString name = control + QStringLiteral(": U+") + QString::number(ch, 16).toUpper();
    Check(anyFace || metrics.inFontUcs4(ch), name + QStringLiteral(" is not in the font"));
    Check(glyph != missing, name + QStringLiteral(" is drawn as a missing glyph"));
    Check(Ink(glyph, glyph.rect(), [](QRgb p) { return qGray(p) < 200; }) > 6,
          name + QStringLiteral(" is drawn blank"));
    const QByteArray shape(reinterpret_cast<const char*>(glyph.constBits()), glyph.sizeInBytes());
    const char32_t same = shapes.value(shape, ch);
    Check(same == ch,
          name + QStringLiteral(" looks like U+") + QString::number(same, 16).toUpper());
    shapes.insert(shape, ch);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: ui_screenshot OUTPUT.png\n");
    return 2;
  }
  QApplication::setWindowIcon(cp2::ui::MainIcon());
  cp2::ui::TForm1 form(cp2::ui::ProgramTitle(QStringLiteral("cp2utf16")));
  // A file list as a scan of mixed names leaves it.
  const QString names = QStringLiteral(
      "/home/user/src/한국어.pas\n/home/user/src/자료/목록.pas\n/home/user/src/Данные.pas\n"
      "/home/user/src/テスト/ファイル.pas\n/home/user/src/ひらがな.pas\n/home/user/src/汉字.pas\n");
  form.Memo1->setPlainText(names);
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) {
    std::fprintf(stderr, "FAIL: the window was never shown\n");
    return 1;
  }

  // What the display shows must be what the window draws; on a display that cannot be read
  // back (offscreen) the window's own rendering is used.
  const QImage drawn = form.grab().toImage().convertToFormat(QImage::Format_RGB32);
  QImage shot;
  if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
    (void)QTest::qWaitFor([&] {
      shot =
          form.screen()->grabWindow(form.winId()).toImage().convertToFormat(QImage::Format_RGB32);
      return shot == drawn;
    });
    Check(shot == drawn, QStringLiteral("the screen does not show what the window draws"));
  } else {
    shot = drawn;
  }
  if (!shot.save(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "FAIL: cannot write %s\n", argv[1]);
    return 1;
  }

  const qreal ratio = shot.devicePixelRatio();
  auto area = [&](QWidget* w) {
    const QRect r = w->geometry();
    return QRect((r.topLeft() * ratio), r.size() * ratio) & shot.rect();
  };
  const QRgb background = form.palette().color(QPalette::Window).rgb();
  for (QLabel* label : {form.Label1, form.Label2}) {
    CheckGlyphs(label->objectName(), label->text(), label->font());
    Check(QFontMetrics(label->font()).horizontalAdvance(label->text()) <= label->width(),
          label->objectName() + QStringLiteral(": text is cut off"));
    Check(Ink(shot, area(label), [&](QRgb p) { return p != background; }) > 200,
          label->objectName() + QStringLiteral(": nothing drawn"));
  }
  Check(Ink(shot, area(form.Label2),
            [](QRgb p) { return qRed(p) > 200 && qGreen(p) < 80 && qBlue(p) < 80; }) > 200,
        QStringLiteral("Label2 is not red"));
  CheckGlyphs(QStringLiteral("Button2"), form.Button2->text(), form.Button2->font());
  CheckGlyphs(QStringLiteral("Button3"), form.Button3->text(), form.Button3->font());
  CheckGlyphs(QStringLiteral("CheckBox1"), form.CheckBox1->text(), form.CheckBox1->font());
  CheckGlyphs(QStringLiteral("CheckBox2"), form.CheckBox2->text(), form.CheckBox2->font());
  CheckGlyphs(QStringLiteral("ButtonedEdit1"), form.ButtonedEdit1->text(),
              form.ButtonedEdit1->font(), true);
  CheckGlyphs(QStringLiteral("Memo1"), names, form.Memo1->font(), true);
  CheckGlyphs(QStringLiteral("caption"), form.windowTitle(), form.font());
  if (failures == 0) std::printf("screenshot %s: captions drawn with real glyphs\n", argv[1]);
  return failures == 0 ? 0 : 1;
}
