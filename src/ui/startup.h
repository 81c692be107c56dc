// What start-up takes from the executable: the application title and the main icon.
#pragma once

#include <QIcon>
#include <QLocale>
#include <QString>

class QCoreApplication;

namespace cp2::ui {

// The title every message box is captioned with, from the executable's path
// ("/usr/bin/cp2utf16" gives "Cp2utf16").
QString ProgramTitle(const QString& programFilePath);

// The program's icon in every size it is drawn in, from the built-in resources.
QIcon MainIcon();

// Loads Qt's own translations (the buttons of message boxes and dialogs) for `locale` into
// `application`, which owns them; a locale without them keeps Qt's English. Returns whether
// one was found.
bool InstallQtTranslations(QCoreApplication& application, const QLocale& locale = QLocale());

}  // namespace cp2::ui
