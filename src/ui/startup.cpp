// Application title and main icon for start-up.
#include "ui/startup.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

#include <memory>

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

bool InstallQtTranslations(QCoreApplication& application, const QLocale& locale) {
  auto translator = std::make_unique<QTranslator>();
  // "qt" names the catalogue that gathers qtbase and the other modules' translations.
  if (!translator->load(locale, QStringLiteral("qt"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    return false;
  }
  translator->setParent(&application);
  QCoreApplication::installTranslator(translator.release());
  return true;
}

}  // namespace cp2::ui
