// What start-up takes from the executable: the application title and the main icon.
#pragma once

#include <QIcon>
#include <QString>

namespace cp2::ui {

// The title every message box is captioned with, from the executable's path
// ("/usr/bin/cp2utf16" gives "Cp2utf16").
QString ProgramTitle(const QString& programFilePath);

// The program's icon in every size it is drawn in, from the built-in resources.
QIcon MainIcon();

}  // namespace cp2::ui
