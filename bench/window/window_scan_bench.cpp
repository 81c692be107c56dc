// Times the window's scan command: from the click on the scan button until the file list holds
// every path and has been drawn. Prints the milliseconds, the number of listed paths and the
// processor time of the whole process meanwhile (all threads, user and system).
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <cstdio>

#include "processor_time.h"

#include "ui/qt/buttoned_edit.h"
#include "ui/qt/form1.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: window_scan_bench FOLDER [FILTER]   (FILTER defaults to *.pas)\n");
    return 2;
  }
  cp2::ui::TForm1 form(QStringLiteral("cp2utf16"));
  int failures = 0;
  form.SetMessageBox([&failures](QWidget*, const cp2::ui::MessageBoxRequest& request) {
    std::fprintf(stderr, "%s\n", qPrintable(request.text));
    ++failures;
  });
  form.show();
  QApplication::processEvents();
  form.ButtonedEdit1->setText(QString::fromLocal8Bit(argv[1]));
  form.Edit1->setText(QString::fromLocal8Bit(argc == 3 ? argv[2] : "*.pas"));
  form.CheckBox2->setChecked(true);
  QApplication::processEvents();

  const double processorBefore = ProcessorMs();
  QElapsedTimer timer;
  timer.start();
  form.Button2->click();
  form.Memo1->viewport()->repaint();
  const qint64 ms = timer.elapsed();
  const double processor = ProcessorMs() - processorBefore;
  if (failures != 0) return 1;
  const int lines = form.Memo1->document()->blockCount() - 1;
  std::printf("%lld ms, %d paths, %.0f ms processor\n", static_cast<long long>(ms), lines,
              processor);
  return 0;
}
