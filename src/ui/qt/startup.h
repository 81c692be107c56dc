// What start-up takes from the executable and its command line: the answers that need no
// display, the start on a display, the application title and the main icon.
#pragma once

#include <QIcon>
#include <QLocale>
#include <QString>

#include <memory>
#include <optional>

class QApplication;
class QCoreApplication;

namespace cp2::ui {

// Answers --help (-h) and --version on standard output, before any display is needed.
// Returns the exit status when it answered: 0, or 1 when standard output failed.
std::optional<int> AnswerWithoutDisplay(int argc, char** argv);

// Starts Qt on a display; Qt takes its own options out of argc and argv. Without a display
// (none set, one that cannot be reached, a platform that cannot start) the process ends with
// one line on standard error and status 1, not with Qt's abort. Qt's messages during the
// start are shown only when it succeeds.
std::unique_ptr<QApplication> StartOnDisplay(int& argc, char** argv);

// The title every message box is captioned with, from the executable's path
// ("/usr/bin/cp2utf16" gives "cp2utf16", "/opt/CP2UTF16.bin" gives "Cp2utf16").
QString ProgramTitle(const QString& programFilePath);

// The program's icon in every size it is drawn in, from the built-in resources.
QIcon MainIcon();

// Loads Qt's own translations (the buttons of message boxes and dialogs) for `locale` into
// `application`, which owns them; a locale without them keeps Qt's English. Returns whether
// one was found.
bool InstallQtTranslations(QCoreApplication& application, const QLocale& locale = QLocale());

}  // namespace cp2::ui
