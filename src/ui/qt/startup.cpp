// Start-up: the answers without a display, the start on one, application title and main icon.
#include "ui/qt/startup.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/messages.h"
#include "platform/process.h"

namespace cp2::ui {
namespace {

constexpr char kHelp[] =
    "usage: cp2utf16 [QT-OPTION...]\n"
    "       cp2utf16 --help | --version\n"
    "\n"
    "Opens a window that lists the files of a folder by a wildcard filter and converts them\n"
    "from a Windows code page to UTF-16LE with a byte-order mark and CR LF line ends, in place\n"
    "or beside each file with \".Unicode\" appended. The window takes no arguments of its own;\n"
    "Qt's standard options, such as -platform NAME or -style NAME, are accepted.\n"
    "\n"
    "  -h, --help      print this help, then exit\n"
    "      --version   print the program's name and version, then exit\n"
    "\n"
    "It needs a display (DISPLAY or WAYLAND_DISPLAY); without one it says so and exits with\n"
    "status 1. cp2utf16-cli converts the same way from a terminal.\n";

// The version comes from the CP2_VERSION macro, joined to the literal at compile time, so it must
// expand to a string literal.
constexpr char kVersion[] = "cp2utf16 " CP2_VERSION "\n";

// An unset variable and an empty one both give "", so callers treat them alike.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The platform asked for with -platform NAME or QT_QPA_PLATFORM; empty when Qt chooses.
std::string ChosenPlatform(int argc, char** argv) {
  // The loop stops one short of the end, so a trailing "-platform" without a name is ignored and
  // QT_QPA_PLATFORM decides. The first match on the command line wins over the environment.
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-platform" || arg == "--platform") return argv[i + 1];
  }
  return Environment("QT_QPA_PLATFORM");
}

// The one line that stands for Qt's abort when no platform starts.
std::string NoDisplayLine(int argc, char** argv) {
  const std::string platform = ChosenPlatform(argc, argv);
  const std::string x11 = Environment("DISPLAY"), wayland = Environment("WAYLAND_DISPLAY");
  std::string why;
  // A named platform outranks any display explanation. With only DISPLAY=":0" set, the line ends
  // up as "cp2utf16: cannot open the display ":0" (cp2utf16-cli ...)"; with both set, " nor the
  // Wayland display ..." follows.
  if (!platform.empty()) {
    why = "the Qt platform \"" + platform + "\" cannot start";
  } else if (x11.empty() && wayland.empty()) {
    why = "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
  } else {
    why = "cannot open";
    if (!x11.empty()) why += " the display \"" + x11 + "\"";
    if (!wayland.empty())
      why += (x11.empty() ? "" : " nor") + (" the Wayland display \"" + wayland + "\"");
  }
  return "cp2utf16: " + why + " (cp2utf16-cli converts files without one)\n";
}

// Qt's messages while it starts, kept until it is known whether it starts at all.
struct HeldMessage {
  QtMsgType type;
  const char* file;
  int line;
  const char* function;
  const char* category;
  QString text;
};

// Shared by StartOnDisplay, which fills noDisplayLine and replays held, and HoldMessage, which
// appends to held or prints noDisplayLine. The function-local static is built on first use.
struct StartState {
  std::mutex mutex;
  std::vector<HeldMessage> held;
  std::string noDisplayLine;
};

StartState& TheStartState() {
  static StartState state;
  return state;
}

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  StartState& state = TheStartState();
  // The mutex guards held against messages logged from more than one thread while Qt starts.
  std::lock_guard lock(state.mutex);
  // A fatal message means Qt is about to abort. The prepared line replaces that abort, and the
  // process ends with status 1. Messages held so far are never shown.
  if (type == QtFatalMsg) {
    std::fputs(state.noDisplayLine.c_str(), stderr);
    platform::EndProcessNow(1);
  }
  state.held.push_back(
      {type, context.file, context.line, context.function, context.category, text});
}

}  // namespace

std::optional<int> AnswerWithoutDisplay(int argc, char** argv) {
  // Only the first --help, -h or --version counts, so "--version --help" prints the version alone.
  // Every other argument, Qt's options included, is passed over.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* answer = arg == "--help" || arg == "-h" ? kHelp
                         : arg == "--version"           ? kVersion
                                                        : nullptr;
    if (answer == nullptr) continue;
    // errno is cleared first so a stale value is not reported. A failure that sets no errno is
    // reported as EIO.
    errno = 0;
    if (std::fputs(answer, stdout) < 0 || std::fflush(stdout) != 0) {
      std::fprintf(stderr, "cp2utf16: cannot write to standard output: %s\n",
                   std::strerror(errno != 0 ? errno : EIO));
      return 1;
    }
    return 0;
  }
  return std::nullopt;
}

std::unique_ptr<QApplication> StartOnDisplay(int& argc, char** argv) {
  StartState& state = TheStartState();
  // The line must be ready before the handler is installed, since a fatal message during
  // construction prints it.
  state.noDisplayLine = NoDisplayLine(argc, argv);
  const QtMessageHandler previous = qInstallMessageHandler(HoldMessage);
  auto application = std::make_unique<QApplication>(argc, argv);
  // The handler is swapped in only while QApplication is constructed. Later messages reach the
  // former handler directly.
  qInstallMessageHandler(previous);
  // Held messages are replayed in the order they came, through the former handler. They are then
  // cleared so that a second start begins empty.
  std::lock_guard lock(state.mutex);
  for (const HeldMessage& m : state.held) {
    previous(m.type, QMessageLogContext(m.file, m.line, m.function, m.category), m.text);
  }
  state.held.clear();
  return application;
}

QString ProgramTitle(const QString& programFilePath) {
  // Only the file name is used; the directory part of the path is dropped before ApplicationTitle
  // sees it.
  return QString::fromStdU16String(
      conversion::ApplicationTitle(QFileInfo(programFilePath).fileName().toStdU16String()));
}

QIcon MainIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 256}) {
    // Each image is registered at its own size, and QIcon chooses among them when drawing.
    icon.addFile(QStringLiteral(":/icons/cp2utf16-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

bool InstallQtTranslations(QCoreApplication& application, const QLocale& locale) {
  // If loading fails, unique_ptr deletes the translator on return.
  auto translator = std::make_unique<QTranslator>();
  // "qt" names the catalogue that gathers qtbase and the other modules' translations.
  if (!translator->load(locale, QStringLiteral("qt"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    return false;
  }
  // Parented to the application, the translator lives and dies with it, and release() hands the
  // raw pointer to installTranslator.
  translator->setParent(&application);
  QCoreApplication::installTranslator(translator.release());
  return true;
}

}  // namespace cp2::ui
