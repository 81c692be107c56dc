// Times Qt's text box alone taking a list the way the window's file list does: the whole list
// appended through a cursor at its end, undo off, then drawn. What the window's scan can at best
// come down to, whatever the scan itself costs. Prints the milliseconds, the number of lines and
// the processor time meanwhile.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>

#include <cstdio>

#include "processor_time.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: text_fill_bench LIST   (one path a line, UTF-8)\n");
    return 2;
  }
  QFile file(QString::fromLocal8Bit(argv[1]));
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "text_fill_bench: cannot read %s\n", argv[1]);
    return 2;
  }
  const QString list = QString::fromUtf8(file.readAll());
  // The size and wrapping of the window's file list.
  QPlainTextEdit box;
  box.setLineWrapMode(QPlainTextEdit::WidgetWidth);
  box.resize(473, 377);
  box.show();
  QApplication::processEvents();

  const double processorBefore = ProcessorMs();
  QElapsedTimer timer;
  timer.start();
  box.document()->setUndoRedoEnabled(false);
  QTextCursor end(box.document());
  end.movePosition(QTextCursor::End);
  end.insertText(list);
  box.moveCursor(QTextCursor::End);
  box.viewport()->repaint();
  const qint64 ms = timer.elapsed();
  const double processor = ProcessorMs() - processorBefore;
  std::printf("%lld ms, %d lines, %.0f ms processor\n", static_cast<long long>(ms),
              box.document()->blockCount() - 1, processor);
  return 0;
}
