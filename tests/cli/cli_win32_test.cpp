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

struct Result {
  DWORD status;
  std::string out, err;
};

std::wstring W(const std::string& native) {
  const std::u16string text = U(native);
  return std::wstring(text.begin(), text.end());
}

HANDLE Inheritable(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(W(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Quotes one argument the way CommandLineToArgvW reads it back.
std::wstring Quote(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

// Runs the program with `args` (native bytes, UTF-8), feeding `input` on standard input.
Result RunCli(const std::vector<std::string>& args, const std::string& input = "") {
  TempDir io;
  test::WriteBytes(io / "in", input);
  HANDLE in = Inheritable(io / "in", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = Inheritable(io / "out", GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = Inheritable(io / "err", GENERIC_WRITE, CREATE_ALWAYS);
  std::wstring program = W(CP2_CLI_PATH);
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
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                     nullptr, &si, &pi)) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &r.status);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    ADD_FAILURE() << "cannot start " << CP2_CLI_PATH << ": " << GetLastError();
  }
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  r.out = ReadBytes(io / "out");
  r.err = ReadBytes(io / "err");
  return r;
}

const std::string kKorean = "\xB0\xA1\n";
const std::string kConverted = test::Hex("FF FE 00 AC 0D 00 0A 00");

std::string Logged(const std::string& path) {
  return path + "-" + platform::Utf8(platform::CodePageDisplayName(949)) + "\n";
}

std::string Reason(DWORD error) {
  return platform::Utf8(platform::SystemErrorText(static_cast<int>(error)));
}

TEST(CliWin32Test, NamesInAnyScriptArriveWholeAndAreLoggedInUtf8) {
  TempDir dir;
  const std::string name = dir / "\xE6\xBA\x90\xE7\xA0\x81 \xED\x95\x9C.pas";  // 源码 한.pas
  test::WriteBytes(name, kKorean);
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
  Result r = RunCli({"-s", "--files-from", "-", "--files-from", list}, dir / "a.pas" + "\r\n");
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, Logged(dir / "a.pas") + Logged(b) + "OK\n");
  EXPECT_EQ(ReadBytes(b + ".Unicode"), kConverted);
  EXPECT_EQ(ReadBytes(b), kKorean);
}

TEST(CliWin32Test, FailureEndsTheRunNamingTheFile) {
  TempDir dir;
  dir.Write("a.pas", kKorean);
  dir.Write("b.pas", kKorean);
  Result r = RunCli({dir / "a.pas", dir / "missing.pas", dir / "b.pas"});
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.out, Logged(dir / "a.pas"));
  EXPECT_EQ(r.err, "cp2utf16-cli: " + dir / "missing.pas" +
                       ": cannot open: " + Reason(ERROR_FILE_NOT_FOUND) + "\n");
  EXPECT_EQ(ReadBytes(dir / "a.pas"), kConverted);
  EXPECT_EQ(ReadBytes(dir / "b.pas"), kKorean);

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

}  // namespace
}  // namespace cp2::cli
