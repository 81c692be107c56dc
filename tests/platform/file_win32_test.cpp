// Reading and safely replacing files with the Win32 calls: the messages the system gives,
// what a failure leaves, and files with more than one name.
#include <windows.h>
// windows.h makes ReplaceFile a name of ReplaceFileW; ReplaceFile here is the program's own.
#undef ReplaceFile

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"
#include "platform/path_text.h"
#include "support/test_support.h"

namespace cp2::platform {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::U;

std::wstring W(const std::string& native) {
  const std::u16string text = U(native);
  return std::wstring(text.begin(), text.end());
}

std::string Reason(DWORD error) {
  return Utf8(SystemErrorText(static_cast<int>(error)));
}

std::string OpenMessage(const std::string& path, DWORD error) {
  return "Cannot open file \"" + Utf8(FullPath(U(path))) + "\". " + Reason(error);
}

std::string CreateMessage(const std::string& path, DWORD error) {
  return "Cannot create file \"" + Utf8(FullPath(U(path))) + "\". " + Reason(error);
}

ContentProducer Bytes(std::string bytes) {
  return [bytes](const std::function<void(std::string_view)>& emit) { emit(bytes); };
}

// Holds a file open the way another program might.
class OtherProgram {
 public:
  OtherProgram(const std::string& path, DWORD access, DWORD share)
      : handle_(CreateFileW(W(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OtherProgram() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

TEST(Win32FileRead, OpenFailuresCarryTheSystemsReason) {
  TempDir dir;
  dir.Mkdir("folder");
  dir.Write("held.pas", "x");
  OtherProgram writer(dir / "held.pas", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(writer.ok());
  const struct {
    std::string path;
    DWORD error;
  } cases[] = {
      {dir / "missing.pas", ERROR_FILE_NOT_FOUND},
      {dir / "no\\missing.pas", ERROR_PATH_NOT_FOUND},
      {dir / "folder", ERROR_ACCESS_DENIED},
      // Reading allows others only to read, so a writer already there refuses the open.
      {dir / "held.pas", ERROR_SHARING_VIOLATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THROW_MSG(ReadWholeFile(U(c.path)), EFOpenError, OpenMessage(c.path, c.error));
  }
  const std::u16string withNul = U(dir / "a") + u'\0' + u"b";
  EXPECT_THROW(ReadWholeFile(withNul), EFOpenError);
}

TEST(Win32FileRead, ReadsWholeFilesAndTellsChanges) {
  TempDir dir;
  dir.Write("a.pas", "abc");
  FileBytes bytes = ReadWholeFile(U(dir / "a.pas"));
  EXPECT_EQ(bytes.view(), "abc");
  FileStamp now;
  ASSERT_TRUE(CurrentStamp(U(dir / "a.pas"), now));
  EXPECT_EQ(now, bytes.stamp);
  dir.Write("a.pas", "abcd");
  ASSERT_TRUE(CurrentStamp(U(dir / "a.pas"), now));
  EXPECT_NE(now, bytes.stamp);
  EXPECT_FALSE(CurrentStamp(U(dir / "missing"), now));
}

TEST(Win32FileRead, IdentityFollowsTheFileNotTheName) {
  TempDir dir;
  dir.Write("a.pas", "a");
  ASSERT_TRUE(CreateHardLinkW(W(dir / "b.pas").c_str(), W(dir / "a.pas").c_str(), nullptr));
  EXPECT_EQ(FileIdentity(U(dir / "a.pas")), FileIdentity(U(dir / "b.pas")));
  dir.Write("c.pas", "c");
  EXPECT_NE(FileIdentity(U(dir / "a.pas")), FileIdentity(U(dir / "c.pas")));
  // Names are the same name whatever their letter case.
  EXPECT_EQ(FileIdentity(U(dir / "new.pas")), FileIdentity(U(dir / "NEW.PAS")));
  EXPECT_NE(FileIdentity(U(dir / "new.pas")), FileIdentity(U(dir / "other.pas")));
}

TEST(Win32ReplaceFile, ReplacesAndCreatesLeavingNothingElse) {
  TempDir dir;
  dir.Write("a.pas", "old content");
  ReplaceFile(U(dir / "a.pas"), 3, Bytes("new"));
  ReplaceFile(U(dir / "b.pas"), 2, Bytes("bb"));
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "new");
  EXPECT_EQ(ReadBytes(dir / "b.pas"), "bb");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.pas", "b.pas"}));
}

TEST(Win32ReplaceFile, KeepsTheTargetsAttributes) {
  TempDir dir;
  dir.Write("a.pas", "old");
  ASSERT_TRUE(SetFileAttributesW(W(dir / "a.pas").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ReplaceFile(U(dir / "a.pas"), 3, Bytes("new"));
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "new");
  EXPECT_TRUE(GetFileAttributesW(W(dir / "a.pas").c_str()) & FILE_ATTRIBUTE_HIDDEN);
}

TEST(Win32ReplaceFile, RefusedTargetsStayAsTheyWere) {
  TempDir dir;
  dir.Write("readonly.pas", "old");
  ASSERT_TRUE(SetFileAttributesW(W(dir / "readonly.pas").c_str(), FILE_ATTRIBUTE_READONLY));
  dir.Write("held.pas", "old");
  OtherProgram reader(dir / "held.pas", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_TRUE(reader.ok());
  dir.Mkdir("folder.pas");
  const struct {
    std::string path;
    DWORD error;
  } cases[] = {
      {dir / "readonly.pas", ERROR_ACCESS_DENIED},
      {dir / "held.pas", ERROR_SHARING_VIOLATION},
      {dir / "folder.pas", ERROR_ACCESS_DENIED},
      {dir / "missing\\a.pas", ERROR_PATH_NOT_FOUND},
  };
  // Wine run by root writes read-only files, as root may on Linux.
  const bool readOnlyWritable = OtherProgram(dir / "readonly.pas", GENERIC_WRITE, 0).ok();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.path == dir / "readonly.pas" && readOnlyWritable && test::UnderWine()) continue;
    EXPECT_THROW_MSG(ReplaceFile(U(c.path), 3, Bytes("new")), EFCreateError,
                     CreateMessage(c.path, c.error));
  }
  EXPECT_EQ(ReadBytes(dir / "readonly.pas"), "old");
  EXPECT_EQ(ReadBytes(dir / "held.pas"), "old");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"folder.pas", "held.pas", "readonly.pas"}));
  if (readOnlyWritable && test::UnderWine())
    GTEST_SKIP() << "Wine running as root opens read-only files for writing: that case not run";
}

TEST(Win32ReplaceFile, FailedContentLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  dir.Write("a.pas", "old");
  // Fewer bytes than announced is a failed write.
  EXPECT_THROW_MSG(ReplaceFile(U(dir / "a.pas"), 5, Bytes("new")), EWriteError,
                   "Stream write error");
  EXPECT_THROW(ReplaceFile(U(dir / "a.pas"), 3,
                           [](const std::function<void(std::string_view)>& emit) {
                             emit("n");
                             throw std::runtime_error("producer failed");
                           }),
               std::runtime_error);
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "old");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.pas"}));
}

TEST(Win32ReplaceFile, HardLinkedTargetIsRewrittenInPlace) {
  TempDir dir;
  dir.Write("a.pas", "old content");
  ASSERT_TRUE(CreateHardLinkW(W(dir / "b.pas").c_str(), W(dir / "a.pas").c_str(), nullptr));
  ReplaceFile(U(dir / "a.pas"), 3, Bytes("new"));
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "new");
  EXPECT_EQ(ReadBytes(dir / "b.pas"), "new");
  EXPECT_EQ(FileIdentity(U(dir / "a.pas")), FileIdentity(U(dir / "b.pas")));
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.pas", "b.pas"}));

  // A failure puts the former bytes back and removes the backup.
  EXPECT_THROW(ReplaceFile(U(dir / "a.pas"), 8,
                           [](const std::function<void(std::string_view)>& emit) {
                             emit("half");
                             throw std::runtime_error("producer failed");
                           }),
               std::runtime_error);
  EXPECT_EQ(ReadBytes(dir / "b.pas"), "new");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.pas", "b.pas"}));
}

TEST(Win32ReplaceFile, InterruptedRewriteIsRestoredFromItsBackup) {
  TempDir dir;
  dir.Write("a.pas", "half written");
  dir.Write("a.pas.cp2utf16-backup", "former content");
  EXPECT_EQ(RestoreInterruptedRewrite(U(dir / "a.pas")),
            FullPath(U(dir / "a.pas.cp2utf16-backup")));
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "former content");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.pas"}));
  EXPECT_EQ(RestoreInterruptedRewrite(U(dir / "a.pas")), u"");
  EXPECT_EQ(RestoreInterruptedRewrite(U(dir / "missing.pas")), u"");
}

TEST(Win32StagedFile, NothingIsStagedAheadOnWindows) {
  TempDir dir;
  int error = -1;
  StagedFile staged = StagedFile::Stage(U(dir / "a.pas"), 1, Bytes("a"), error);
  EXPECT_FALSE(staged);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(dir.Names().empty());
}

}  // namespace
}  // namespace cp2::platform
