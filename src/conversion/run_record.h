// The record of each converting run, and putting back what a run wrote.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/run_options.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"

namespace cp2::conversion {

// What a run is, as its front end tells it.
struct RunHead {
  int64_t timeNs = 0;      // since 1970, UTC
  std::u16string folder;   // the current folder
  std::u16string subject;  // the folder converted, or the first file
  std::u16string command;  // what was asked, for the person who reads the list
};

// How a run wrote a file.
enum class WriteKind : uint8_t {
  kInPlace = 1,   // the source itself: undo gives its bytes before back
  kNew = 2,       // a target beside its source that did not exist: undo removes it
  kReplaced = 3,  // a target beside its source that existed: undo gives its bytes before back
};

// How the bytes before are given back: kept (deflated), or made again from the bytes written,
// its text encoded back with the code page in the form of line ends and preamble the file had.
struct BeforeForm {
  enum class LineEnd : uint8_t { kCrLf = 0, kLf = 1, kCr = 2 };
  bool rebuilt = false;  // nothing kept: made from the bytes written
  LineEnd lineEnd = LineEnd::kCrLf;
  bool finalBreak = true;  // the last line had its break
  bool preamble = false;   // the code page's preamble came first
  friend bool operator==(const BeforeForm&, const BeforeForm&) = default;
};

struct RecordedFile {
  WriteKind kind = WriteKind::kInPlace;
  std::u16string path;             // the target, as listed or made from the listed path
  uint64_t device = 0, inode = 0;  // of the file as it was before (0 for a new one)
  uint32_t codePage = 0;           // the one used (chosen, under -c auto)
  uint64_t beforeSize = 0, beforeDigest = 0;
  uint64_t afterSize = 0, afterDigest = 0;
  BeforeForm form;
  std::string kept;  // the bytes before, deflated (empty for a new target or a rebuilt file)
};

struct RunRecord {
  std::string id;  // the hex of its name
  std::string name;
  RunHead head;
  std::vector<RecordedFile> files;
  uint64_t bytes = 0;  // space the record takes
  bool undone = false;
  uint64_t undoKept = 0;  // files the last undo left as they were
};

// How many runs and how much space old records may keep; CP2UTF16_KEEP_RUNS and
// CP2UTF16_KEEP_MB, read by both front ends, else these.
struct Retention {
  size_t runs = 20;
  uint64_t bytes = uint64_t{256} << 20;
};
Retention RetentionFromEnvironment();

// Why a run could keep no record now ("No record of the run can be kept in ..."), as each of its
// files would fail; empty when it could, or keeps none.
std::u16string RunRecordProblem(const Retention& retention = RetentionFromEnvironment());

// What the run itself read and wrote of one file, taken as the bytes pass: the entry is made
// from it, with no second read of the file. Before the file is read again from its start
// (another way of converting it), Restart.
class FileTally {
 public:
  // `inPlace`: the bytes read are the bytes the write replaces, and are kept.
  explicit FileTally(bool inPlace);
  ~FileTally();
  FileTally(FileTally&&) noexcept;
  FileTally& operator=(FileTally&&) noexcept;

  // The source's bytes, in order from its start.
  void Read(std::string_view piece);
  // The code page the text was read with, before the first Wrote.
  void Page(uint32_t codePage);
  // The bytes written, in order from their start.
  void Wrote(std::string_view piece);
  void Restart();
  // A sink for Wrote, for a writer that takes one.
  std::function<void(std::string_view)> WroteSink() {
    return [this](std::string_view piece) { Wrote(piece); };
  }

  struct State;

 private:
  friend class RunRecorder;
  std::unique_ptr<State> state_;
};

// One file's entry, made ahead of its turn.
struct RecordEntry {
  std::string bytes;
  std::u16string target;
  platform::FileStamp before;  // the file whose bytes are kept, as read; {} for a new target
  bool keepsBytes = false;
  explicit operator bool() const noexcept { return !bytes.empty(); }
};

// Writes the record of one run as it goes: each file before its target changes, so that a run
// killed at any moment has recorded every file it changed. The record is made at the first file,
// after older records beyond the retention are removed; a run that writes nothing leaves none.
class RunRecorder {
 public:
  explicit RunRecorder(RunHead head, Retention retention = RetentionFromEnvironment());
  ~RunRecorder();
  RunRecorder(const RunRecorder&) = delete;
  RunRecorder& operator=(const RunRecorder&) = delete;

  // Called by the run just before the target of `source` changes. `read` is the source as the
  // run read it: the source is read again here and must still be that file, or
  // EFileChangedError; what it held, what the run writes from it and, for a target that exists,
  // the target's bytes are recorded, the kept bytes proven against their hash. Throws
  // EFCreateError when the record cannot be written: the file must not be written then.
  void BeforeWrite(const std::u16string& source, const std::u16string& target, bool inPlace,
                   const platform::FileStamp& read, uint32_t codePage);
  // BeforeWrite in two steps: the entry made (on any thread, ahead of the file's turn; empty
  // when nothing is recorded), then written in the turn, just before the target changes. An
  // entry is good only while the file it keeps the bytes of is still as `before` says.
  RecordEntry Prepare(const std::u16string& source, const std::u16string& target, bool inPlace,
                      const platform::FileStamp& read, uint32_t codePage) const;
  // The entry from what the run read and wrote (`tally`), with no second read of the source.
  // `staged`: the target as it was staged (its check done, whether it exists known). A target
  // beside its source that exists is read once for its bytes before.
  RecordEntry Entry(const std::u16string& target, bool inPlace, const platform::FileStamp& read,
                    uint32_t codePage, FileTally& tally,
                    const platform::StagedFile* staged = nullptr) const;
  // Whether entries are made at all (a retention of no run records nothing).
  bool Records() const;
  void Write(const RecordEntry& entry);
  // Makes the record durable; the run calls it before its renames are made durable.
  void Finish();
  // The run's id; empty while nothing is recorded.
  std::string Id() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Reads a record; throws platform::Exception "The record of run ID is damaged ..." when it is
// not whole. A last entry cut short (a run killed while writing it, before its file changed) is
// left out.
RunRecord ParseRunRecord(std::string_view bytes, const std::string& name);

// The ended runs, newest first, with the space all records take; a damaged record is listed
// with what could be read of it (an empty id).
struct RunList {
  std::vector<RunRecord> runs;
  uint64_t bytes = 0;
};
RunList ListRuns();

// One line of --runs: "ID  TIME  FILES  PAGES  SUBJECT", and its head.
std::u16string RunListHeader();
std::u16string RunListLine(const RunRecord& run);
std::u16string RunListFooter(const RunList& list, const Retention& retention);

struct UndoCounts {
  size_t putBack = 0, removed = 0, already = 0, kept = 0, failed = 0;
};

// Puts back every file the run `id` (a unique start of an id; the newest run not yet undone
// when empty) wrote, newest first, through the same safe replace as a conversion: a file that
// still holds what the run wrote gets its bytes before (a new target is removed); one that holds
// them already is logged and passed over; any other (changed, or gone, since the run) is left as
// it is and goes to `failure` (counted as kept). With `check`, says what it would do and
// changes nothing. Throws platform::Exception when no such run is recorded or its record is
// damaged: nothing changes then.
UndoCounts UndoRun(const std::string& id, bool check, const LogSink& log,
                   const FailureSink& failure, std::string& runId);

std::u16string UndoSummary(const std::string& runId, const UndoCounts& counts, bool check);

}  // namespace cp2::conversion
