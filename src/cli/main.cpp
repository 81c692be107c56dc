// cp2utf16-cli: converts listed or scanned files from a code page to UTF-16LE from a terminal.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "conversion/batch.h"
#include "conversion/check.h"
#include "conversion/code_page_text.h"
#include "conversion/line_breaks.h"
#include "conversion/messages.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/folder_facts.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "scan/collect.h"

namespace cp2::cli {
namespace {

using platform::NativeFromPath;
using platform::PathFromNative;

constexpr char kUsage[] =
    "usage: cp2utf16-cli [-c|--code-page TEXT] [-s|--suffix] [--strict] [--keep-going]\n"
    "                    [--skip-converted] [--check] [-0|--null] [--files-from FILE|-]\n"
    "                    [--folder DIR [--filter PATTERN] [--recursive] [--list]] [--] [PATH...]\n"
    "       cp2utf16-cli --help | --version | --code-pages\n";

constexpr char kHelp[] =
    "Converts text files from a Windows code page to UTF-16LE with a byte-order mark and CR LF\n"
    "line ends, in place or beside each file with \".Unicode\" appended.\n"
    "\n"
    "  -c, --code-page TEXT   code page number (default 949; 0 = the locale's character set;\n"
    "                         text that is not a number means 936), or auto, or auto:LIST\n"
    "                         (see below)\n"
    "  -s, --suffix           write FILE.Unicode instead of replacing FILE\n"
    "      --strict           convert a file only when nothing of it is lost: every byte\n"
    "                         decodes and the text converts back to the same bytes;\n"
    "                         otherwise the file fails and nothing is written for it\n"
    "      --check            write nothing: print for each file the code page and whether it\n"
    "                         would convert without loss, then a summary line; exit status 0\n"
    "                         when every file would, 1 otherwise\n"
    "      --keep-going       a failing file does not end the run: 'PATH: message' goes to\n"
    "                         standard error, the run goes on and ends with a summary line\n"
    "                         (converted, failed, skipped); exit status 1 if any file failed\n"
    "      --skip-converted   pass over files that are already converted (FF FE and an even\n"
    "                         length) with a log line that says so\n"
    "      --files-from FILE  also convert the paths in FILE, one a line ('-': standard input)\n"
    "  -0, --null             paths in --files-from end with a NUL byte instead of a line\n"
    "                         break, and --list ends each path it prints with one\n"
    "                         (for find -print0, xargs -0; the only way to pass names that\n"
    "                         hold a line break)\n"
    "      --folder DIR       convert the files in DIR whose names match the filter; folders\n"
    "                         that match are passed over\n"
    "      --filter PATTERN   wildcard filter for --folder (default *.pas; '*' and '?')\n"
    "      --recursive        with --folder, search all subfolders too\n"
    "      --list             with --folder, only print the entries found, one a line\n"
    "      --code-pages       list every accepted code page number with its name\n"
    "      --help, --version\n"
    "\n"
    "Code page detection: -c auto chooses the code page of each file among 65001, 949, 936,\n"
    "950, 932, 1251 and 1252; -c auto:LIST among the comma-separated numbers of LIST, in that\n"
    "order of preference. A candidate must read the file without loss; among those, ICU's\n"
    "charset detector ranks how likely the text is in each. Candidates that give the same\n"
    "text are equal and the first of them is taken (a pure ASCII file takes the first). When\n"
    "no candidate is lossless, or the best two give different texts and are too close to\n"
    "call, the file fails. With --check, auto shows what would be chosen and how sure it is.\n"
    "\n"
    "Each converted file is logged as PATH-NAME; \"OK\" ends a complete run. The first failure\n"
    "ends the run with its message on standard error and exit status 1; files before it stay\n"
    "converted. A log that cannot be written is a failure too. SIGINT, SIGTERM and SIGHUP end\n"
    "the run cleanly: the file under way is left whole, old or new, and no temporary file stays.\n"
    "Usage errors exit with status 2.\n"
    "\n"
    "A --check line is PATH-NAME: VERDICT, the verdict one of: lossless; pure ASCII; how many\n"
    "bytes do not decode, with the line and byte of the first (lines count from 1, bytes from 0\n"
    "at the start of the file); bytes that do not convert back to the same bytes; a NUL, with\n"
    "what the file likely is (UTF-16 text, binary data); already converted.\n";

struct Options {
  std::string codePage = "949";
  bool suffix = false;
  bool strict = false;
  bool check = false;
  bool keepGoing = false;
  bool skipConverted = false;
  std::vector<std::string> filesFrom;
  std::optional<std::string> folder;
  std::string filter = "*.pas";
  bool recursive = false;
  bool list = false;
  bool null = false;
  bool help = false, version = false, codePages = false;
  std::vector<std::string> paths;
  conversion::CodePageChoice choice;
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

// Written whole: a path in the message may hold any byte, a NUL included.
void PrintFailure(const platform::Exception& failure) {
  std::string text = NativeFromPath(conversion::ErrorBoxText(failure.Message()));
  text.push_back('\n');
  platform::WriteText(stderr, text);
}

// A failure the run goes on after: the file it belongs to comes first, so that a log of
// standard error tells which files failed whatever the message says.
void PrintFileFailure(const std::u16string& path, const platform::Exception& failure) {
  std::string text = NativeFromPath(path + u": " + conversion::ErrorBoxText(failure.Message()));
  text.push_back('\n');
  platform::WriteText(stderr, text);
}

Options Parse(int argc, char** argv) {
  Options o;
  CLI::App app("cp2utf16-cli");
  app.set_help_flag();
  app.allow_extras();
  // An option given twice takes its last value, as it always did.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("-h,--help", o.help);
  app.add_flag("--version", o.version);
  app.add_flag("--code-pages", o.codePages);
  app.add_option("-c,--code-page", o.codePage);
  app.add_flag("-s,--suffix", o.suffix);
  app.add_flag("--strict", o.strict);
  CLI::Option* check = app.add_flag("--check", o.check);
  app.add_flag("--keep-going", o.keepGoing);
  app.add_flag("--skip-converted", o.skipConverted);
  // One list a time: a path after the list is a path to convert, not another list.
  app.add_option("--files-from", o.filesFrom)
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--folder", o.folder);
  app.add_option("--filter", o.filter);
  app.add_flag("--recursive", o.recursive);
  CLI::Option* list = app.add_flag("--list", o.list);
  app.add_flag("-0,--null", o.null);
  app.add_option("paths", o.paths);
  check->excludes(list);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    UsageError(e.what());
  }
  if (o.help) {
    std::fputs(kUsage, stdout);
    std::fputs("\n", stdout);
    std::fputs(kHelp, stdout);
    std::exit(0);
  }
  if (o.version) {
    std::puts("cp2utf16-cli " CP2_VERSION);
    std::exit(0);
  }
  if (o.codePages) return o;
  for (const std::string& extra : app.remaining()) {
    if (extra != "--") UsageError("unknown option " + extra);  // the parser keeps the first "--"
  }
  if (o.filesFrom.empty() && !o.folder && o.paths.empty()) UsageError("no files given");
  if (o.list && !o.folder) UsageError("--list needs --folder");
  std::u16string error;
  if (!conversion::ParseCodePageChoice(PathFromNative(o.codePage), o.choice, error))
    UsageError(NativeFromPath(error));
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
  if (o.codePages) {
    for (const auto& name : conversion::AcceptedCodePageNames()) PrintLine(name, false);
    if (std::fflush(stdout) != 0) throw OutputError{errno};
    return 0;
  }
  std::vector<std::u16string> files;
  if (o.folder) {
    scan::ScanFolder(PathFromNative(*o.folder), PathFromNative(o.filter), o.recursive,
                     [&](const std::u16string& path) {
                       if (o.list) {
                         PrintLine(path, false, o.null ? '\0' : '\n');
                       } else if (!platform::IsFolder(path)) {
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
  auto log = [](const std::u16string& line) { PrintLine(line); };
  if (o.check) {
    conversion::CheckCounts counts;
    {
      platform::StopOnSignals signals(stop);
      counts =
          conversion::CheckFiles(o.choice, files, o.skipConverted, log, PrintFileFailure, &stop);
    }
    if (stop.Signal() != 0) platform::EndBySignal(stop.Signal());
    PrintLine(conversion::CheckSummary(counts));
    CheckOutput();
    return counts.AllLossless() ? 0 : 1;
  }
  conversion::RunOptions options;
  options.codePage = o.choice;
  options.addSuffix = o.suffix;
  options.strict = o.strict;
  options.skipConverted = o.skipConverted;
  options.keepGoing = o.keepGoing;
  conversion::RunCounts counts;
  conversion::RunOutcome outcome;
  {
    platform::StopOnSignals signals(stop);
    outcome = conversion::RunConversion(options, files, log, PrintFileFailure, counts, &stop);
  }
  if (outcome == conversion::RunOutcome::kStopped) {
    if (stop.Signal() != 0) platform::EndBySignal(stop.Signal());
    return 1;
  }
  if (o.keepGoing) PrintLine(conversion::RunSummary(counts));
  if (counts.failed == 0) PrintLine(u"OK");
  CheckOutput();
  return counts.failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace cp2::cli

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  cp2::platform::TurnWriteSignalsIntoErrors();
  cp2::platform::RaiseOpenFileLimit();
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
    cp2::cli::PrintFailure(e);
    return 1;
  } catch (const std::bad_alloc&) {
    std::fputs("Out of memory.\n", stderr);
    return 1;
  }
}
