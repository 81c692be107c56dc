// Runs recorded as they go and undone byte for byte.
#include "conversion/run_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "conversion/run.h"
#include "platform/journal.h"
#include "platform/rewrite_record.h"
#include "support/test_support.h"

namespace cp2::conversion {
namespace {

namespace fs = std::filesystem;
using test::Hex;
using test::ReadBytes;
using test::TempDir;
using test::U;
using test::WriteBytes;

struct Failure {
  std::string path, detail;
};

// Each test's records in a journal of its own, whatever earlier processes left (on Windows the
// journal lies in the user's own folder, which every test process shares).
class RunRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv(kVariable)) previous_ = old;
    Set(state_.path().c_str());
  }
  void TearDown() override { Set(previous_ ? previous_->c_str() : nullptr); }

 private:
#ifdef _WIN32
  static constexpr const char* kVariable = "LOCALAPPDATA";
  static void Set(const char* value) {
    _putenv_s(kVariable, value ? value : "");
  }
#else
  static constexpr const char* kVariable = "XDG_STATE_HOME";
  static void Set(const char* value) {
    if (value)
      setenv(kVariable, value, 1);
    else
      unsetenv(kVariable);
  }
#endif
  TempDir state_;
  std::optional<std::string> previous_;
};

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Run times one second apart, so that "newest" is the order the test made them in.
int64_t NextTime() {
  static int64_t clock = 1700000000LL * 1000000000;
  return clock += 1000000000;
}

// Converts `paths` in one recorded run; the run's id.
// With `analysed`, files are read whole and looked at first (as --skip-converted reads them).
std::string ConvertRecorded(uint32_t codePage, bool addSuffix,
                            const std::vector<std::string>& paths, const std::string& subject,
                            Retention retention = {}, bool analysed = false) {
  RunHead head{NextTime(), u"/", U(subject), u"test"};
  RunRecorder recorder(head, retention);
  RunOptions options;
  options.codePage.codePage = codePage;
  options.addSuffix = addSuffix;
  options.skipConverted = analysed;
  options.recorder = &recorder;
  std::vector<std::u16string> list;
  for (const std::string& p : paths) list.push_back(U(p));
  RunCounts counts;
  EXPECT_EQ(RunConversion(
                options, list, [](const std::u16string&) {}, {}, counts),
            RunOutcome::kCompleted);
  return recorder.Id();
}

UndoCounts Undo(const std::string& id, std::vector<Failure>* failures = nullptr,
                bool check = false) {
  std::string undone;
  UndoCounts counts = UndoRun(
      id, check, [](const std::u16string&) {},
      [&](const std::u16string& path, const platform::Exception& e) {
        if (failures)
          failures->push_back({test::N(path), test::N(e.Detail())});
        else
          ADD_FAILURE() << test::N(path) << ": " << e.what();
      },
      undone);
  if (!id.empty()) {
    EXPECT_EQ(undone, id);
  }
  return counts;
}

// Each kind of file a run may meet, converted in place, beside itself as a new file, and over
// an earlier ".Unicode" file, then undone: every byte as it was.
TEST_F(RunRecordTest, UndoGivesBackEveryByte) {
  const struct {
    const char* name;
    std::string bytes;
    uint32_t codePage;
  } kCases[] = {
      {"mixed line ends", "a\r\nb\nc\rd\r\n", 1252},
      {"no final line break", "abc\r\ndef", 1252},
      {"UTF-8 with its mark", Hex("EF BB BF 68 C3 A9 0A"), 65001},
      {"UTF-8 lines of LF only", "h\xC3\xA9\nx\n", 65001},
      {"UTF-16 with its mark and LF", Hex("FF FE 61 00 0A 00 62 00"), 1200},
      {"UTF-16 big-endian", Hex("FE FF 00 61 00 0A"), 1201},
      {"a byte 1252 does not map", "x\x81y\n", 1252},
      {"a lead byte with no trail in 949", "\xB0\xA1\n\xB0", 949},
      {"empty", "", 1252},
  };
  for (const auto& c : kCases) {
    for (int mode = 0; mode < 3; ++mode) {
      SCOPED_TRACE(std::string(c.name) + (mode == 0   ? ", in place"
                                          : mode == 1 ? ", beside it"
                                                      : ", over an earlier target"));
      TempDir dir;
      const std::string source = dir / "a.pas", target = source + ".Unicode";
      const std::string earlier = "an earlier target\n";
      WriteBytes(source, c.bytes);
      if (mode == 2) WriteBytes(target, earlier);
      const std::string id = ConvertRecorded(c.codePage, mode != 0, {source}, source);
      ASSERT_FALSE(id.empty());
      ASSERT_NE(ReadBytes(mode == 0 ? source : target), mode == 0 ? c.bytes : earlier);
      const UndoCounts counts = Undo(id);
      EXPECT_EQ(counts.putBack + counts.removed, 1u);
      EXPECT_EQ(ReadBytes(source), c.bytes);
      if (mode == 1) {
        EXPECT_FALSE(fs::exists(target));
      } else if (mode == 2) {
        EXPECT_EQ(ReadBytes(target), earlier);
      }
      EXPECT_EQ(dir.Names().size(), mode == 2 ? 2u : 1u);
    }
  }
}

// A file of two names is rewritten in place, and put back in place: both names keep one file.
TEST_F(RunRecordTest, HardLinkedFileStaysOneFile) {
  TempDir dir;
  const std::string bytes = "caf\xE9\r\n";
  WriteBytes(dir / "a.pas", bytes);
  fs::create_hard_link(dir / "a.pas", dir / "b.pas");
  const std::string id = ConvertRecorded(1252, false, {dir / "a.pas"}, dir / "a.pas");
  ASSERT_NE(ReadBytes(dir / "b.pas"), bytes);
  EXPECT_EQ(Undo(id).putBack, 1u);
  EXPECT_EQ(ReadBytes(dir / "b.pas"), bytes);
  EXPECT_TRUE(fs::equivalent(dir / "a.pas", dir / "b.pas"));
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.pas", "b.pas"}));
}

#ifndef _WIN32
TEST_F(RunRecordTest, FolderNameWithALineBreak) {
  TempDir dir;
  dir.Mkdir("two\nlines");
  const std::string path = dir / "two\nlines/a.pas";
  WriteBytes(path, "caf\xE9\n");
  const std::string id = ConvertRecorded(1252, false, {path}, path);
  // The listing shows the break, not a second line.
  bool listed = false;
  for (const RunRecord& run : ListRuns().runs) {
    if (run.id != id) continue;
    listed = true;
    const std::string line = test::N(RunListLine(run));
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.find("two\\nlines/a.pas"), std::string::npos) << line;
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(Undo(id).putBack, 1u);
  EXPECT_EQ(ReadBytes(path), "caf\xE9\n");
}
#endif

// A file changed since the run is named and left as it is; one removed since is named too; the
// others are still put back. Run again, the undo finds them back and does nothing.
TEST_F(RunRecordTest, ChangedFilesAreKeptAndNamed) {
  TempDir dir;
  std::vector<std::string> paths;
  for (const char* name : {"a.pas", "b.pas", "c.pas", "d.pas"}) {
    WriteBytes(dir / name, std::string(name) + " caf\xE9\n");
    paths.push_back(dir / name);
  }
  const std::string id = ConvertRecorded(1252, false, paths, dir.path());
  const std::string edited = ReadBytes(dir / "b.pas") + "edited";
  WriteBytes(dir / "b.pas", edited);
  fs::remove(dir / "c.pas");
  std::vector<Failure> failures;
  UndoCounts counts = Undo(id, &failures);
  EXPECT_EQ(counts.putBack, 2u);
  EXPECT_EQ(counts.kept, 2u);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].path, dir / "c.pas");
  EXPECT_EQ(failures[0].detail, "kept: it is gone since the run");
  EXPECT_EQ(failures[1].path, dir / "b.pas");
  EXPECT_EQ(failures[1].detail, "kept: it changed since the run");
  EXPECT_EQ(ReadBytes(dir / "b.pas"), edited);
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "a.pas caf\xE9\n");
  EXPECT_EQ(ReadBytes(dir / "d.pas"), "d.pas caf\xE9\n");

  failures.clear();
  counts = Undo(id, &failures);
  EXPECT_EQ(counts.putBack, 0u);
  EXPECT_EQ(counts.already, 2u);
  EXPECT_EQ(counts.kept, 2u);
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "a.pas caf\xE9\n");
}

// --check says what an undo would do and changes nothing; without an id, the newest run not yet
// undone is taken, and an undo is no run to undo.
TEST_F(RunRecordTest, CheckChangesNothingAndTheNewestRunIsTaken) {
  TempDir dir;
  WriteBytes(dir / "a.pas", "first\n");
  const std::string first = ConvertRecorded(1252, false, {dir / "a.pas"}, dir / "a.pas");
  const std::string once = ReadBytes(dir / "a.pas");
  WriteBytes(dir / "b.pas", "second\n");
  const std::string second = ConvertRecorded(1252, true, {dir / "b.pas"}, dir / "b.pas");

  EXPECT_EQ(Undo(second, nullptr, true).removed, 1u);
  EXPECT_TRUE(fs::exists(dir / "b.pas.Unicode"));
  EXPECT_EQ(Undo("").removed, 1u);
  EXPECT_FALSE(fs::exists(dir / "b.pas.Unicode"));
  EXPECT_EQ(ReadBytes(dir / "a.pas"), once);
  EXPECT_EQ(Undo("").putBack, 1u);
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "first\n");
  // Both are marked undone; undone again by id, each finds its files back.
  EXPECT_EQ(Undo(first).already, 1u);
  EXPECT_EQ(Undo(second).already, 1u);
}

std::string RecordOf(const std::string& id) {
  return test::N(platform::JournalFolderPath()) + "/" + "run-" + id;
}

// The recorded entry of the newest run's only file.
RecordedFile OnlyFile(const std::string& id) {
  const RunList runs = ListRuns();
  for (const RunRecord& run : runs.runs)
    if (run.id == id && run.files.size() == 1) return run.files[0];
  ADD_FAILURE() << "no run " << id << " of one file";
  return {};
}

// In place, the bytes before are made again from the text written wherever that gives them
// exactly, and kept only where it does not; either way the undo gives every byte back. Both ways
// of reading a file (slice by slice, and whole) are taken, and files past a slice.
TEST_F(RunRecordTest, BytesKeptOnlyWhereTheTextDoesNotGiveThemBack) {
  using LineEnd = BeforeForm::LineEnd;
  std::string big;
  for (int i = 0; big.size() < (size_t{3} << 20); ++i)
    big += "line " + std::to_string(i) + " caf\xE9 na\xEFve\r\n";
  std::string bigMixed = big;
  bigMixed.erase(bigMixed.find("\r\n", bigMixed.size() / 2), 1);  // one lone LF
  const struct {
    const char* name;
    std::string bytes;
    uint32_t codePage;
    bool rebuilt;
    LineEnd lineEnd = LineEnd::kCrLf;
    bool finalBreak = true, preamble = false;
    // Windows gives some undefined bytes characters of its own, which encode back to them.
    bool systemsAgree = true;
  } kCases[] = {
      {"CR LF", "caf\xE9\r\nna\xEFve\r\n", 1252, true},
      {"LF", "caf\xE9\nna\xEFve\n", 1252, true, LineEnd::kLf},
      {"CR", "caf\xE9\rna\xEFve\r", 1252, true, LineEnd::kCr},
      {"no final line break", "abc\r\ndef", 1252, true, LineEnd::kCrLf, false},
      {"one line, no break", "abc", 1252, true, LineEnd::kCrLf, false},
      {"empty", "", 1252, true, LineEnd::kCrLf, false},
      {"UTF-8 with its mark", Hex("EF BB BF 68 C3 A9 0A"), 65001, true, LineEnd::kLf, true, true},
      {"UTF-8 mark read as 1252", Hex("EF BB BF 68 0A"), 1252, true, LineEnd::kLf},
      {"double-byte text", "\xB0\xA1\xB0\xA2\r\n", 949, true},
      {"past a slice, CR LF", big, 1252, true},
      {"mixed line ends", "a\r\nb\nc\rd\r\n", 1252, false},
      {"a byte 1253 does not decode", "x\xAAy\n", 1253, false, LineEnd::kCrLf, true, false, false},
      {"a lone lead byte in 949", "\xB0\xA1\n\xB0", 949, false},
      {"a UTF-8 mark inside UTF-8", Hex("68 0A EF BB BF"), 65001, true, LineEnd::kLf, false},
      {"UTF-16 with its mark", Hex("FF FE 61 00 0A 00"), 1200, false},
      {"past a slice, one line end another", bigMixed, 1252, false},
  };
  for (const auto& c : kCases) {
    for (const bool analysed : {false, true}) {
      if (analysed && c.codePage == 1200) continue;  // passed over as already converted
      SCOPED_TRACE(std::string(c.name) + (analysed ? ", read whole" : ""));
      TempDir dir;
      const std::string path = dir / "a.txt";
      WriteBytes(path, c.bytes);
      const std::string id = ConvertRecorded(c.codePage, false, {path}, path, {}, analysed);
      ASSERT_FALSE(id.empty());
      const RecordedFile f = OnlyFile(id);
      EXPECT_EQ(f.beforeSize, c.bytes.size());
      if (c.systemsAgree || !kWindows) {
        EXPECT_EQ(f.form.rebuilt, c.rebuilt);
        EXPECT_EQ(f.kept.empty(), c.rebuilt);
      }
      if (c.rebuilt) {
        EXPECT_EQ(f.form.lineEnd, c.lineEnd);
        EXPECT_EQ(f.form.finalBreak, c.finalBreak);
        EXPECT_EQ(f.form.preamble, c.preamble);
      }
      ASSERT_NE(ReadBytes(path), c.bytes);
      EXPECT_EQ(Undo(id).putBack, 1u);
      EXPECT_EQ(ReadBytes(path), c.bytes);
    }
  }
}

// A record written before files said how their bytes come back (every file's bytes kept) still
// undoes: made here from a record of today by taking that out.
TEST_F(RunRecordTest, RecordOfTheFirstFormStillUndoes) {
  TempDir dir;
  const std::string bytes = "a\r\nb\n";  // mixed line ends: kept either way
  WriteBytes(dir / "a.txt", bytes);
  const std::string id = ConvertRecorded(1252, false, {dir / "a.txt"}, dir / "a.txt");
  const std::string record = ReadBytes(RecordOf(id));
  const std::string magic = "cp2utf16 run record 2\n";
  ASSERT_TRUE(record.starts_with(magic));
  std::string old = "cp2utf16 run record 1\n";
  auto u64 = [](std::string_view b) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(b[i])} << (8 * i);
    return v;
  };
  auto put64 = [](std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  for (std::string_view rest = std::string_view(record).substr(magic.size()); !rest.empty();) {
    const char tag = rest[0];
    const uint64_t length = u64(rest.substr(1));
    std::string payload(rest.substr(9, length));
    rest.remove_prefix(9 + length + 8);
    if (tag == 'F') {
      // kind, path, device, inode, code page, four sizes and hashes: then the form's byte.
      const size_t form = 1 + 8 + u64(std::string_view(payload).substr(1)) + 8 + 8 + 4 + 4 * 8;
      ASSERT_EQ(payload[form], '\0');
      payload.erase(form, 1);
    }
    std::string entry(1, tag);
    put64(entry, payload.size());
    entry += payload;
    put64(entry, platform::HashBytes(entry));
    old += entry;
  }
  WriteBytes(RecordOf(id), old);
  EXPECT_EQ(Undo(id).putBack, 1u);
  EXPECT_EQ(ReadBytes(dir / "a.txt"), bytes);
}

// A damaged record changes nothing and says so; a last entry cut short, as a run killed while it
// wrote one leaves it (before its file changed), is left out.
TEST_F(RunRecordTest, DamagedRecordChangesNothing) {
  TempDir dir;
  WriteBytes(dir / "a.pas", "a caf\xE9\n");
  WriteBytes(dir / "b.pas", "b caf\xE9\n");
  const std::string id = ConvertRecorded(1252, false, {dir / "a.pas", dir / "b.pas"}, dir.path());
  const std::string record = ReadBytes(RecordOf(id));
  const std::string converted = ReadBytes(dir / "a.pas");

  std::string damaged = record;
  damaged[damaged.size() / 2] ^= 0x20;
  WriteBytes(RecordOf(id), damaged);
  try {
    Undo(id);
    ADD_FAILURE() << "a damaged record was acted on";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(std::string(e.what()), "The record of run " + id.substr(0, 8) +
                                         " is damaged (an entry does not match its hash): "
                                         "nothing was changed");
  }
  EXPECT_EQ(ReadBytes(dir / "a.pas"), converted);

  // b.pas's entry cut short: the run was killed before b.pas changed.
  WriteBytes(RecordOf(id), record.substr(0, record.size() - 5));
  WriteBytes(dir / "b.pas", "b caf\xE9\n");
  EXPECT_EQ(Undo(id).putBack, 1u);
  EXPECT_EQ(ReadBytes(dir / "a.pas"), "a caf\xE9\n");
}

// Newest first, with the files, the code pages (the one chosen under auto) and what was
// converted; old records go beyond the number kept.
TEST_F(RunRecordTest, ListAndRetention) {
  TempDir dir;
  WriteBytes(dir / "k.txt", "\xB0\xA1\n");
  WriteBytes(dir / "u.txt", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\n");
  const std::string korean = ConvertRecorded(949, false, {dir / "k.txt"}, dir / "k.txt");
  std::string automatic;
  {
    RunRecorder recorder(RunHead{NextTime(), u"/", U(dir.path()), u"test"});
    RunOptions options;
    options.codePage = {0, {65001, 949}};
    options.recorder = &recorder;
    const std::vector<std::u16string> list{U(dir / "u.txt")};
    RunCounts counts;
    RunConversion(
        options, list, [](const std::u16string&) {}, {}, counts);
    automatic = recorder.Id();
  }  // a record is listed once its run has ended

  const RunList runs = ListRuns();
  ASSERT_GE(runs.runs.size(), 2u);
  EXPECT_EQ(runs.runs[0].id, automatic);
  EXPECT_EQ(runs.runs[1].id, korean);
  EXPECT_EQ(test::N(RunListLine(runs.runs[0])).substr(0, 10), automatic.substr(0, 8) + "  ");
  EXPECT_NE(test::N(RunListLine(runs.runs[0])).find("    1  65001            " + dir.path()),
            std::string::npos)
      << test::N(RunListLine(runs.runs[0]));
  EXPECT_NE(test::N(RunListLine(runs.runs[1])).find("  949  "), std::string::npos);
  EXPECT_GT(runs.bytes, 0u);

  // Two kept: the newest before it and this run.
  WriteBytes(dir / "x.txt", "x\n");
  ConvertRecorded(1252, false, {dir / "x.txt"}, dir / "x.txt", Retention{2, uint64_t{1} << 30});
  const RunList kept = ListRuns();
  ASSERT_EQ(kept.runs.size(), 2u);
  EXPECT_EQ(kept.runs[1].id, automatic);
}

}  // namespace
}  // namespace cp2::conversion
