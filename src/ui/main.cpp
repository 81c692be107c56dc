// cp2utf16: the window program; starts the application and runs it until the window closes.
#include <QApplication>

#include "platform/process.h"
#include "ui/command_run.h"
#include "ui/form1.h"
#include "ui/startup.h"

int main(int argc, char** argv) {
  cp2::platform::TurnWriteSignalsIntoErrors();
  cp2::platform::RaiseOpenFileLimit();
  QApplication Application(argc, argv);
  QApplication::setWindowIcon(cp2::ui::MainIcon());
  // Lets desktops match the window to cp2utf16.desktop (task bar icon on Wayland).
  QGuiApplication::setDesktopFileName(QStringLiteral("cp2utf16"));
  cp2::ui::InstallQtTranslations(Application);
  cp2::ui::TForm1 Form1(cp2::ui::ProgramTitle(QCoreApplication::applicationFilePath()));
  Form1.show();
  const int status = QApplication::exec();
  // A scan left running by a close writes nothing; the program does not wait for it.
  if (cp2::ui::LeftWorkStillRunning()) cp2::platform::EndProcessNow(status);
  return status;
}
