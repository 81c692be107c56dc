// cp2utf16: the window program; starts the application and runs it until the window closes.
#include <QApplication>

#include <cstdio>
#include <memory>

#include "platform/process.h"
#include "ui/qt/form1.h"
#include "ui/qt/startup.h"

int main(int argc, char** argv) {
  cp2::platform::TurnWriteSignalsIntoErrors();
  if (auto status = cp2::ui::AnswerWithoutDisplay(argc, argv)) return *status;
  cp2::platform::RaiseOpenFileLimit();
  std::unique_ptr<QApplication> application = cp2::ui::StartOnDisplay(argc, argv);
  // Qt has taken its own options; whatever is left was meant for something else.
  if (argc > 1) {
    std::fprintf(stderr,
                 "cp2utf16: unknown argument \"%s\": the window takes only Qt's options "
                 "(cp2utf16 --help)\n",
                 argv[1]);
    return 2;
  }
  QApplication::setWindowIcon(cp2::ui::MainIcon());
  // Lets desktops match the window to cp2utf16.desktop (task bar icon on Wayland).
  QGuiApplication::setDesktopFileName(QStringLiteral("cp2utf16"));
  cp2::ui::InstallQtTranslations(*application);
  cp2::ui::TForm1 Form1(cp2::ui::ProgramTitle(QCoreApplication::applicationFilePath()));
  Form1.show();
  return QApplication::exec();
}
