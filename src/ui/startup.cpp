// Application title and main icon for start-up.
#include "ui/startup.h"

#include <QFileInfo>

#include "conversion/messages.h"

namespace cp2::ui {

QString ProgramTitle(const QString& programFilePath) {
  return QString::fromStdU16String(
      conversion::ApplicationTitle(QFileInfo(programFilePath).fileName().toStdU16String()));
}

QIcon MainIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 256}) {
    icon.addFile(QStringLiteral(":/icons/cp2utf16-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

}  // namespace cp2::ui
