// End-to-end runs of cp2utf16-cli.exe: arguments from the wide command line, output in UTF-8
// when redirected, the system's messages, exit statuses.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/codepage.h"
#include "platform/path_text.h"
#include "support/test_support.h"

namespace cp2::cli {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::U;

// Outcome of one run of the program. `status` keeps 9999 when the process could not be started,
// and `out` and `err` hold the raw bytes the program wrote, which the tests compare as UTF-8.
struct Result {
  DWORD status;
  std::string out, err;
};

// Converts UTF-8 text to a wide string through `U`. Each UTF-16 unit is copied as it is, which is
// exact because wchar_t is 16 bits on Windows, so surrogate pairs survive.
std::wstring W(const std::string& native) {
  const std::u16string text = U(native);
  return std::wstring(text.begin(), text.end());
}

// The handle is marked inheritable so the child started with inheritance on can use it as a
// standard stream. Sharing read and write lets the child and this process hold the file at the
// same time.
HANDLE Inheritable(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(W(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Quotes one argument the way CommandLineToArgvW reads it back.
std::wstring Quote(const std::wstring& arg) {
  // Backslashes are counted rather than copied because their meaning depends on what follows.
  // Example: `C:\` ends in one backslash, which is doubled before the closing quote to give
  // `"C:\\"`, and CommandLineToArgvW reads that back as `C:\`.
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n+1 so the quote stays literal. Before any other
    // character they stay as n, since there they are plain text.
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes sit in front of the closing quote, so they are doubled to keep that quote
  // from being escaped.
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

// Runs the program with `args` (native bytes, UTF-8), feeding `input` on standard input.
Result RunCli(const std::vector<std::string>& args, const std::string& input = "") {
  TempDir io;
  test::WriteBytes(io / "in", input);
  // Standard input comes from a file holding `input`, which is empty by default. Output and error
  // go to files that CREATE_ALWAYS truncates, so they are redirected rather than a console.
  HANDLE in = Inheritable(io / "in", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = Inheritable(io / "out", GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = Inheritable(io / "err", GENERIC_WRITE, CREATE_ALWAYS);
  std::wstring program = W(CP2_CLI_PATH);
  // The build gives the path with forward slashes; they are turned into backslashes before it
  // becomes the first argument.
  std::replace(program.begin(), program.end(), L'/', L'\\');
  std::wstring line = Quote(program);
  for (const auto& a : args) line += L" " + Quote(W(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  Result r{9999, "", ""};
  // CreateProcessW may write into the command line, so it gets the string's writable buffer. The
  // TRUE argument passes the inheritable handles set in `si` to the child.
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                     nullptr, &si, &pi)) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    // Read only after the wait returns, so the status is the final exit code and not STILL_ACTIVE.
    GetExitCodeProcess(pi.hProcess, &r.status);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    ADD_FAILURE() << "cannot start " << CP2_CLI_PATH << ": " << GetLastError();
  }
  // The parent's copies of the handles are closed before the files are read back, and only after
  // the child has exited, so the files hold all of its output.
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  r.out = ReadBytes(io / "out");
  r.err = ReadBytes(io / "err");
  return r;
}

// Both values are raw bytes: `kConverted` is exactly what converting `kKorean` under code page 949
// must leave in the file.
const std::string kKorean = "\xB0\xA1\n";
const std::string kConverted = test::Hex("FF FE 00 AC 0D 00 0A 00");

// Builds the log line the program prints before converting a file: the path, a dash, then code
// page 949's display name, in UTF-8.
std::string Logged(const std::string& path) {
  return path + "-" + platform::Utf8(platform::CodePageDisplayName(949)) + "\n";
}

// Expected reasons come from the system's own message text, so the tests do not depend on the
// machine's display language.
std::string Reason(DWORD error) {
  return platform::Utf8(platform::SystemErrorText(static_cast<int>(error)));
}

TEST(CliWin32Test, NamesInAnyScriptArriveWholeAndAreLoggedInUtf8) {
  TempDir dir;
  const std::string name = dir / "\xE6\xBA\x90\xE7\xA0\x81 \xED\x95\x9C.pas";  // 源码 한.pas
  test::WriteBytes(name, kKorean);
  // The name holds spaces and non-Latin letters. `Quote` keeps it one argument, and the log must
  // echo it unchanged in UTF-8.
  Result r = RunCli({"-c", "949", name});
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, Logged(name) + "OK\n");
  EXPECT_EQ(ReadBytes(name), kConverted);
}

TEST(CliWin32Test, ListsOnStandardInputAndInFilesWithNamesInAnyScript) {
  TempDir dir;
  dir.Write("a.pas", kKorean);
  const std::string b = dir / "\xD0\xB1.pas";  // б.pas
  test::WriteBytes(b, kKorean);
  const std::string list = dir / "\xE5\x88\x97\xE8\xA1\xA8.txt";  // 列表.txt
  test::WriteBytes(list, b + "\r\n");
  // `-` reads the list from standard input and the second list comes from a file, both with CR LF
  // line ends. Names are logged in list order, first the one from standard input.
  Result r = RunCli({"-s", "--files-from", "-", "--files-from", list}, dir / "a.pas" + "\r\n");
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, Logged(dir / "a.pas") + Logged(b) + "OK\n");
  // With `-s` the converted text goes to a `.Unicode` file beside the source, and the source keeps
  // its bytes.
  EXPECT_EQ(ReadBytes(b + ".Unicode"), kConverted);
  EXPECT_EQ(ReadBytes(b), kKorean);
}

TEST(CliWin32Test, FailureEndsTheRunNamingTheFile) {
  TempDir dir;
  dir.Write("a.pas", kKorean);
  dir.Write("b.pas", kKorean);
  // The missing second file stops the run with status 1. The first file is already converted, and
  // the third is never touched.
  Result r = RunCli({dir / "a.pas", dir / "missing.pas", dir / "b.pas"});
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.out, Logged(dir / "a.pas"));
  EXPECT_EQ(r.err, "cp2utf16-cli: " + dir / "missing.pas" +
                       ": cannot open: " + Reason(ERROR_FILE_NOT_FOUND) + "\n");
  EXPECT_EQ(ReadBytes(dir / "a.pas"), kConverted);
  EXPECT_EQ(ReadBytes(dir / "b.pas"), kKorean);

  // `--` ends the options. An unaccepted code page is a usage error, status 2, and no file is
  // written.
  Result invalid = RunCli({"-c", "-949", "--", dir / "b.pas"});
  EXPECT_EQ(invalid.status, 2u);
  EXPECT_TRUE(invalid.err.starts_with(
      "cp2utf16-cli: --code-page: \"-949\" is not an accepted code page number"))
      << invalid.err;
  EXPECT_EQ(ReadBytes(dir / "b.pas"), kKorean);
}

TEST(CliWin32Test, UsageErrorsAndInformation) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{},
                                             {"--bogus", "x"},
                                             {"-c"},
                                             {"--list", "x"},
                                             {"--folder", ""},
                                             {"--folder", "C:\\", "--filter", "sub\\*.pas"},
                                             {"--suffix=no", "x"}}) {
    // Each argument set is a usage error: status 2, a message with the program's prefix, and the
    // hint to try `--help`.
    Result r = RunCli(args);
    EXPECT_EQ(r.status, 2u) << testing::PrintToString(args);
    EXPECT_TRUE(r.err.starts_with("cp2utf16-cli: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nTry 'cp2utf16-cli --help' for more information.\n")) << r.err;
  }
  EXPECT_EQ(RunCli({"--version"}).out, "cp2utf16-cli 1.0.0\n");
  Result pages = RunCli({"--code-pages"});
  EXPECT_EQ(pages.status, 0u);
  EXPECT_NE(pages.out.find("1200  (Unicode)\n1201  (Unicode - Big-Endian)\n"), std::string::npos);
}

TEST(CliWin32Test, ScansAFolderWithBackslashes) {
  TempDir dir;
  dir.Write("a.pas", kKorean);
  dir.Write("c.txt", "x");
  dir.Write("sub\\d.pas", kKorean);
  // The listing keeps only `.pas` files, `c.txt` is left out, and `--recursive` takes in `sub`.
  // Paths print with backslashes under the given folder.
  Result list = RunCli({"--folder", dir.path(), "--recursive", "--list"});
  EXPECT_EQ(list.status, 0u) << list.err;
  EXPECT_EQ(list.out, dir / "a.pas\n" + dir / "sub\\d.pas\n");

  Result run = RunCli({"--folder", dir.path(), "--recursive", "-s"});
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(run.out, Logged(dir / "a.pas") + Logged(dir / "sub\\d.pas") + "OK\n");
  EXPECT_EQ(ReadBytes(dir / "sub\\d.pas.Unicode"), kConverted);

  // A folder that is not there is a failure with the system's reason, not an empty list.
  Result missing = RunCli({"--folder", dir / "missing", "--list"});
  EXPECT_EQ(missing.status, 1u);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("cp2utf16-cli: " + dir / "missing" + ": cannot open: "))
      << missing.err;
}

#ifdef CP2_WINDOW_PATH
// Both programs say what they are, and which Windows versions they were made for, as Windows'
// file properties and its compatibility rules read them; the command line takes long paths.
TEST(CliWin32Test, ProgramsCarryTheirVersionAndManifest) {
  // Both programs are checked the same way; only the console program must declare long-path
  // awareness.
  const struct {
    const char* path;
    std::wstring file;
    bool longPaths;
  } programs[] = {{CP2_CLI_PATH, L"cp2utf16-cli.exe", true},
                  {CP2_WINDOW_PATH, L"cp2utf16.exe", false}};
  for (const auto& p : programs) {
    SCOPED_TRACE(p.path);
    const std::wstring path = W(p.path);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    // A lookup that fails or returns a null pointer gives an empty string, so a missing entry
    // fails the expectation rather than reading through a null pointer.
    auto value = [&](const wchar_t* name) {
      const std::wstring key = std::wstring(L"\\StringFileInfo\\040904E4\\") + name;
      wchar_t* text = nullptr;
      UINT length = 0;
      if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&text), &length) ||
          !text)
        return std::wstring();
      return std::wstring(text);
    };
    EXPECT_EQ(value(L"ProductName"), L"cp2utf16");
    EXPECT_EQ(value(L"OriginalFilename"), p.file);
    EXPECT_EQ(value(L"FileVersion"), L"1.0.0.0");
    EXPECT_EQ(value(L"ProductVersion"), L"1.0.0.0");
    for (const wchar_t* name : {L"FileDescription", L"CompanyName", L"LegalCopyright"})
      EXPECT_FALSE(value(name).empty()) << testing::PrintToString(std::wstring(name));

    // The executable is loaded as data and as an image resource, so none of its code runs.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    // Resource type 24 is RT_MANIFEST, and id 1 is the manifest Windows reads for a program's
    // process.
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr);
    // The resource is copied into a string before FreeLibrary, because LockResource points into
    // the loaded module's memory.
    const std::string manifest(static_cast<const char*>(LockResource(LoadResource(module, found))),
                               SizeofResource(module, found));
    FreeLibrary(module);
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    // Each of the four supportedOS identifiers must appear in the manifest.
    for (const char* os :
         {"35138b9a-5d96-4fbd-8e2d-a2440225f93a", "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",
          "1f676c76-80e1-4239-95bb-83d0f6d0da78", "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"})
      EXPECT_NE(manifest.find(os), std::string::npos) << os;
    // Checked both ways: long-path awareness must be declared exactly when `longPaths` is true, so
    // the window program must not declare it.
    EXPECT_EQ(manifest.find(">true</longPathAware>") != std::string::npos, p.longPaths);
  }
}
#endif

}  // namespace
}  // namespace cp2::cli
