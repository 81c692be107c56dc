// cp2utf16: the window program; starts the application and runs it until the window closes.
#include <QApplication>

#include "ui/form1.h"
#include "ui/startup.h"

int main(int argc, char** argv) {
  QApplication Application(argc, argv);
  QApplication::setWindowIcon(cp2::ui::MainIcon());
  // Lets desktops match the window to cp2utf16.desktop (task bar icon on Wayland).
  QGuiApplication::setDesktopFileName(QStringLiteral("cp2utf16"));
  cp2::ui::TForm1 Form1(cp2::ui::ProgramTitle(QCoreApplication::applicationFilePath()));
  Form1.show();
  return QApplication::exec();
}
