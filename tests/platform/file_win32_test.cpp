// Reading and safely replacing files with the Win32 calls: the messages the system gives,
// what a failure leaves, and files with more than one name.
#include <windows.h>
// windows.h makes ReplaceFile a name of ReplaceFileW; ReplaceFile here is the program's own.
#undef ReplaceFile

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"
#include "platform/journal.h"
#include "platform/path_text.h"
#include "support/test_support.h"

namespace cp2::platform {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::U;
using test::WriteBytes;

// Converts native text to UTF-16 with U, then copies each code unit into a wstring for the wide
// Win32 calls; on Windows wchar_t is 16 bits, so every unit is kept as it is.
std::wstring W(const std::string& native) {
  const std::u16string text = U(native);
  return std::wstring(text.begin(), text.end());
}

// Asks the program's SystemErrorText for the system's own wording of a Win32 error, so expected
// messages match what the code under test builds from the same code.
std::string Reason(DWORD error) {
  return Utf8(SystemErrorText(static_cast<int>(error)));
}

// Expected text of an EFOpenError. The path goes through FullPath as the program reports it. For
// example, a missing file gives "Cannot open file \"<full path>\". " followed by the system's text
// for ERROR_FILE_NOT_FOUND.
std::string OpenMessage(const std::string& path, DWORD error) {
  return "Cannot open file \"" + Utf8(FullPath(U(path))) + "\". " + Reason(error);
}

// Same shape as OpenMessage, with the wording of an EFCreateError.
std::string CreateMessage(const std::string& path, DWORD error) {
  return "Cannot create file \"" + Utf8(FullPath(U(path))) + "\". " + Reason(error);
}

// A producer that hands over all of `bytes` in one call. The lambda holds its own copy, so
// ReplaceFile may call it again for a second pass and get the same bytes.
ContentProducer Bytes(std::string bytes) {
  return [bytes](const std::function<void(std::string_view)>& emit) { emit(bytes); };
}

// Closes the handle when it goes out of scope. Both a null handle and INVALID_HANDLE_VALUE are
// skipped, so a failed CreateFileW can be wrapped directly. Copying is deleted so no handle is
// closed twice.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Reads a file that the program holds open, as another program may: sharing everything.
std::string ReadShared(const std::string& path) {
  // Shares read, write and delete, so the open succeeds even while ReplaceFile still holds the
  // target or the backup open during a producer call.
  const OwnedHandle file(CreateFileW(W(path).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // A failed open yields text instead of throwing, so a comparison that uses it simply fails and
  // shows the path.
  if (file.get() == INVALID_HANDLE_VALUE) return "(cannot open " + path + ")";
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  // Stops at end of file (a read of 0 bytes) or on a failed read; either way, what was read so far
  // is returned.
  while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
    bytes.append(buffer, got);
  return bytes;
}

// `bytes` handed over in pieces of `piece` bytes.
ContentProducer Pieces(std::string bytes, size_t piece) {
  // The last piece is whatever is left, since substr clamps. For example, 200000 bytes in pieces
  // of 777 give 257 full pieces and a last one of 311 bytes. `piece` must be above zero for the
  // loop to advance.
  return [bytes, piece](const std::function<void(std::string_view)>& emit) {
    for (size_t at = 0; at < bytes.size(); at += piece)
      emit(std::string_view(bytes).substr(at, piece));
  };
}

// Whether `file` holds `expected`, told briefly: big contents differ by more than a diff shows.
::testing::AssertionResult Holds(const std::string& file, const std::string& expected) {
  // Reads with ReadShared so a file the program still holds can be checked.
  const std::string got = ReadShared(file);
  if (got == expected) return ::testing::AssertionSuccess();
  // With both ranges given, mismatch stops at the shorter one. When one content is a prefix of the
  // other, the byte reported is the shorter length: 90000 bytes that match the start of 150000
  // expected give "differ from byte 90000".
  const auto diff = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  return ::testing::AssertionFailure()
         << file << " holds " << got.size() << " bytes, not the " << expected.size()
         << " expected; they differ from byte " << (diff.first - got.begin());
}

// Content whose every sector differs from the same sector of content of another variant.
std::string Content(size_t size, char variant) {
  // Byte i is i*131 + i/509 + variant*7, truncated to char. Variants 'f' and 'n' differ by 8, so
  // each byte differs by 56 modulo 256 and no byte matches. The i/509 term shifts the 256-byte
  // cycle of i*131 every 509 bytes, so one sector is not a copy of the next.
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 509 + variant * 7);
  return bytes;
}

std::optional<std::wstring> Variable(const wchar_t* name) {
  // 32767 wide characters is the largest value an environment variable holds.
  // GetEnvironmentVariableW returns the count copied, without the terminator, or 0 when the
  // variable is missing. A variable set to empty also gives 0 and counts as unset.
  std::wstring value(32767, L'\0');
  const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (n == 0) return std::nullopt;
  value.resize(n);
  return value;
}

// ---- a run killed part way ----

constexpr DWORD kKilled = 77;
// The killed run hands content over in pieces of this size, so a kill point falls on a piece
// boundary. With AFTER 100000, ten pieces (100000 bytes) are emitted before the process ends.
constexpr size_t kKillPiece = 10000;

// The test program started again with CP2_TEST_KILLED_RUN="PASS SIZE AFTER FOLDER" replaces
// FOLDER\a.pas with SIZE bytes of Content(SIZE, 'n') and, on the producer's call PASS, ends
// itself once AFTER bytes are handed over: before any test runs, as a killed run would.
[[maybe_unused]] const bool killedRun = [] {
  // Runs during static initialisation, before main and before any test. A child started by
  // RunKilled therefore does its order and ends without running the suite. In a normal run the
  // variable is missing and this only yields false.
  const std::optional<std::wstring> order = Variable(L"CP2_TEST_KILLED_RUN");
  if (!order) return false;
  std::wistringstream in(*order);
  int pass = 0;
  uint64_t size = 0, after = 0;
  std::wstring folder;
  in >> pass >> size >> after;
  // The folder is the rest of the line after the three numbers, so a path with spaces is kept
  // whole.
  std::getline(in >> std::ws, folder);
  // The same Content(SIZE, 'n') that the parent's tests can rebuild.
  const std::string content = Content(static_cast<size_t>(size), 'n');
  // The child inherits the parent's LOCALAPPDATA, which the fixture pointed at its own folder.
  // This load reads and writes the same journal the parent's test checks afterwards.
  LoadJournal(true);
  int calls = 0;
  ReplaceFile(std::u16string(folder.begin(), folder.end()) + u"\\a.pas", size,
              [&](const std::function<void(std::string_view)>& emit) {
                // `calls` counts producer calls. A rename calls once, so PASS 1 dies while the
                // temporary is written. An in-place rewrite of a hard-linked file calls twice, as
                // the tests expect, so PASS 2 dies while the target itself is overwritten.
                const bool dying = ++calls == pass;
                for (size_t at = 0; at < content.size(); at += kKillPiece) {
                  // The kill comes before the piece at AFTER is emitted. With AFTER 0, the target
                  // is never touched. Exit code kKilled tells the parent the order was followed.
                  if (dying && at >= after) TerminateProcess(GetCurrentProcess(), kKilled);
                  emit(std::string_view(content).substr(at, kKillPiece));
                }
                // When AFTER is at or beyond the content size, the kill comes once every piece is
                // handed over, still before ReplaceFile finishes.
                if (dying) TerminateProcess(GetCurrentProcess(), kKilled);
              });
  // Reached only if the dying call never came, for example when ReplaceFile called the producer
  // fewer times than PASS. Exit code 1 then makes the parent's ASSERT_EQ against kKilled fail.
  ExitProcess(1);  // never killed: the order was not followed
}();

// The test program started again with CP2_TEST_KILLED_STAGING=FOLDER stages new content for
// FOLDER\a.pas and for the new FOLDER\b.pas, then ends itself before committing either.
[[maybe_unused]] const bool killedStaging = [] {
  // Another static initialiser. It acts only when CP2_TEST_KILLED_STAGING names a folder.
  const std::optional<std::wstring> folder = Variable(L"CP2_TEST_KILLED_STAGING");
  if (!folder) return false;
  LoadJournal(true);
  const std::u16string at(folder->begin(), folder->end());
  int error = 0;
  StagedFile a = StagedFile::Stage(at + u"\\a.pas", 3, Bytes("new"), error);
  StagedFile b = StagedFile::Stage(at + u"\\b.pas", 3, Bytes("new"), error);
  // Ends with kKilled only when both stagings succeeded, so a failed stage shows in the parent as
  // exit code 1.
  if (a && b) TerminateProcess(GetCurrentProcess(), kKilled);
  ExitProcess(1);
}();

// Runs this program with the environment variable `order` names set to `value`; its exit code.
DWORD RunChild(const wchar_t* order, const std::wstring& value) {
  // GetModuleFileNameW returns the number of characters copied; the resize trims the buffer to the
  // program's path.
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  // Set in this process just before CreateProcessW, which is passed no environment of its own, so
  // the child inherits the variable. It is removed right after, so later tests and children do not
  // see it.
  SetEnvironmentVariableW(order, value.c_str());
  // The command line is only the quoted program path, so the child gets no test filter. Its static
  // initialiser acts before gtest runs.
  std::wstring command = L"\"" + self + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                                      nullptr, nullptr, &startup, &process);
  SetEnvironmentVariableW(order, nullptr);
  // ~0 stands for "not started" and for a timeout. It never equals kKilled, so a test that expects
  // a kill fails.
  if (!started) return ~DWORD{0};
  const OwnedHandle child(process.hProcess), thread(process.hThread);
  DWORD code = ~DWORD{0};
  // Waits up to two minutes. If the child is still running, `code` stays ~0.
  if (WaitForSingleObject(child.get(), 120000) == WAIT_OBJECT_0)
    GetExitCodeProcess(child.get(), &code);
  return code;
}

// Runs this program as a run killed part way through replacing `folder`\a.pas; its exit code.
DWORD RunKilled(const std::string& folder, int pass, uint64_t size, uint64_t after) {
  // For example, RunKilled(folder, 2, 200000, 100000) sets "2 200000 100000 <folder>", the order
  // killedRun reads back.
  return RunChild(L"CP2_TEST_KILLED_RUN", std::to_wstring(pass) + L" " + std::to_wstring(size) +
                                              L" " + std::to_wstring(after) + L" " + W(folder));
}

// Holds a file open the way another program might.
class OtherProgram {
 public:
  // Opens an existing file (never creates one) with the given access and sharing. Tests use ok()
  // to see whether the system let another program in alongside the code under test.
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

// Each failed open must be an EFOpenError carrying the system's own reason for that case.
TEST(Win32FileRead, OpenFailuresCarryTheSystemsReason) {
  TempDir dir;
  dir.Mkdir("folder");
  dir.Write("held.pas", "x");
  // The writer allows others only to read and write, which is the open the last case below runs
  // into.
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
  // A path with a NUL in its middle must also be refused as an open error. Only the exception
  // class is checked for it.
  const std::u16string withNul = U(dir / "a") + u'\0' + u"b";
  EXPECT_THROW(ReadWholeFile(withNul), EFOpenError);
}

// A read returns the file's stamp; CurrentStamp matches it until the file is rewritten. Here the
// rewrite is one byte longer. A missing file yields false.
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

// Identity is the file's: two hard links compare equal and a different file does not.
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

// Each test keeps this user's journal in a folder of its own, as the program finds it through
// LOCALAPPDATA.
class Win32ReplaceFile : public ::testing::Test {
 protected:
  // Saves the user's LOCALAPPDATA so TearDown can put it back, then points the journal at this
  // test's own folder.
  void SetUp() override {
    previous_ = Variable(L"LOCALAPPDATA");
    UseJournalIn(state_.path());
  }
  void TearDown() override {
    EndTransientNames();
    // A null value removes the variable when none was set before the test.
    SetEnvironmentVariableW(L"LOCALAPPDATA", previous_ ? previous_->c_str() : nullptr);
  }

  // LoadJournal runs after the variable changes, so the program reads the journal in the new
  // folder.
  void UseJournalIn(const std::string& folder) {
    SetEnvironmentVariableW(L"LOCALAPPDATA", W(folder).c_str());
    LoadJournal(true);
  }
  // Where the journal lives under the folder LOCALAPPDATA names; HeldRecord::Write reports this
  // folder.
  std::string JournalFolder() const { return state_ / "cp2utf16"; }
  // The records of in-place rewrites in the journal.
  std::vector<std::string> Records() const {
    std::vector<std::string> records;
    // Only names containing "rewrite-" count, one for each in-place rewrite the journal records as
    // under way.
    for (const std::string& name : state_.Names("cp2utf16"))
      if (name.find("rewrite-") != std::string::npos) records.push_back(name);
    return records;
  }
  std::string Backup(const std::string& name = "a.pas.cp2utf16-backup") const {
    // Full path of a backup beside the target, written as the program writes paths in its
    // messages.
    return Utf8(FullPath(U(dir / name)));
  }
  std::string Refusal(const std::string& file, const std::string& what) const {
    // For example, Refusal("a.pas", what) gives "Cannot create file \"<full a.pas>\". <what>
    // \"<full a.pas.cp2utf16-backup>\": compare the two files, then remove the backup".
    return "Cannot create file \"" + Utf8(FullPath(U(dir / file))) + "\". " + what + " \"" +
           Backup() + "\": compare the two files, then remove the backup";
  }
  // a.pas with `former` bytes, and b.pas, another name of the same file.
  void TwoNames(const std::string& former) {
    // The hard link is what sends ReplaceFile down the in-place path; the tests then check both
    // names.
    dir.Write("a.pas", former);
    ASSERT_TRUE(CreateHardLinkW(W(dir / "b.pas").c_str(), W(dir / "a.pas").c_str(), nullptr));
  }

  TempDir dir;

 private:
  TempDir state_;
  std::optional<std::wstring> previous_;
};

// Replacing an existing file and creating a new one both leave only the targets, with no temporary
// name left in the folder.
TEST_F(Win32ReplaceFile, ReplacesAndCreatesLeavingNothingElse) {
  TempDir dir;
  dir.Write("a.pas", "old content");
  ReplaceFile(U(dir / "a.pas"), 3, Bytes("new"));
  ReplaceFile(U(dir / "b.pas"), 2, Bytes("bb"));
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "new");
  EXPECT_EQ(ReadBytes(dir / "b.pas"), "bb");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.pas", "b.pas"}));
}

// A replaced file keeps its hidden attribute.
TEST_F(Win32ReplaceFile, KeepsTheTargetsAttributes) {
  TempDir dir;
  dir.Write("a.pas", "old");
  ASSERT_TRUE(SetFileAttributesW(W(dir / "a.pas").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ReplaceFile(U(dir / "a.pas"), 3, Bytes("new"));
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "new");
  EXPECT_TRUE(GetFileAttributesW(W(dir / "a.pas").c_str()) & FILE_ATTRIBUTE_HIDDEN);
}

// Each refusal must be an EFCreateError with the system's reason. Refused files keep their bytes
// and no other name appears.
TEST_F(Win32ReplaceFile, RefusedTargetsStayAsTheyWere) {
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
    // Only the read-only case is skipped, and only under Wine when another open for writing was
    // allowed. The other cases still run.
    if (c.path == dir / "readonly.pas" && readOnlyWritable && test::UnderWine()) continue;
    EXPECT_THROW_MSG(ReplaceFile(U(c.path), 3, Bytes("new")), EFCreateError,
                     CreateMessage(c.path, c.error));
  }
  EXPECT_EQ(ReadBytes(dir / "readonly.pas"), "old");
  EXPECT_EQ(ReadBytes(dir / "held.pas"), "old");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"folder.pas", "held.pas", "readonly.pas"}));
  // Reported as skipped only after every check above has passed, so the skipped case is visible in
  // the results.
  if (readOnlyWritable && test::UnderWine())
    GTEST_SKIP() << "Wine running as root opens read-only files for writing: that case not run";
}

// Neither a short write nor a failing producer may touch the target or leave a temporary file.
TEST_F(Win32ReplaceFile, FailedContentLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  dir.Write("a.pas", "old");
  // Fewer bytes than announced is a failed write.
  EXPECT_THROW_MSG(ReplaceFile(U(dir / "a.pas"), 5, Bytes("new")), EWriteError,
                   "Stream write error");
  // The producer's own exception reaches the caller unchanged, not as an EWriteError.
  EXPECT_THROW(ReplaceFile(U(dir / "a.pas"), 3,
                           [](const std::function<void(std::string_view)>& emit) {
                             emit("n");
                             throw std::runtime_error("producer failed");
                           }),
               std::runtime_error);
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "old");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.pas"}));
}

// Three sizes: a few bytes, growth across many sectors in odd pieces, and shrinking one byte at a
// time (1000 producer calls of one byte each).
TEST_F(Win32ReplaceFile, HardLinkedTargetIsRewrittenInPlaceUnderARecordedBackup) {
  const struct {
    const char* label;
    std::string former, now;
    size_t piece;
  } cases[] = {
      {"a few bytes", "old content", "new", 3},
      {"grown over many sectors, odd pieces", Content(3000, 'f'), Content(200000, 'n'), 777},
      {"shrunk, byte by byte", Content(70000, 'f'), Content(1000, 'n'), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case builds its two names afresh; both are deleted at the end of the loop.
    TwoNames(c.former);
    int calls = 0;
    std::vector<std::string> recordsWhileWriting;
    std::string backupWhileWriting;
    const ContentProducer pieces = Pieces(c.now, c.piece);
    ReplaceFile(U(dir / "a.pas"), c.now.size(), [&](const auto& emit) {
      // The second call writes: by then the former bytes and the record are safe.
      if (++calls == 2) {
        // During the second call, the journal must already hold exactly one record and the backup
        // must already hold the former bytes. This is the state a kill at that moment would leave.
        recordsWhileWriting = Records();
        backupWhileWriting = ReadShared(dir / "a.pas.cp2utf16-backup");
      }
      pieces(emit);
    });
    // An in-place rewrite calls the producer exactly twice.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(recordsWhileWriting.size(), 1u);
    EXPECT_TRUE(backupWhileWriting == c.former);
    EXPECT_TRUE(Holds(dir / "a.pas", c.now));
    EXPECT_TRUE(Holds(dir / "b.pas", c.now));
    EXPECT_EQ(FileIdentity(U(dir / "a.pas")), FileIdentity(U(dir / "b.pas")));
    // After success, the backup is gone along with the record: only the two names of the file
    // remain.
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.pas", "b.pas"}));
    EXPECT_TRUE(Records().empty());
    DeleteFileW(W(dir / "a.pas").c_str());
    DeleteFileW(W(dir / "b.pas").c_str());
  }
}

// `changed` differs from `now` only in the last bit. `calls` is counted per case, so each producer
// sees 1 on the first pass and 2 on the second.
TEST_F(Win32ReplaceFile, FailedInPlaceRewritePutsTheFormerBytesBack) {
  const std::string former = Content(5000, 'f'), now = Content(150000, 'n');
  std::string changed = now;
  changed.back() ^= 1;
  // Each producer is told which call it serves.
  const struct {
    const char* label;
    uint64_t size;
    std::function<void(int, const std::function<void(std::string_view)>&)> produce;
    std::string outcome;
  } cases[] = {
      {"the producer fails part way", now.size(),
       [&](int call, const auto& emit) {
         // On the second call, 100000 bytes have already gone over the file before the throw, so
         // the restore has real damage to undo.
         emit(std::string_view(now).substr(0, 100000));
         if (call == 2) throw std::runtime_error("producer failed");
         emit(std::string_view(now).substr(100000));
       },
       "producer failed"},
      {"the second pass differs", now.size(),
       [&](int call, const auto& emit) { emit(call == 2 ? changed : now); }, "Stream write error"},
      {"the second pass is shorter", now.size(),
       [&](int call, const auto& emit) { emit(call == 2 ? now.substr(0, 90000) : now); },
       "Stream write error"},
      {"the size announced is not the content's", now.size() + 1,
       [&](int, const auto& emit) { emit(now); }, "Stream write error"},
  };
  // Linked once for all cases: each failure must leave the former bytes in place, so the next case
  // starts from the same file.
  TwoNames(former);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int calls = 0;
    try {
      ReplaceFile(U(dir / "a.pas"), c.size, [&](const auto& emit) { c.produce(++calls, emit); });
      ADD_FAILURE() << "replaced";
    } catch (const std::exception& e) {
      // Each failure's exact message; a failing producer's own text comes through unchanged.
      EXPECT_EQ(std::string(e.what()), c.outcome);
    }
    // b.pas, the other name, proves the shared file has its former 5000 bytes back, with no backup
    // or record left.
    EXPECT_TRUE(Holds(dir / "b.pas", former));
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.pas", "b.pas"}));
    EXPECT_TRUE(Records().empty());
  }
}

// The bug this journal ends: a file that merely has a backup's name was taken for one.
TEST_F(Win32ReplaceFile, PlantedBackupIsNeitherRestoredFromNorRemoved) {
  // Nothing in the journal names these files, so a file that only has a backup's name is neither
  // restored from nor taken as a backup.
  dir.Write("a.pas", "half written");
  dir.Write("a.pas.cp2utf16-backup", "former content");
  LoadJournal(true);
  EXPECT_EQ(RecoverInterruptedRewrite(U(dir / "a.pas")).kind, Recovery::Kind::kNone);
  EXPECT_TRUE(LookUpRecord(U(dir / "a.pas")).interrupted.empty());
  EXPECT_TRUE(LookUpRecord(U(dir / "a.pas.cp2utf16-backup")).backupOf.empty());
  ReplaceFile(U(dir / "a.pas"), 3, Bytes("new"));
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "new");

  // In place, the backup takes the next free name and the planted file stays as it is.
  ASSERT_TRUE(CreateHardLinkW(W(dir / "b.pas").c_str(), W(dir / "a.pas").c_str(), nullptr));
  int calls = 0;
  std::vector<std::string> namesWhileWriting;
  std::string backupWhileWriting;
  ReplaceFile(U(dir / "a.pas"), 5, [&](const auto& emit) {
    // While writing, the backup takes the name with "-2", and the planted file sits untouched
    // beside it.
    if (++calls == 2) {
      namesWhileWriting = dir.Names();
      backupWhileWriting = ReadShared(dir / "a.pas.cp2utf16-backup-2");
    }
    emit("newer");
  });
  EXPECT_EQ(namesWhileWriting, (std::vector<std::string>{"a.pas", "a.pas.cp2utf16-backup",
                                                         "a.pas.cp2utf16-backup-2", "b.pas"}));
  EXPECT_EQ(backupWhileWriting, "new");
  EXPECT_EQ(ReadBytes(dir / "b.pas"), "newer");
  EXPECT_EQ(ReadBytes(dir / "a.pas.cp2utf16-backup"), "former content");
  // Afterwards only the "-2" backup is removed; the planted file keeps its content.
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.pas", "a.pas.cp2utf16-backup", "b.pas"}));
  LoadJournal(true);
  EXPECT_EQ(RecoverInterruptedRewrite(U(dir / "a.pas")).kind, Recovery::Kind::kNone);
  EXPECT_EQ(ReadBytes(dir / "a.pas.cp2utf16-backup"), "former content");
}

// Killed during the writing pass, after 100000 or 80000 bytes, or before any byte (AFTER 0). The
// next run restores a torn file and only clears the record when the file never changed.
TEST_F(Win32ReplaceFile, KilledInPlaceRewriteIsRecoveredByTheNextRun) {
  const struct {
    const char* label;
    size_t former, now, killedAfter;
    Recovery::Kind kind;
  } cases[] = {
      {"grown, torn", 3000, 200000, 100000, Recovery::Kind::kRestored},
      {"shrunk, torn", 200000, 100000, 80000, Recovery::Kind::kRestored},
      {"killed before the file changed", 3000, 2000, 0, Recovery::Kind::kCleared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string former = Content(c.former, 'f');
    TwoNames(former);
    ASSERT_EQ(RunKilled(dir.path(), 2, c.now, c.killedAfter), kKilled);
    // The backup was complete before the kill, since the second producer call comes after it is
    // written.
    ASSERT_TRUE(Holds(dir / "a.pas.cp2utf16-backup", former));
    // The kill tore the file, or came before it changed.
    EXPECT_EQ(ReadShared(dir / "a.pas") != former, c.kind == Recovery::Kind::kRestored);

    LoadJournal(true);
    // The record is found through b.pas, the other name, because it follows the file's identity,
    // not its name.
    EXPECT_EQ(LookUpRecord(U(dir / "b.pas")).interrupted, U(Backup()));
    EXPECT_EQ(LookUpRecord(U(dir / "a.pas.cp2utf16-backup")).backupOf, FullPath(U(dir / "a.pas")));
    // Found by the file, whichever of its names leads to it.
    const Recovery recovery = RecoverInterruptedRewrite(U(dir / "b.pas"));
    EXPECT_EQ(recovery.kind, c.kind);
    EXPECT_EQ(recovery.backup, U(Backup()));
    // Either way the file ends with its former bytes, and recovery removes both the backup and the
    // record.
    EXPECT_TRUE(Holds(dir / "a.pas", former));
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.pas", "b.pas"}));
    EXPECT_TRUE(Records().empty());
    // What this run removed is still known for the backup it was.
    EXPECT_EQ(LookUpRecord(U(dir / "a.pas.cp2utf16-backup")).backupOf, FullPath(U(dir / "a.pas")));
    // Once recovered, a second recovery finds nothing to do.
    EXPECT_EQ(RecoverInterruptedRewrite(U(dir / "a.pas")).kind, Recovery::Kind::kNone);
    DeleteFileW(W(dir / "a.pas").c_str());
    DeleteFileW(W(dir / "b.pas").c_str());
  }
}

// A kill leaves a torn rewrite. Then either the file or the backup is overwritten by the user
// before the next run.
TEST_F(Win32ReplaceFile, InterruptedRewriteChangedSinceIsRefusedAndKept) {
  const std::string former = Content(3000, 'f');
  const struct {
    const char* label;
    std::string file;  // the file changed since
    std::string refusal;
  } cases[] = {
      {"the file saved since", "a.pas",
       "The file has changed since an interrupted rewrite left its former content in"},
      {"the backup changed since", "a.pas.cp2utf16-backup",
       "The backup of this file's interrupted rewrite has changed:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TwoNames(former);
    // Killed after 100000 of 200000 bytes during the in-place pass, so a record and a backup are
    // left behind.
    ASSERT_EQ(RunKilled(dir.path(), 2, 200000, 100000), kKilled);
    WriteBytes(dir / c.file, "saved by the user");
    const std::string file = ReadBytes(dir / "a.pas");
    const std::string backup = ReadBytes(dir / "a.pas.cp2utf16-backup");

    LoadJournal(true);
    const std::string refusal = Refusal("a.pas", c.refusal);
    // Recovery and a new save both refuse with the same message, and both files stay exactly as
    // they were.
    EXPECT_THROW_MSG(RecoverInterruptedRewrite(U(dir / "a.pas")), EFCreateError, refusal);
    // Never replaced while its recorded former bytes wait beside it.
    EXPECT_THROW_MSG(ReplaceFile(U(dir / "a.pas"), 3, Bytes("new")), EFCreateError, refusal);
    EXPECT_TRUE(Holds(dir / "a.pas", file));
    EXPECT_TRUE(Holds(dir / "a.pas.cp2utf16-backup", backup));
    EXPECT_EQ(Records().size(), 1u);
    EXPECT_EQ(LookUpRecord(U(dir / "a.pas")).interrupted, U(Backup()));

    // Once the user removes the backup, the record goes and the file is the user's.
    ASSERT_TRUE(DeleteFileW(W(dir / "a.pas.cp2utf16-backup").c_str()));
    // With the backup gone there is nothing to restore from: recovery drops the record and leaves
    // the file alone.
    EXPECT_EQ(RecoverInterruptedRewrite(U(dir / "a.pas")).kind, Recovery::Kind::kNone);
    EXPECT_TRUE(Holds(dir / "a.pas", file));
    EXPECT_TRUE(Records().empty());
    DeleteFileW(W(dir / "a.pas").c_str());
    DeleteFileW(W(dir / "b.pas").c_str());
  }
}

// PASS 1 on a plain file kills the rename path while its temporary file is written. The next run's
// LoadJournal removes that temporary only while it is still the file the run left.
TEST_F(Win32ReplaceFile, KilledReplaceLeavesOnlyWhatTheNextRunRemoves) {
  const std::string former = Content(3000, 'f');
  // A name like ours that no run noted.
  const std::string planted = "a.pas.cp2utf16-99999-0.tmp";
  const struct {
    const char* label;
    std::function<void(const std::string& left)> meanwhile;
    bool removed;
  } cases[] = {
      {"left as the run left it", [](const std::string&) {}, true},
      {"given a second name since",
       [&](const std::string& left) {
         ASSERT_TRUE(CreateHardLinkW(W(dir / "link").c_str(), W(dir / left).c_str(), nullptr));
       },
       false},
      {"a file of the user's saved under that name since",
       [&](const std::string& left) {
         dir.Write("saved", "the user's");
         ASSERT_TRUE(MoveFileExW(W(dir / "saved").c_str(), W(dir / left).c_str(),
                                 MOVEFILE_REPLACE_EXISTING));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    dir.Write("a.pas", former);
    dir.Write(planted, "planted");
    ASSERT_EQ(RunKilled(dir.path(), 1, 200000, 100000), kKilled);
    std::string left;
    for (const std::string& name : dir.Names())
      if (name != planted && name.ends_with(".tmp")) left = name;
    ASSERT_TRUE(left.starts_with("a.pas.cp2utf16-")) << left;
    c.meanwhile(left);
    const std::vector<std::string> before = dir.Names();

    LoadJournal(true);
    std::vector<std::string> expected = before;
    // In the two changed cases the name must stay, since the file under it is no longer only the
    // run's.
    if (c.removed) std::erase(expected, left);
    EXPECT_EQ(dir.Names(), expected);
    EXPECT_TRUE(Holds(dir / "a.pas", former));
    EXPECT_EQ(ReadBytes(dir / planted), "planted");
    // Empties the folder so the next case starts with a.pas and the planted file only.
    for (const std::string& name : dir.Names()) DeleteFileW(W(dir / name).c_str());
  }
}

// Identity {1, 2, 3} is not a real file; only the record matters here.
TEST_F(Win32ReplaceFile, RecordOfARunThatGoesOnIsLeftAlone) {
  RewriteRecord record;
  record.target = {1, 2, 3};
  record.folderPath = "C:\\nowhere";
  record.name = "a.pas";
  record.backupName = "a.pas.cp2utf16-backup";
  HeldRecord held;
  std::string where;
  ASSERT_EQ(HeldRecord::Write(record, held, where), 0);
  EXPECT_EQ(where, JournalFolder());
  LoadJournal(true);
  // While `held` is alive, the record belongs to a run still going, so the load finds no
  // interrupted rewrite yet keeps the record.
  EXPECT_FALSE(FindInterruptedRewrite({1, 2, 3}));
  EXPECT_EQ(Records().size(), 1u);
  held = HeldRecord();  // its run ended without removing it: killed
  LoadJournal(true);
  EXPECT_TRUE(FindInterruptedRewrite({1, 2, 3}));
}

// A journal folder that everyone may change is not used: a rewrite that needs a record is refused
// before the target is touched.
TEST_F(Win32ReplaceFile, JournalOthersMayWriteIsNotTrusted) {
  TempDir open;
  ASSERT_TRUE(CreateDirectoryW(W(open / "cp2utf16").c_str(), nullptr));
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Everyone may change what is in it.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
  PACL everyone = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  GetSecurityDescriptorDacl(descriptor, &present, &everyone, &defaulted);
  std::wstring folder = W(open / "cp2utf16");
  const DWORD set =
      SetNamedSecurityInfoW(folder.data(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, everyone, nullptr);
  // SetNamedSecurityInfoW has already applied the list, so the descriptor it came from can be
  // freed before the check.
  LocalFree(descriptor);
  ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS));
  UseJournalIn(open.path());
  TwoNames("old");
  EXPECT_THROW_MSG(ReplaceFile(U(dir / "a.pas"), 3, Bytes("new")), EFCreateError,
                   "Cannot create file \"" + Utf8(FullPath(U(dir / "a.pas"))) +
                       "\". No record of the rewrite can be kept in \"" + open / "cp2utf16" +
                       "\": " + Reason(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ReadBytes(dir / "b.pas"), "old");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.pas", "b.pas"}));
  // No record was written into the open folder.
  EXPECT_TRUE(open.Names("cp2utf16").empty());
}

// Content goes over a file only as it was read: a change since, before the save or while the
// new copy is written, fails the save and leaves the file as its user left it.
TEST_F(Win32ReplaceFile, TargetChangedSinceItWasReadIsLeftAsItIs) {
  const std::string former = Content(3000, 'f'), edited = former + "edited\r\n";
  // What a read of a.pas tells ReplaceFile: its stamp and the digest of its bytes. `isTarget`
  // false marks a.pas as a source that is not the target being saved.
  auto readNow = [&](bool isTarget = true) {
    const FileBytes bytes = ReadWholeFile(U(dir / "a.pas"));
    return SourceRead{bytes.stamp, DigestOf(bytes.view()), isTarget};
  };
  auto edit = [&] { dir.Write("a.pas", edited); };
  auto save = [&](const std::string& name, const SourceRead& read, bool editWhileWriting) {
    try {
      ReplaceFile(
          U(dir / name), 3,
          [&](const auto& emit) {
            if (editWhileWriting) edit();
            emit("new");
          },
          &read);
      return std::string("ok");
    } catch (const EFileChangedError& e) {
      return std::string("changed: ") + e.what();
    } catch (const Exception& e) {
      return std::string("other: ") + e.what();
    }
  };
  const std::string changed = "changed: Cannot convert file \"" + Utf8(FullPath(U(dir / "a.pas"))) +
                              "\". It changed while it was being converted";
  const std::vector<std::string> one = {"a.pas"}, two = {"a.pas", "b.pas"};
  const struct {
    const char* label;
    bool linked, before, whileWriting, otherBytes;
    std::string outcome;
  } cases[] = {
      {"renamed over, unchanged", false, false, false, false, "ok"},
      {"renamed over, edited before", false, true, false, false, changed},
      {"renamed over, edited while written", false, false, true, false, changed},
      {"in place, unchanged", true, false, false, false, "ok"},
      {"in place, edited before", true, true, false, false, changed},
      {"in place, other bytes under the same stamp", true, false, false, true, changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.linked) {
      TwoNames(former);
    } else {
      dir.Write("a.pas", former);
    }
    SourceRead read = readNow();
    // Keeps the stamp but records another digest, so only the digest comparison can see the
    // change.
    if (c.otherBytes) read.digest = DigestOf(edited);
    if (c.before) edit();
    EXPECT_EQ(save("a.pas", read, c.whileWriting), c.outcome);
    // A successful save leaves "new". An edit before or during the save leaves the edit. The
    // digest-only case leaves the former bytes untouched.
    EXPECT_EQ(ReadBytes(dir / "a.pas"), c.outcome == "ok"            ? "new"
                                        : c.before || c.whileWriting ? edited
                                                                     : former);
    EXPECT_EQ(dir.Names(), c.linked ? two : one);
    EXPECT_TRUE(Records().empty());
    DeleteFileW(W(dir / "a.pas").c_str());
    DeleteFileW(W(dir / "b.pas").c_str());
  }
  // Beside its source, the target is never the source, whatever it has become.
  TwoNames(former);
  // b.pas is a hard link to a.pas, the file read as the source, so saving over it is refused
  // whatever its stamp.
  EXPECT_EQ(save("b.pas", readNow(false), false), "other: Cannot create file \"" +
                                                      Utf8(FullPath(U(dir / "b.pas"))) +
                                                      "\". It leads to the file being converted");
  EXPECT_EQ(ReadBytes(dir / "a.pas"), former);
}

// Staged content: a named temporary beside the target, marked for deletion until its commit.
class Win32StagedFile : public Win32ReplaceFile {
 protected:
  // `error` starts at -1 so a test can see whether Stage set it. The content is copied into the
  // producer.
  StagedFile Stage(const std::string& path, std::string_view content, int* errorOut = nullptr) {
    int error = -1;
    StagedFile staged =
        StagedFile::Stage(U(path), content.size(), Bytes(std::string(content)), error);
    if (errorOut) *errorOut = error;
    return staged;
  }
};

TEST_F(Win32StagedFile, StagingLeavesTheTargetsAloneAndCommitReplaces) {
  dir.Write("a.pas", "old");
  ASSERT_TRUE(SetFileAttributesW(W(dir / "a.pas").c_str(), FILE_ATTRIBUTE_HIDDEN));
  StagedFile over = Stage(dir / "a.pas", "new");
  StagedFile fresh = Stage(dir / "b.pas", "bb");
  ASSERT_TRUE(over);
  ASSERT_TRUE(fresh);
  // Only a stage over an existing file replaces one; b.pas does not exist yet.
  EXPECT_TRUE(over.ReplacesFile());
  EXPECT_FALSE(fresh.ReplacesFile());
  // Another program may still open the target for writing, and nobody opens the temporary.
  EXPECT_TRUE(OtherProgram(dir / "a.pas", GENERIC_READ | GENERIC_WRITE, 0).ok());
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "b.pas"));
  for (const std::string& name : dir.Names())
    if (name.ends_with(".tmp")) {
      // The temporary is opened so that other programs are refused, whatever sharing they ask for.
      EXPECT_FALSE(OtherProgram(dir / name, GENERIC_READ, 7).ok());
    }

  EXPECT_TRUE(over.Commit());
  EXPECT_TRUE(fresh.Commit());
  // A committed StagedFile tests false afterwards.
  EXPECT_FALSE(over);
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "new");
  EXPECT_TRUE(GetFileAttributesW(W(dir / "a.pas").c_str()) & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(ReadBytes(dir / "b.pas"), "bb");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.pas", "b.pas"}));
  // Each commit tells the run which file it put there, with a change time no later than the
  // file's own, the run's lower bound for files it wrote.
  for (const auto& [file, name] : {std::pair{&over, "a.pas"}, std::pair{&fresh, "b.pas"}}) {
    SCOPED_TRACE(name);
    FileStamp now;
    ASSERT_TRUE(CurrentStamp(U(dir / name), now));
    ASSERT_TRUE(file->WrittenFile());
    EXPECT_EQ(file->WrittenFile()->Key(), now.Key());
    // The stamp recorded at commit is the file's: same key, and a change time no later than the
    // one read now.
    EXPECT_LE(file->WrittenFile()->changedNs, now.changedNs);
  }
}

// The file's access list in SDDL.
std::string AccessList(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(W(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return "(none)";
  LPWSTR text = nullptr;
  std::string list = "(none)";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    list = Utf8(std::u16string(text, text + wcslen(text)));
    LocalFree(text);
  }
  LocalFree(descriptor);
  return list;
}

// A rename over the target would leave it the folder's access list: the copy takes the target's.
TEST_F(Win32StagedFile, NewContentKeepsTheTargetsAccessList) {
  PSECURITY_DESCRIPTOR own = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)(A;;FR;;;BU)",
                                                                   SDDL_REVISION_1, &own, nullptr));
  // The same check for a staged commit and for a plain ReplaceFile; the file is deleted between
  // the two passes.
  for (const bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "staged" : "saved in its turn");
    dir.Write("a.pas", "old");
    ASSERT_TRUE(SetFileSecurityW(W(dir / "a.pas").c_str(), DACL_SECURITY_INFORMATION, own));
    const std::string before = AccessList(dir / "a.pas");
    if (staged) {
      StagedFile file = Stage(dir / "a.pas", "new");
      ASSERT_TRUE(file);
      EXPECT_TRUE(file.Commit());
    } else {
      ReplaceFile(U(dir / "a.pas"), 3, Bytes("new"));
    }
    EXPECT_EQ(ReadBytes(dir / "a.pas"), "new");
    EXPECT_EQ(AccessList(dir / "a.pas"), before);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"a.pas"});
    DeleteFileW(W(dir / "a.pas").c_str());
  }
  LocalFree(own);
}

TEST_F(Win32StagedFile, DroppedOrKilledStagingLeavesNothing) {
  dir.Write("a.pas", "old");
  {
    // Both objects go out of scope uncommitted; their temporaries must go with them.
    StagedFile a = Stage(dir / "a.pas", "new"), b = Stage(dir / "b.pas", "new");
    ASSERT_TRUE(a && b);
  }
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"a.pas"});
  // Killed, the process's handles close and the marked files go with them; the journal's lines
  // name files that are gone.
  ASSERT_EQ(RunChild(L"CP2_TEST_KILLED_STAGING", W(dir.path())), kKilled);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"a.pas"});
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "old");
  // Loading the journal after the kill neither restores nor creates anything.
  LoadJournal(true);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"a.pas"});
}

// Between staging and commit, the target is edited, removed, or created by someone else. Commit
// returns false and whatever the other party left stays, with the temporary gone.
TEST_F(Win32StagedFile, TargetNoLongerAsStagedIsNotCommitted) {
  const struct {
    const char* label;
    bool existed;
    std::function<void()> meanwhile;
    std::string after;
  } cases[] = {
      {"edited", true, [&] { dir.Write("a.pas", "edited"); }, "edited"},
      {"removed", true, [&] { DeleteFileW(W(dir / "a.pas").c_str()); }, ""},
      {"a new name taken", false, [&] { dir.Write("a.pas", "theirs"); }, "theirs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.existed) dir.Write("a.pas", "old");
    StagedFile staged = Stage(dir / "a.pas", "new");
    ASSERT_TRUE(staged);
    c.meanwhile();
    EXPECT_FALSE(staged.Commit());
    EXPECT_EQ(dir.Names(),
              c.after.empty() ? std::vector<std::string>{} : std::vector<std::string>{"a.pas"});
    if (!c.after.empty()) {
      EXPECT_EQ(ReadBytes(dir / "a.pas"), c.after);
    }
    DeleteFileW(W(dir / "a.pas").c_str());
  }
}

TEST_F(Win32StagedFile, TargetRefusedAtCommitFailsAsASaveAndLeavesNothing) {
  dir.Write("a.pas", "old");
  StagedFile staged = Stage(dir / "a.pas", "new");
  ASSERT_TRUE(staged);
  {
    // This reader shares only reading, so the commit meets a sharing violation and throws. The
    // staged temporary is gone afterwards.
    OtherProgram other(dir / "a.pas", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_TRUE(other.ok());
    EXPECT_THROW_MSG(staged.Commit(), EFCreateError,
                     CreateMessage(dir / "a.pas", ERROR_SHARING_VIOLATION));
  }
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "old");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"a.pas"});
}

// For a hard-linked file, a read-only file or a folder, Stage returns false with error 0: no
// failure, and the file is left for ReplaceFile when its turn comes.
TEST_F(Win32StagedFile, WhatIsRewrittenInPlaceOrRefusedIsLeftToTheTurn) {
  TwoNames("linked");
  dir.Write("readonly.pas", "old");
  ASSERT_TRUE(SetFileAttributesW(W(dir / "readonly.pas").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(CreateDirectoryW(W(dir / "folder.pas").c_str(), nullptr));
  for (const char* name : {"a.pas", "readonly.pas", "folder.pas"}) {
    SCOPED_TRACE(name);
    int error = -1;
    EXPECT_FALSE(Stage(dir / name, "new", &error));
    EXPECT_EQ(error, 0);
  }
  EXPECT_EQ(dir.Names(),
            (std::vector<std::string>{"a.pas", "b.pas", "folder.pas", "readonly.pas"}));
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "linked");
  SetFileAttributesW(W(dir / "readonly.pas").c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace cp2::platform
