// cp2utf16-cli: converts listed or scanned files from a code page to UTF-16LE from a terminal.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "conversion/check.h"
#include "conversion/code_page_text.h"
#include "conversion/line_breaks.h"
#include "conversion/path_list.h"
#include "conversion/run.h"
#include "conversion/run_record.h"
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

// Printed only with --help, followed by a blank line and then kHelp.
constexpr char kUsage[] =
    "usage: cp2utf16-cli [-c PAGE] [-s] [--strict] [--keep-going] [--skip-converted]\n"
    "                    [--check] [-0] [--files-from FILE|-] [--] [PATH...]\n"
    "       cp2utf16-cli [options] --folder DIR [--filter PATTERN] [--recursive]\n"
    "       cp2utf16-cli --folder DIR [--filter PATTERN] [--recursive] --list [-0]\n"
    "       cp2utf16-cli --runs | --undo [ID] [--check]\n"
    "       cp2utf16-cli --help | --version | --code-pages\n";

constexpr char kHelp[] =
    "Converts text files from a Windows code page to UTF-16LE with a byte-order mark\n"
    "and CR LF line ends, in place or beside each file with \".Unicode\" appended.\n"
    "\n"
    "  -c, --code-page PAGE   a code page number (default 949; 0: the locale's\n"
    "                         character set; hexadecimal as $3B5 or 0x3B5), auto or\n"
    "                         auto:LIST (below); --code-pages lists the numbers,\n"
    "                         and any other is refused before a file is read\n"
    "  -s, --suffix           write FILE.Unicode instead of replacing FILE; a\n"
    "                         FILE.Unicode that leads to FILE itself is refused\n"
    "      --strict           convert a file only when nothing of it is lost: every\n"
    "                         byte decodes and the text converts back to the same\n"
    "                         bytes; otherwise the file fails, nothing written for it\n"
    "      --check            write nothing: print for each file the code page and\n"
    "                         whether it would convert without loss, then a summary;\n"
    "                         a target the run would refuse is reported as a failure;\n"
    "                         exit status 0 when every file would convert, else 1\n"
    "      --keep-going       a failing file does not end the run: 'PATH: message'\n"
    "                         goes to standard error, the run goes on and ends with a\n"
    "                         summary line; exit status 1 if any file failed\n"
    "      --skip-converted   pass over files already converted (FF FE and an even\n"
    "                         length, whatever the code page) with a log line\n"
    "      --files-from FILE  also convert the paths in FILE, one a line ('-' is\n"
    "                         standard input)\n"
    "  -0, --null             paths in --files-from end with a NUL byte, and so does\n"
    "                         every line printed on standard output (for find\n"
    "                         -print0 and xargs -0: names that hold a line break)\n"
    "      --folder DIR       convert the files in DIR whose names match the filter;\n"
    "                         folders that match are passed over\n"
    "      --filter PATTERN   wildcard filter for --folder (default *.pas; '*', '?');\n"
    "                         a name pattern: the folder is --folder's alone\n"
    "      --recursive        with --folder, search all subfolders too\n"
    "      --list             with --folder, only print the entries found\n"
    "      --runs             list the recorded runs, newest first: id, time, files,\n"
    "                         code pages, the folder or first file; then the space\n"
    "                         the records take\n"
    "      --undo [ID]        put back every file the run ID wrote (the newest run\n"
    "                         not yet undone without ID), byte for byte; with\n"
    "                         --check, only say what it would do\n"
    "      --code-pages       list every accepted code page number with its name\n"
    "                         (ICU's 50225 and 52936 are left out: they are not known\n"
    "                         to read as Windows reads them)\n"
    "      --help, --version\n"
    "\n"
    "Every converting run, the window's too, is recorded so that it can be undone:\n"
    "for each file written, its bytes before (deflated) and the hashes of the bytes\n"
    "before and after, in the same folder as the journal of rewrites\n"
    "($XDG_STATE_HOME/cp2utf16). --undo gives a converted file its bytes before,\n"
    "removes a FILE.Unicode the run made and gives one it replaced its bytes before,\n"
    "each through the same safe replace as a conversion. A file changed since the\n"
    "run is left as it is and named ('PATH: kept: ...'), with exit status 1; the\n"
    "others are still put back. An undo run again finds the files back and does\n"
    "nothing. The last 20 runs are kept within 256 MiB (CP2UTF16_KEEP_RUNS,\n"
    "CP2UTF16_KEEP_MB; 0 runs: none recorded).\n"
    "\n"
    "Code page detection: -c auto chooses each file's code page among the candidates\n"
    "65001 (UTF-8), 949 (Korean), 936 and 950 (Chinese), 932 (Japanese), 1251\n"
    "(Cyrillic), 1252 (Western) and 1250 (Central European); -c auto:LIST among the\n"
    "comma-separated numbers of LIST, in that order of preference. A candidate must\n"
    "read the file without loss; candidates that give the same text are equal and\n"
    "the first of them is taken (a pure ASCII file takes the first; where readings\n"
    "are weighed, Latin-1 signs and letters are named 1252's). The readings that\n"
    "differ are weighed as text of each code page's language, the letters where they\n"
    "differ in the words they stand in; valid UTF-8 of 8 multi-byte sequences or\n"
    "more is UTF-8 whatever its language. When no candidate is lossless, or the best\n"
    "reading is not 2^16 times likelier than the next, or is unlike text of its\n"
    "language, or is likelier read in 28592, 866, 1255, 1257, 20932 (EUC-JP), 20866,\n"
    "21866 (KOI8) or 28595, the file fails. A file whose code page is none of the\n"
    "candidates (Greek, Hebrew, Baltic, Thai, Turkish, ISO-8859-2, EUC-JP, KOI8, DOS\n"
    "pages ...) is to be converted with -c and its number: -c N converts from any\n"
    "page of --code-pages. With --check, auto shows what would be chosen and how\n"
    "sure it is.\n"
    "\n"
    "Each converted file is logged as PATH-NAME; \"OK\" ends a complete run. A second\n"
    "path to a file the run wrote (a link, the same path again) is logged as the\n"
    "same file and passed over. The first failure ends the run with its message on\n"
    "standard error, as 'cp2utf16-cli: FILE: what went wrong', and exit status 1;\n"
    "files before it stay converted. A folder of a --recursive scan that cannot be\n"
    "read or entered is reported the same way and makes the exit status 1. A log\n"
    "that cannot be written is a failure too. SIGINT, SIGTERM and SIGHUP end the run\n"
    "cleanly: the file under way is left whole, old or new. Usage errors (an empty\n"
    "argument among them) exit with 2.\n"
    "\n"
    "A --check line is PATH-NAME: VERDICT, the verdict one of: lossless; pure ASCII;\n"
    "how many bytes do not decode, with the line and byte of the first (lines count\n"
    "from 1, bytes from 0); bytes that do not convert back to the same bytes; a NUL,\n"
    "with what the file likely is; already converted; no candidate reads it without\n"
    "loss; too close to call (counted as undecided).\n"
    "\n"
    "Examples:\n"
    "  Convert the .pas files of a folder and its subfolders from Korean (949):\n"
    "    cp2utf16-cli -c 949 --folder src --recursive\n"
    "  Convert the files find lists, whatever their names hold:\n"
    "    find src -name '*.inc' -print0 |\n"
    "      cp2utf16-cli -c 1251 -0 --files-from -\n"
    "  Undo the last run, having looked at what it would do first:\n"
    "    cp2utf16-cli --runs\n"
    "    cp2utf16-cli --undo --check\n"
    "    cp2utf16-cli --undo\n"
    "  Check a tree, then convert each file that a candidate reads without loss:\n"
    "    cp2utf16-cli --check -c auto --skip-converted \\\n"
    "      --folder src --recursive\n"
    "    cp2utf16-cli -c auto --keep-going --skip-converted \\\n"
    "      --folder src --recursive\n";

// Filled by Parse. The parser sets every field except undo, which comes from the count of --undo
// because a bare --undo leaves undoId empty, and choice, which ParseCodePageChoice builds from
// codePage once the checks pass.
struct Options {
  std::string codePage = "949";
  bool suffix = false;
  bool strict = false;
  bool check = false;
  bool keepGoing = false;
  bool skipConverted = false;
  // One entry for each --files-from, in the order given; each becomes a list read after the PATH
  // arguments.
  std::vector<std::string> filesFrom;
  // Optional, so that an absent --folder can be told from an empty one, which is refused.
  std::optional<std::string> folder;
  std::string filter = "*.pas";
  bool recursive = false;
  bool list = false;
  // Selects NUL as the end of every printed log line and as the separator of --files-from input.
  bool null = false;
  bool help = false, version = false, codePages = false;
  bool runs = false;
  bool undo = false;
  // Empty means the newest run not yet undone.
  std::string undoId;
  std::vector<std::string> paths;
  conversion::CodePageChoice choice;
};

// Standard output could not take what the program wrote.
struct OutputError {
  // The errno at the failure; it may be 0, and main then reports EIO.
  int error;
};

// Ends the process with status 2 at once; nothing after the call runs and no destructor is
// reached.
[[noreturn]] void UsageError(const std::string& why) {
  std::fprintf(stderr, "cp2utf16-cli: %s\nTry 'cp2utf16-cli --help' for more information.\n",
               why.c_str());
  std::exit(2);
}

// Throws if any earlier write to standard output set the stream's error mark, so that failures of
// unflushed writes are still caught before a run reports success.
void CheckOutput() {
  if (std::ferror(stdout)) throw OutputError{errno};
}

// Log lines are flushed one by one so a reader sees each file as it is done.
void PrintLine(std::u16string_view text, char end, bool flush = true) {
  // The text is turned into native bytes as a path is, so any name the run logs comes out as the
  // system gave it.
  std::string bytes = NativeFromPath(text);
  bytes.push_back(end);
  // Cleared so that OutputError carries the error of this write, or 0 when the failing call set
  // none.
  errno = 0;
  if (!platform::WriteText(stdout, bytes) || (flush && std::fflush(stdout) != 0)) {
    throw OutputError{errno};
  }
}

// "cp2utf16-cli: FILE: what went wrong", the file named once: the one the failure is pinned on,
// as the user wrote it where it is the listed file, else the listed file the failure belongs
// to. Written whole: a path may hold any byte, a NUL included.
void PrintFailure(const platform::Exception& failure, const std::u16string& listed = {}) {
  std::u16string text = u"cp2utf16-cli: ";
  if (!failure.Subject().empty()) {
    // Both sides are full paths. For example, with listed "src/a.pas" and a subject that is its
    // full path, the line reads "cp2utf16-cli: src/a.pas: detail"; a subject elsewhere is printed
    // in full.
    const bool same = !listed.empty() && platform::FullPath(listed) == failure.Subject();
    text += (same ? listed : failure.Subject()) + u": " + failure.Detail();
  } else {
    // Without a subject the message is whole, and the listed path, if any, is put in front of it.
    if (!listed.empty()) text += listed + u": ";
    text += failure.Message();
  }
  std::string bytes = NativeFromPath(text);
  bytes.push_back('\n');
  platform::WriteText(stderr, bytes);
}

// The callback shape the run, the check and the undo take for a failure of one file: the path
// first, then the failure.
void PrintFileFailure(const std::u16string& path, const platform::Exception& failure) {
  PrintFailure(failure, path);
}

// An option that would change nothing is more likely a mistake than a wish.
void RefuseIdleOptions(const CLI::App& app, const Options& o) {
  auto given = [&app](const char* name) { return app.count(name) > 0; };
  // --code-pages goes alone: a PATH, an unknown extra or any other option given is a usage error.
  if (o.codePages) {
    if (!o.paths.empty() || !app.remaining().empty()) UsageError("--code-pages takes no PATH");
    for (const CLI::Option* option : app.get_options()) {
      if (option->count() > 0 && option->get_name() != "--code-pages")
        UsageError("--code-pages takes no other option: " + option->get_name());
    }
    return;
  }
  // --runs and --undo also go alone, except that --undo accepts --check, which then turns it into
  // a dry run.
  if (o.runs || o.undo) {
    const char* what = o.runs ? "--runs" : "--undo";
    if (o.runs && o.undo) UsageError("--runs and --undo go alone");
    if (!o.paths.empty() || !app.remaining().empty())
      UsageError(std::string(what) + " takes no PATH");
    for (const CLI::Option* option : app.get_options()) {
      const std::string name = option->get_name();
      if (option->count() > 0 && name != what && !(o.undo && name == "--check"))
        UsageError(std::string(what) + " takes no other option: " + name);
    }
    return;
  }
  // These three only shape the folder scan, so without --folder they would be ignored.
  if (!o.folder) {
    for (const char* name : {"--filter", "--recursive", "--list"}) {
      if (given(name)) UsageError(std::string(name) + " needs --folder");
    }
  }
  // --list converts nothing, so the conversion options and any other source of files are refused
  // with it.
  if (o.list) {
    for (const char* name :
         {"--code-page", "--suffix", "--strict", "--keep-going", "--skip-converted"}) {
      if (given(name)) UsageError(std::string(name) + " does nothing with --list");
    }
    if (!o.paths.empty() || !o.filesFrom.empty())
      UsageError("--list prints what --folder finds; it takes no PATH or --files-from");
  }
  if (o.check) {
    // The check reads every file as --strict does and goes on after each as --keep-going does.
    for (const char* name : {"--strict", "--keep-going"}) {
      if (given(name)) UsageError(std::string(name) + " does nothing with --check");
    }
  }
}

// The on/off options; none takes a value, in any form ("--suffix=no" must not mean "yes").
constexpr const char* kFlags[] = {"-h",           "--help",           "--version",   "--code-pages",
                                  "-s",           "--suffix",         "--strict",    "--check",
                                  "--keep-going", "--skip-converted", "--recursive", "--list",
                                  "-0",           "--null",           "--runs"};

// What an empty value of each option that takes one would mean; none of it is a wish.
constexpr struct {
  // The first four entries must stay in this order: RefuseEmptyValues reads them by index for
  // folder, filter, files-from and code page. The --undo entry is used only for the "--undo="
  // form.
  const char* name;
  const char* why;
} kEmptyValues[] = {{"--folder", "--folder: the folder name is empty"},
                    {"--filter", "--filter: the pattern is empty"},
                    {"--files-from", "--files-from: the file name is empty"},
                    {"--code-page", "--code-page: the code page is empty (see --code-pages)"},
                    {"--undo", "--undo: the id is empty (leave it out for the newest run)"}};

// Forms the parser would read otherwise than anybody means them: a value given to an on/off
// option, and "--folder=" with nothing after it, which it would take as "the next argument".
void RefuseOddForms(int argc, char** argv) {
  // Everything after the first "--" is a path, and a path may hold '='.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return;
    // Only "name=value" forms are looked at. For example, "--suffix=no" gives the name "--suffix",
    // which is a flag and is refused; "--folder=" ends right after '=' and is refused with its own
    // reason.
    const size_t equals = arg.find('=');
    if (equals == std::string_view::npos) continue;
    for (const char* flag : kFlags) {
      if (arg.substr(0, equals) == flag) UsageError(std::string(flag) + " takes no value");
    }
    for (const auto& option : kEmptyValues) {
      if (equals + 1 == arg.size() && arg.substr(0, equals) == option.name) UsageError(option.why);
    }
  }
}

// The parser's own words for a missing or surplus value, in ours.
[[noreturn]] void ParseFailure(const CLI::ParseError& e) {
  // A message that starts with option names and then ": 1 required " is cut to its last name. For
  // example, "-c,--code-page: 1 required PAGE ..." becomes "--code-page needs a value"; with no
  // comma, rfind gives npos, npos + 1 is 0, and the whole name is kept.
  const std::string what = e.what();
  const size_t colon = what.find(": 1 required ");
  if (colon != std::string::npos && what.starts_with("-")) {
    const std::string names = what.substr(0, colon);
    UsageError(names.substr(names.rfind(',') + 1) + " needs a value");
  }
  UsageError(what);
}

// An empty argument is most likely a variable that was not set: acting on it would mean the
// root folder, every name or nothing, none of which anybody asked for.
void RefuseEmptyValues(const Options& o) {
  // Each flag sits at the same index as its reason in kEmptyValues. An empty folder counts only
  // when --folder was given, and one empty --files-from name is enough to refuse.
  const bool empty[] = {o.folder && o.folder->empty(), o.filter.empty(),
                        std::ranges::any_of(o.filesFrom, &std::string::empty), o.codePage.empty()};
  for (size_t i = 0; i < std::size(empty); ++i) {
    if (empty[i]) UsageError(kEmptyValues[i].why);
  }
  if (std::ranges::any_of(o.paths, &std::string::empty)) UsageError("a PATH is empty");
}

// The window's scan looks into a folder that its filter names; here the folder is --folder's
// alone, so that a pattern never converts a file it does not name.
void RefuseFilterFolders(const std::string& filter) {
  const char* separators = platform::kPathSeparator[0] == u'\\' ? "/\\" : "/";
  if (filter.find_first_of(separators) != std::string::npos) {
    UsageError("--filter: \"" + filter +
               "\" holds a folder; name the folder with --folder and the files with --filter");
  }
}

// The raw arguments are checked before the parser sees them. --help and --version end the process
// before any other check runs. --code-pages, --runs and --undo return before the checks on files
// and code page, which concern conversion alone.
Options Parse(int argc, char** argv) {
  RefuseOddForms(argc, argv);
  Options o;
  CLI::App app("cp2utf16-cli");
  // Removes the parser's own help flag so that -h and --help fill o.help and print this program's
  // text.
  app.set_help_flag();
  // Unknown options are kept in remaining() instead of failing the parse; they are reported after
  // the checks on idle options.
  app.allow_extras();
  // An option given twice takes its last value, as it always did.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("-h,--help", o.help);
  app.add_flag("--version", o.version);
  app.add_flag("--code-pages", o.codePages);
  app.add_option("-c,--code-page", o.codePage)->type_name("PAGE");
  app.add_flag("-s,--suffix", o.suffix);
  app.add_flag("--strict", o.strict);
  CLI::Option* check = app.add_flag("--check", o.check);
  app.add_flag("--keep-going", o.keepGoing);
  app.add_flag("--skip-converted", o.skipConverted);
  // One list a time: a path after the list is a path to convert, not another list.
  app.add_option("--files-from", o.filesFrom)
      ->type_name("FILE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--folder", o.folder)->type_name("DIR");
  app.add_option("--filter", o.filter)->type_name("PATTERN");
  app.add_flag("--recursive", o.recursive);
  CLI::Option* list = app.add_flag("--list", o.list);
  app.add_flag("--runs", o.runs);
  // expected(0, 1) makes the ID optional, so whether --undo was given is read from its count at
  // the next step.
  CLI::Option* undo = app.add_option("--undo", o.undoId)->type_name("ID")->expected(0, 1);
  app.add_flag("-0,--null", o.null);
  app.add_option("paths", o.paths)->type_name("PATH");
  // --check with --list is refused by the parser itself and reaches ParseFailure.
  check->excludes(list);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    ParseFailure(e);
  }
  if (o.help) {
    std::fputs(kUsage, stdout);
    std::fputs("\n", stdout);
    std::fputs(kHelp, stdout);
    // A write that failed while the text went out leaves only the error mark behind.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) throw OutputError{errno};
    std::exit(0);
  }
  if (o.version) {
    // CP2_VERSION is a string literal joined to the text at compile time.
    std::puts("cp2utf16-cli " CP2_VERSION);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) throw OutputError{errno};
    std::exit(0);
  }
  o.undo = undo->count() > 0;
  RefuseIdleOptions(app, o);
  if (o.codePages || o.runs || o.undo) return o;
  // An extra that is left over is an option the parser does not know; the first "--" is left over
  // too and passes.
  for (const std::string& extra : app.remaining()) {
    if (extra != "--") UsageError("unknown option " + extra);  // the parser keeps the first "--"
  }
  if (o.filesFrom.empty() && !o.folder && o.paths.empty()) UsageError("no files given");
  RefuseEmptyValues(o);
  RefuseFilterFolders(o.filter);
  std::u16string error;
  // The text is parsed first and then matched against the accepted pages, so a number that parses
  // but is not listed by --code-pages is refused here, before any file is read.
  if (!conversion::ParseCodePageChoice(PathFromNative(o.codePage), o.choice, error) ||
      !conversion::CodePageAccepted(o.choice, error))
    UsageError("--code-page: " + NativeFromPath(error) + " (see --code-pages)");
  // Automatic choice already takes a candidate only when it reads the file without loss, so
  // --strict would add nothing.
  if (o.strict && o.choice.Automatic())
    UsageError("--strict does nothing with -c auto: a candidate is taken only without loss");
  return o;
}

// An error of 0 is shown as EIO. The exit status is 2, as for a usage error, since nothing has
// been converted yet.
[[noreturn]] void ListUnreadable(const std::string& name, int error) {
  const std::string shown = name == "-" ? "standard input" : name;
  std::fprintf(stderr, "cp2utf16-cli: %s: cannot read the list: %s\n", shown.c_str(),
               NativeFromPath(platform::SystemErrorText(error ? error : EIO)).c_str());
  std::exit(2);
}

// A --files-from list that could not be read to its end, thrown where the run comes to it.
struct ListReadError {
  std::string name;
  int error;
};

// A --files-from list, opened before anything is converted and read as the run needs its paths.
std::unique_ptr<conversion::PathList> OpenList(const std::string& name, bool null) {
  // "-" is standard input, which the deleter below leaves open.
  FILE* f = name == "-" ? stdin : platform::OpenForReading(name);
  if (!f) ListUnreadable(name, errno);
  // Shared so that both reading lambdas hold the file; it is closed when the last copy of them is
  // gone.
  std::shared_ptr<FILE> file(f, [](FILE* f) {
    if (f != stdin) std::fclose(f);
  });
  // Only a read that returned nothing and set the error mark throws. A short read with data
  // returns its bytes, and an error behind them shows up on the next call.
  auto readFile = [file, name](char* buffer, size_t size) {
    errno = 0;
    const size_t n = std::fread(buffer, 1, size, file.get());
    if (n == 0 && std::ferror(file.get())) throw ListReadError{name, errno};
    return n;
  };
  // The first piece is read now: a list that cannot be read at all (a folder) fails before
  // anything is converted.
  auto first = std::make_shared<std::string>(size_t{1} << 16, '\0');
  try {
    // The piece is cut to what was read: an empty list leaves it empty and every read goes
    // straight to the file.
    first->resize(readFile(first->data(), first->size()));
  } catch (const ListReadError& e) {
    ListUnreadable(e.name, e.error);
  }
  // Serves the buffered first piece before reading on. For example, with 65,536 bytes held and
  // 4,096 asked for each time, sixteen calls drain it, and the seventeenth reads the file.
  auto read = [first, readFile](char* buffer, size_t size) {
    if (first->empty()) return readFile(buffer, size);
    const size_t n = first->copy(buffer, size);
    first->erase(0, n);
    return n;
  };
  // Bytes are split into paths at NUL or at line ends according to null, and each path is decoded
  // as a native path.
  return std::make_unique<conversion::StreamedPaths>(
      read, [](std::string_view bytes) { return PathFromNative(bytes); }, null);
}

// The scan's end when it found nothing, handed over in list order like a folder's failure.
struct NothingFound {};

// The header and the run lines are not flushed one by one; the footer's write flushes them, and
// CheckOutput catches an error any of them left.
int ListRuns() {
  const conversion::RunList list = conversion::ListRuns();
  PrintLine(conversion::RunListHeader(), '\n', false);
  for (const auto& run : list.runs) PrintLine(conversion::RunListLine(run), '\n', false);
  PrintLine(conversion::RunListFooter(list, conversion::RetentionFromEnvironment()), '\n');
  CheckOutput();
  return 0;
}

// UndoRun fills runId with the run it chose. The exit status is 1 when a file was kept because it
// changed since the run, or failed.
int Undo(const Options& o) {
  std::string runId;
  auto log = [](const std::u16string& line) { PrintLine(line, '\n'); };
  const conversion::UndoCounts counts =
      conversion::UndoRun(o.undoId, o.check, log, PrintFileFailure, runId);
  PrintLine(conversion::UndoSummary(runId, counts, o.check), '\n');
  CheckOutput();
  return counts.kept + counts.failed == 0 ? 0 : 1;
}

// What the list of runs shows of a run: the folder converted, or the first file named (a list
// read as the run goes shows its first file written); and the command as it was given.
conversion::RunHead HeadOf(const Options& o, const std::vector<std::u16string>& files, int argc,
                           char** argv) {
  conversion::RunHead head;
  // Nanoseconds since the epoch of the system clock.
  head.timeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The working folder as a full path, recorded with the run.
  head.folder = platform::FullPath(u".");
  if (o.folder) {
    head.subject = platform::FullPath(PathFromNative(*o.folder));
  } else {
    // Only the PATH arguments are searched here, so with none given the subject stays empty.
    const auto first = std::ranges::find_if(files, [](const auto& f) { return !f.empty(); });
    if (first != files.end()) head.subject = platform::FullPath(*first);
  }
  // The arguments are joined with single spaces, the program name first.
  for (int i = 0; i < argc; ++i) head.command += (i ? u" " : u"") + PathFromNative(argv[i]);
  return head;
}

int Run(int argc, char** argv) {
  Options o = Parse(argc, argv);
  // The end of every log line and list entry. The --code-pages list below always ends its lines
  // with '\n'.
  const char end = o.null ? '\0' : '\n';
  if (o.codePages) {
    // Written unflushed and flushed once at the end.
    for (const auto& name : conversion::AcceptedCodePageNames()) PrintLine(name, '\n', false);
    if (std::fflush(stdout) != 0) throw OutputError{errno};
    return 0;
  }
  if (o.runs) return ListRuns();
  if (o.undo) return Undo(o);
  // Counts the folders that could not be read, in the listing and in the converting scan alike;
  // any of them makes the exit status 1.
  size_t unreadFolders = 0;
  // Used only where --folder was given, so o.folder is set.
  auto nothingFound = [&o] {
    std::fprintf(stderr, "cp2utf16-cli: %s: nothing%s matches \"%s\"\n", o.folder->c_str(),
                 o.recursive ? " there or in its subfolders" : "", o.filter.c_str());
  };
  // The listing prints every entry the scan reports, folders included, unlike the conversion,
  // which passes folders over.
  if (o.list) {
    size_t found = 0;
    scan::ScanFolderReporting(
        PathFromNative(*o.folder), PathFromNative(o.filter), o.recursive,
        [&](const std::u16string& path) {
          ++found;
          PrintLine(path, end, false);
        },
        [&](const platform::Exception& failure) {
          ++unreadFolders;
          PrintFailure(failure);
        });
    // The "nothing matches" note goes to standard error, and by itself it does not change the exit
    // status.
    if (found == 0) nothingFound();
    if (std::fflush(stdout) != 0) throw OutputError{errno};
    return unreadFolders ? 1 : 0;
  }
  // The scan runs on a thread of its own, a little ahead of the run; the folders it could not
  // read are reported in list order, here.
  conversion::ChainedPaths files;
  if (o.folder) {
    // The first lambda produces paths through put and reports failures through fail. The second
    // receives each failure back in list order, on the thread that reads the list.
    auto scanned = std::make_unique<conversion::ProducedPaths>(
        [&o](const conversion::ProducedPaths::Put& put,
             const conversion::ProducedPaths::Fail& fail) {
          size_t found = 0;
          scan::ScanFolderReporting(
              PathFromNative(*o.folder), PathFromNative(o.filter), o.recursive,
              [&](const std::u16string& path) {
                ++found;
                // A folder that matches still counts as found, so a filter that matches only
                // folders converts nothing without the "nothing matches" note.
                if (!platform::IsFolder(path)) put(path);
              },
              [&](const platform::Exception& failure) { fail(std::make_exception_ptr(failure)); });
          // Sent as a failure so that the note comes out where the scan ends in the list, not
          // ahead of it.
          if (found == 0) fail(std::make_exception_ptr(NothingFound{}));
        },
        [&](std::exception_ptr failure) {
          // Rethrown only to sort the failure by its type; any other type is not caught here.
          try {
            std::rethrow_exception(failure);
          } catch (const NothingFound&) {
            nothingFound();
          } catch (const platform::Exception& e) {
            ++unreadFolders;
            PrintFailure(e);
          }
        });
    scanned->Start();  // a chosen folder that cannot be listed fails before anything is done
    files.Add(std::move(scanned));
  }
  // The sources are read in the order they were added: the folder scan, then the PATH arguments,
  // then each --files-from list.
  std::vector<std::u16string> paths;
  for (const auto& p : o.paths) paths.push_back(PathFromNative(p));
  files.Add(std::make_unique<conversion::PathSpan>(paths));
  for (const auto& name : o.filesFrom) files.Add(OpenList(name, o.null));
  platform::StopFlag stop;
  // Each log line is flushed at once, so a failed write ends the run there through OutputError.
  auto log = [end](const std::u16string& line) { PrintLine(line, end); };
  conversion::RunOptions options;
  options.codePage = o.choice;
  options.addSuffix = o.suffix;
  options.strict = o.strict;
  options.skipConverted = o.skipConverted;
  options.keepGoing = o.keepGoing;
  if (o.check) {
    conversion::CheckCounts counts;
    // Without a record of the run every file would fail: said once, before the files.
    const std::u16string noRecord = conversion::RunRecordProblem();
    // The problem is printed as a failure with no file named.
    if (!noRecord.empty()) PrintFailure(platform::Exception(noRecord));
    {
      // Signals set the stop flag only while this scope lasts; afterwards a caught signal ends the
      // process as that signal would.
      platform::StopOnSignals signals(stop);
      // The check weighs its files ahead by index: it takes the list whole.
      std::vector<std::u16string> all;
      // Draining the chain runs the folder scan to its end and reads every list whole before the
      // first file is checked.
      for (std::u16string path; files.Next(path);) all.push_back(std::move(path));
      counts = conversion::CheckFiles(options, all, log, PrintFileFailure, &stop);
    }
    if (stop.Signal() != 0) platform::EndBySignal(stop.Signal());
    counts.unreadFolders = unreadFolders;
    counts.noRecord = !noRecord.empty();
    PrintLine(conversion::CheckSummary(counts), end);
    CheckOutput();
    // Any file that would not convert without loss makes the exit status 1.
    return counts.AllLossless() ? 0 : 1;
  }
  // The recorder keeps what undo needs for each file the run writes; the run reaches it through
  // options.recorder.
  conversion::RunRecorder recorder(HeadOf(o, paths, argc, argv));
  options.recorder = &recorder;
  conversion::RunCounts counts;
  conversion::RunOutcome outcome;
  {
    platform::StopOnSignals signals(stop);
    outcome = conversion::RunConversion(options, files, log, PrintFileFailure, counts, &stop);
  }
  // A stop without a signal still ends with status 1 and no summary.
  if (outcome == conversion::RunOutcome::kStopped) {
    if (stop.Signal() != 0) platform::EndBySignal(stop.Signal());
    return 1;
  }
  // The run ended at a failure: no summary and no "OK".
  if (outcome == conversion::RunOutcome::kFailed) return 1;
  counts.unreadFolders = unreadFolders;
  // With --keep-going the summary comes before "OK"; without it, a run that reaches this point had
  // no failed file.
  if (o.keepGoing) PrintLine(conversion::RunSummary(counts), end);
  // A folder that could not be read also keeps "OK" back and makes the exit status 1.
  const bool complete = counts.failed == 0 && unreadFolders == 0;
  if (complete) PrintLine(u"OK", end);
  CheckOutput();
  return complete ? 0 : 1;
}

}  // namespace
}  // namespace cp2::cli

int main(int argc, char** argv) {
  // The C library takes the character set from the environment instead of the "C" locale.
  std::setlocale(LC_ALL, "");
  cp2::platform::TurnWriteSignalsIntoErrors();
  cp2::platform::RaiseOpenFileLimit();
  // On Windows argv is in the ANSI code page; the platform gives the arguments whole.
  std::vector<std::string> args = cp2::platform::ProgramArguments(argc, argv);
  // The pointers point into args, which must outlive Run; the trailing null mirrors the argv the
  // parser expects.
  std::vector<char*> argPointers;
  for (auto& arg : args) argPointers.push_back(arg.data());
  argPointers.push_back(nullptr);
  try {
    return cp2::cli::Run(static_cast<int>(args.size()), argPointers.data());
  } catch (const cp2::cli::OutputError& e) {
    // An error of 0 is shown as EIO.
    std::fprintf(stderr, "cp2utf16-cli: cannot write to standard output: %s\n",
                 std::strerror(e.error ? e.error : EIO));
    return 1;
  } catch (const cp2::platform::Exception& e) {
    cp2::cli::PrintFailure(e);
    return 1;
  } catch (const cp2::cli::ListReadError& e) {
    cp2::cli::ListUnreadable(e.name, e.error);
  } catch (const std::bad_alloc&) {
    std::fputs("cp2utf16-cli: out of memory\n", stderr);
    return 1;
  }
}
