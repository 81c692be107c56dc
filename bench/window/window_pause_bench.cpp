// The longest pause of the window's event loop while its scan fills the file list: the real
// window, offscreen, with a scan that reports LINES paths (default 200,000) of about the length
// of real ones as fast as it can, so that filling the list is all the window does. A timer that
// fires whenever the loop turns records the longest gap between two turns. Prints that gap, the
// time of the whole fill and the number of lines; exits 1 when the gap reaches LIMIT ms
// (default 100).
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/qt/buttoned_edit.h"
#include "ui/qt/form1.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const int count = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int limitMs = argc > 2 ? std::atoi(argv[2]) : 100;
  cp2::ui::TForm1 form(QStringLiteral("cp2utf16"));
  form.SetMessageBox([](QWidget*, const cp2::ui::MessageBoxRequest& request) {
    std::fprintf(stderr, "%s\n", qPrintable(request.text));
  });
  // 109 characters a path on average, as in bench/scan's tree.
  form.SetScan([count](const std::u16string&, const std::u16string&, bool,
                       const std::function<void(const std::u16string&)>& sink,
                       const cp2::platform::StopFlag& stop) {
    std::u16string path = u"/srv/corpus/scan_tree/projects/legacy-sources/module-";
    const std::size_t stem = path.size();
    for (int i = 0; i < count && !stop.Requested(); ++i) {
      path.resize(stem);
      const std::string n = std::to_string(i);
      path.append(n.begin(), n.end());
      path += u"/forms/units/a-rather-long-unit-name-of-the-kind-found-here.pas";
      sink(path);
    }
  });
  form.show();
  QApplication::processEvents();
  form.ButtonedEdit1->setText(QStringLiteral("/"));

  QElapsedTimer sinceTurn, fill;
  qint64 longest = 0;
  QTimer turn;
  turn.setInterval(0);
  QObject::connect(&turn, &QTimer::timeout, [&] {
    longest = std::max(longest, sinceTurn.restart());
  });
  fill.start();
  sinceTurn.start();
  turn.start();
  form.Button2->click();
  longest = std::max(longest, sinceTurn.elapsed());
  turn.stop();
  const qint64 fillMs = fill.elapsed();
  const int lines = form.Memo1->document()->blockCount() - 1;
  std::printf("longest pause %lld ms, fill %lld ms, %d lines\n", static_cast<long long>(longest),
              static_cast<long long>(fillMs), lines);
  return lines == count && longest < limitMs ? 0 : 1;
}
