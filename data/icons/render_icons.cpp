// Renders cp2utf16.svg into the PNG sizes the program and the desktop use.
// Usage: render_icons SVG OUTPUT_FOLDER
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

// The SVG is read once, and each size is drawn from it again rather than scaled down from a larger
// PNG.
int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: render_icons SVG OUTPUT_FOLDER\n");
    return 2;
  }
  QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
  if (!svg.isValid()) return 1;
  for (int size : {16, 24, 32, 48, 256}) {
    // Each size gets a fresh image filled with transparency first, so what the drawing leaves
    // empty stays clear; render() scales the whole drawing to fill the image.
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter);
    painter.end();
    const QString file =
        QStringLiteral("%1/cp2utf16-%2.png").arg(QString::fromLocal8Bit(argv[2])).arg(size);
    // A failed save ends with status 1, and the sizes already written stay.
    if (!image.save(file)) return 1;
  }
  return 0;
}
