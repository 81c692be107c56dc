// cp2utf16-cli: converts listed or scanned files from a code page to UTF-16LE from a terminal.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "conversion/batch.h"
#include "conversion/code_page_text.h"
#include "conversion/line_breaks.h"
#include "conversion/messages.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "scan/collect.h"

namespace cp2::cli {
namespace {

using platform::NativeFromPath;
using platform::PathFromNative;

constexpr char kUsage[] =
    "usage: cp2utf16-cli [-c|--code-page TEXT] [-s|--suffix] [-0|--null] [--files-from FILE|-]\n"
    "                    [--folder DIR [--filter PATTERN] [--recursive] [--list]] [--] [PATH...]\n"
    "       cp2utf16-cli --help | --version | --code-pages\n";

constexpr char kHelp[] =
    "Converts text files from a Windows code page to UTF-16LE with a byte-order mark and CR LF\n"
    "line ends, in place or beside each file with \".Unicode\" appended.\n"
    "\n"
    "  -c, --code-page TEXT   code page number (default 949; 0 = the locale's character set;\n"
    "                         text that is not a number means 936)\n"
    "  -s, --suffix           write FILE.Unicode instead of replacing FILE\n"
    "      --files-from FILE  also convert the paths in FILE, one a line ('-': standard input)\n"
    "  -0, --null             paths in --files-from end with a NUL byte instead of a line\n"
    "                         break, and --list ends each path it prints with one\n"
    "                         (for find -print0, xargs -0; the only way to pass names that\n"
    "                         hold a line break)\n"
    "      --folder DIR       convert the entries of DIR that match the filter\n"
    "      --filter PATTERN   wildcard filter for --folder (default *.pas; '*' and '?')\n"
    "      --recursive        with --folder, search all subfolders too\n"
    "      --list             with --folder, only print the paths found, one a line\n"
    "      --code-pages       list every accepted code page number with its name\n"
    "      --help, --version\n"
    "\n"
    "Each converted file is logged as PATH-NAME; \"OK\" ends a complete run. The first failure\n"
    "ends the run with its message on standard error and exit status 1; files before it stay\n"
    "converted. A log that cannot be written is a failure too. SIGINT, SIGTERM and SIGHUP end\n"
    "the run cleanly: the file under way is left whole, old or new, and no temporary file stays.\n"
    "Usage errors exit with status 2.\n";

struct Options {
  std::string codePage = "949";
  bool suffix = false;
  std::vector<std::string> filesFrom;
  std::optional<std::string> folder;
  std::string filter = "*.pas";
  bool recursive = false;
  bool list = false;
  bool null = false;
  std::vector<std::string> paths;
};

// Standard output could not take what the program wrote.
struct OutputError {
  int error;
};

[[noreturn]] void UsageError(const std::string& why) {
  std::fprintf(stderr, "cp2utf16-cli: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

void CheckOutput() {
  if (std::ferror(stdout)) throw OutputError{errno};
}

// Log lines are flushed one by one so a reader sees each file as it is done.
void PrintLine(std::u16string_view text, bool flush = true, char end = '\n') {
  std::string bytes = NativeFromPath(text);
  bytes.push_back(end);
  errno = 0;
  if (!platform::WriteText(stdout, bytes) || (flush && std::fflush(stdout) != 0)) {
    throw OutputError{errno};
  }
}

Options Parse(int argc, char** argv) {
  Options o;
  bool haveInput = false;
  auto value = [&](int& i, std::string_view name) -> std::string {
    if (i + 1 >= argc) UsageError("option " + std::string(name) + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) o.paths.emplace_back(argv[i]);
      break;
    }
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs("\n", stdout);
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else if (a == "--version") {
      std::puts("cp2utf16-cli " CP2_VERSION);
      std::exit(0);
    } else if (a == "--code-pages") {
      for (const auto& name : conversion::AcceptedCodePageNames()) PrintLine(name, false);
      if (std::fflush(stdout) != 0) throw OutputError{errno};
      std::exit(0);
    } else if (a == "-c" || a == "--code-page") {
      o.codePage = value(i, a);
    } else if (a.starts_with("--code-page=")) {
      o.codePage = a.substr(12);
    } else if (a == "-s" || a == "--suffix") {
      o.suffix = true;
    } else if (a == "--files-from") {
      o.filesFrom.push_back(value(i, a));
      haveInput = true;
    } else if (a == "--folder") {
      o.folder = value(i, a);
      haveInput = true;
    } else if (a == "--filter") {
      o.filter = value(i, a);
    } else if (a == "--recursive") {
      o.recursive = true;
    } else if (a == "--list") {
      o.list = true;
    } else if (a == "-0" || a == "--null") {
      o.null = true;
    } else if (a.size() > 1 && a[0] == '-') {
      UsageError("unknown option " + std::string(a));
    } else {
      o.paths.emplace_back(a);
    }
  }
  haveInput = haveInput || !o.paths.empty();
  if (!haveInput) UsageError("no files given");
  if (o.list && !o.folder) UsageError("--list needs --folder");
  return o;
}

std::string ReadAll(const std::string& name) {
  FILE* f = name == "-" ? stdin : platform::OpenForReading(name);
  if (!f) {
    std::fprintf(stderr, "cp2utf16-cli: cannot read %s: %s\n", name.c_str(), std::strerror(errno));
    std::exit(2);
  }
  std::string bytes;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  bool failed = std::ferror(f);
  if (f != stdin) std::fclose(f);
  if (failed) {
    std::fprintf(stderr, "cp2utf16-cli: cannot read %s\n", name.c_str());
    std::exit(2);
  }
  return bytes;
}

// The paths of a list that ends each one with a NUL byte; a last path without one counts too.
std::vector<std::u16string> SplitAtNul(std::string_view bytes) {
  std::vector<std::u16string> paths;
  while (!bytes.empty()) {
    const size_t end = std::min(bytes.find('\0'), bytes.size());
    if (end > 0) paths.push_back(PathFromNative(bytes.substr(0, end)));
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
  }
  return paths;
}

int Run(int argc, char** argv) {
  Options o = Parse(argc, argv);
  std::vector<std::u16string> files;
  if (o.folder) {
    scan::ScanFolder(PathFromNative(*o.folder), PathFromNative(o.filter), o.recursive,
                     [&](const std::u16string& path) {
                       if (o.list) {
                         PrintLine(path, false, o.null ? '\0' : '\n');
                       } else {
                         files.push_back(path);
                       }
                     });
    if (o.list) {
      if (std::fflush(stdout) != 0) throw OutputError{errno};
      return 0;
    }
  }
  for (const auto& p : o.paths) files.push_back(PathFromNative(p));
  for (const auto& name : o.filesFrom) {
    const std::string bytes = ReadAll(name);
    for (auto& path : o.null ? SplitAtNul(bytes) : conversion::SplitLines(PathFromNative(bytes)))
      files.push_back(std::move(path));
  }
  platform::StopFlag stop;
  conversion::RunOutcome outcome;
  {
    platform::StopOnSignals signals(stop);
    outcome = conversion::RunConversion(
        PathFromNative(o.codePage), std::span<const std::u16string>(files), o.suffix,
        [](const std::u16string& line) { PrintLine(line); }, &stop);
  }
  if (outcome == conversion::RunOutcome::kStopped) {
    if (stop.Signal() != 0) platform::EndBySignal(stop.Signal());
    return 1;
  }
  PrintLine(u"OK");
  CheckOutput();
  return 0;
}

}  // namespace
}  // namespace cp2::cli

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  cp2::platform::TurnWriteSignalsIntoErrors();
  // On Windows argv is in the ANSI code page; the platform gives the arguments whole.
  std::vector<std::string> args = cp2::platform::ProgramArguments(argc, argv);
  std::vector<char*> argPointers;
  for (auto& arg : args) argPointers.push_back(arg.data());
  argPointers.push_back(nullptr);
  try {
    return cp2::cli::Run(static_cast<int>(args.size()), argPointers.data());
  } catch (const cp2::cli::OutputError& e) {
    std::fprintf(stderr, "cp2utf16-cli: cannot write to standard output: %s\n",
                 std::strerror(e.error ? e.error : EIO));
    return 1;
  } catch (const cp2::platform::Exception& e) {
    // Written whole: a path in the message may hold any byte, a NUL included.
    std::string text = cp2::platform::NativeFromPath(cp2::conversion::ErrorBoxText(e.Message()));
    text.push_back('\n');
    cp2::platform::WriteText(stderr, text);
    return 1;
  } catch (const std::bad_alloc&) {
    std::fputs("Out of memory.\n", stderr);
    return 1;
  }
}
