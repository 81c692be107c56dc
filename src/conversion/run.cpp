// The convert command: each listed file in turn, with work done ahead that leaves no trace.
#include "conversion/run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "conversion/check.h"
#include "conversion/choice.h"
#include "conversion/code_page_text.h"
#include "conversion/encoding.h"
#include "conversion/line_breaks.h"
#include "conversion/path_list.h"
#include "conversion/run_record.h"
#include "conversion/staged_conversion.h"
#include "conversion/string_list.h"
#include "conversion/work_ahead.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"
#include "platform/folder_sync.h"
#include "platform/journal.h"

namespace cp2::conversion {

namespace {

// A limit of the system that work ahead may have run into; one file at a time may not.
bool IsResourceError(int error) {
  return error == ENOSPC ||
#ifdef EDQUOT
         error == EDQUOT ||
#endif
         error == EFBIG || error == EMFILE || error == ENFILE || error == ENOMEM;
}

// Work ahead stays within a share of the descriptors: each file held ahead keeps its unnamed
// temporary file open, each worker a source and a temporary file. A worker more than there are
// processors keeps them busy while one waits for the disk; more only take turns.
WorkAheadLimits LimitsForThisProcess() {
  WorkAheadLimits limits;
  limits.threads = std::min<size_t>(limits.threads, platform::ProcessorCount() + 1);
  const uint64_t limit = platform::OpenFileLimit();
  const uint64_t spare = limit > 64 ? limit - 64 : 0;  // the file in turn and the front end
  limits.items = static_cast<size_t>(std::min<uint64_t>(limits.items, spare / 4));
  limits.threads = static_cast<size_t>(std::min<uint64_t>(limits.threads, spare / 8));
  if (limits.items == 0 || limits.threads == 0) limits.items = limits.threads = 0;
  return limits;
}

// Whether a target beside its source is looked up before its content is staged. Linking a new
// target is the test of its name anyway, so while the looks find no file there, targets go
// unlooked, every 16th still looked at; a target found, or a link refused, brings the looks
// back. A wrong plan costs only the file's being done again in its turn.
class TargetPlan {
 public:
  bool ExpectNew() { return expectNew_ && ++count_ % kSample != 0; }
  void Saw(bool fileThere) {
    if (fileThere) {
      missing_ = 0;
      expectNew_ = false;
    } else if (++missing_ >= kSample) {
      expectNew_ = true;
    }
  }

 private:
  static constexpr unsigned kSample = 16;
  std::atomic<bool> expectNew_ = false;
  std::atomic<unsigned> count_ = 0, missing_ = 0;
};

// One listed file as prepared ahead of its turn: its converted content already in an unnamed
// synced temporary file, or its lines loaded and waiting to be saved.
struct Prepared {
  std::u16string encodingName;
  uint32_t codePage = 0;
  platform::FileStamp source;  // the source as it was read
  platform::StagedFile staged;
  bool targetExpectedNew = false;  // staged without a look at the target
  std::optional<TStringList> list;
  bool skipped = false;            // already converted and passed over
  std::optional<FileTally> tally;  // what was read and written, for the run's record
  RecordEntry record;              // its entry in the run's record, made ahead with the content
};

enum class FileOutcome { kConverted, kSkipped };

using FileKey = std::pair<uint64_t, uint64_t>;  // FileStamp::Key

struct FileKeyHash {
  size_t operator()(const FileKey& key) const noexcept {
    return std::hash<uint64_t>()(key.first * 0x9E3779B97F4A7C15u ^ key.second);
  }
};

// The targets a run wrote, in the order written, each as what it does not share with the one
// before at its start and at its end: the files of one folder differ in a few units of their
// names, so a file costs about those. Kept in blocks of fixed size, never copied as they grow.
class TargetLog {
 public:
  size_t Size() const { return count_; }

  void Add(std::u16string_view target) {
    size_t head = 0, tail = 0;
    if (count_ % kRestart == 0) {
      restarts_.push_back(size_);
    } else {
      const size_t most = std::min(last_.size(), target.size());
      while (head < most && last_[head] == target[head]) ++head;
      while (tail < most - head &&
             last_[last_.size() - 1 - tail] == target[target.size() - 1 - tail])
        ++tail;
    }
    const std::u16string_view middle = target.substr(head, target.size() - head - tail);
    PutNumber(head);
    PutNumber(tail);
    PutNumber(middle.size());
    for (char16_t unit : middle) Put(unit);
    last_.assign(target);
    ++count_;
  }

  // Target k, made from the nearest whole one before it.
  std::u16string At(size_t k) const {
    std::u16string text, before;
    size_t at = restarts_[k / kRestart];
    for (size_t j = k - k % kRestart; j <= k; ++j) {
      const size_t head = GetNumber(at), tail = GetNumber(at), length = GetNumber(at);
      before.swap(text);
      text.assign(before, 0, head);
      for (size_t n = 0; n < length; ++n) text.push_back(Get(at++));
      text.append(before, before.size() - tail, tail);
    }
    return text;
  }

 private:
  static constexpr size_t kRestart = 64;
  static constexpr size_t kBlockBits = 15;
  static constexpr size_t kBlock = size_t{1} << kBlockBits;

  void Put(char16_t unit) {
    if (size_ % kBlock == 0) blocks_.push_back(std::make_unique<char16_t[]>(kBlock));
    blocks_.back()[size_ % kBlock] = unit;
    ++size_;
  }
  char16_t Get(size_t at) const { return blocks_[at >> kBlockBits][at & (kBlock - 1)]; }
  // A number in one unit below 0x8000, else in two.
  void PutNumber(size_t n) {
    if (n > 0x7FFF) Put(static_cast<char16_t>(0x8000 | (n >> 15)));
    Put(static_cast<char16_t>(n & 0x7FFF));
  }
  size_t GetNumber(size_t& at) const {
    size_t n = Get(at++);
    if (n & 0x8000) n = ((n & 0x7FFF) << 15) | Get(at++);
    return n;
  }

  std::vector<std::unique_ptr<char16_t[]>> blocks_;
  size_t size_ = 0;  // units used
  std::vector<size_t> restarts_;
  std::u16string last_;
  size_t count_ = 0;
};

// One listed file between the reader of the list and its turn.
struct Listed {
  std::u16string path;
  std::optional<FileKey> targetKey;  // in place, its own key while it waits for its turn
  bool sizeUnknown = false;          // admitted unlooked at: the worker charges its size
};

class Run {
 public:
  Run(const platform::RunScope& scope, const RunOptions& options, PathList& paths,
      const LogSink& log)
      : scope_(scope),
        options_(options),
        list_(paths),
        analysed_(options.strict || options.skipConverted || options.codePage.Automatic()),
        log_(log),
        limits_(LimitsForThisProcess()),
        ahead_(
            WorkAhead<Prepared>::kUnknownCount, [this](size_t i) { return PrepareAhead(i); },
            [this](size_t i) { return Admit(i); }, limits_,
            // Each worker shares in the run's context, so it outlives them all.
            [share = platform::RunScope::Share(scope)](const std::function<void()>& work) {
              platform::RunScope::ThreadHold hold(share);
              work();
            }) {}

  // Whether the list holds file i, read as far as work ahead may look past it; a list that
  // cannot be read throws here when file i is the first it cannot give.
  bool Has(size_t i) {
    while (!listEnded_ && read_ <= i + limits_.items + 1) {
      std::u16string path;
      bool more = false;
      try {
        more = list_.Next(path);
      } catch (...) {
        listError_ = std::current_exception();
      }
      if (!more) {
        listEnded_ = true;
        break;
      }
      std::lock_guard lock(windowMutex_);
      window_.emplace_back().path = std::move(path);
      ++read_;
    }
    if (i < read_) return true;
    if (listError_) std::rethrow_exception(std::exchange(listError_, nullptr));
    return false;
  }

  // Whether any path of the list is not empty, read as far as the first one that is not.
  bool AnyPath() {
    for (size_t i = base_;; ++i) {
      if (!Has(i)) return false;
      if (!Path(i).empty()) return true;
    }
  }

  const std::u16string& Path(size_t i) const { return window_[i - base_].path; }

  // File i and those before it are done with: their paths go.
  void Passed(size_t i) {
    std::lock_guard lock(windowMutex_);
    while (base_ <= i && !window_.empty()) {
      window_.pop_front();
      ++base_;
    }
  }

  FileOutcome Convert(size_t i) {
    if (starved_) ahead_.Stop();  // a limit was met ahead: one file at a time from here on
    std::optional<Prepared> prepared = ahead_.Take(i);
    logged_ = false;
    skipped_ = false;
    noted_.reset();
    // Later files wait for this target only while it is pending, failed or not.
    struct Done {
      Run& run;
      size_t i;
      ~Done() {
        const std::optional<FileKey>& key = run.window_[i - run.base_].targetKey;
        if (!key) return;
        auto it = run.pendingTargets_.find(*key);
        if (it != run.pendingTargets_.end()) run.pendingTargets_.erase(it);
      }
    } done{*this, i};
    if (IsRecordedBackup(i)) return FileOutcome::kSkipped;
    if (RestoreInterrupted(i)) prepared.reset();  // read before the restore
    for (bool retried = false;; retried = true) {
      try {
        if (!(prepared && Finish(i, *prepared))) DoInTurn(i);
        if (!skipped_) NoteTarget(i);
        break;
      } catch (const platform::EEncodingError&) {
        throw;  // what the bytes say, whatever work ahead holds
      } catch (const platform::EFileChangedError&) {
        throw;  // its user changed it meanwhile: read again, it would be another file
      } catch (const platform::Exception&) {
        // Work ahead holds descriptors, memory and disk space that this file may have lacked,
        // and a folder held since its first file may have been replaced: give them all back
        // and try once more the way a file-by-file run would.
        if (retried) throw;
        const bool forgot = scope_.ForgetHeldFolders();
        if (ahead_.Stopped() && !forgot) throw;
        ahead_.Stop();
        prepared.reset();
      }
    }
    return skipped_ ? FileOutcome::kSkipped : FileOutcome::kConverted;
  }

 private:
  std::u16string Target(size_t i) const { return TargetPath(Path(i), options_.addSuffix); }

  // What a worker needs of file i, taken while the list may grow; false when it is gone.
  bool Copy(size_t i, std::u16string& path, bool& sizeUnknown) {
    std::lock_guard lock(windowMutex_);
    if (i < base_ || i - base_ >= window_.size()) return false;
    path = window_[i - base_].path;
    sizeUnknown = window_[i - base_].sizeUnknown;
    return true;
  }

  // Decides, in list order, whether file i may be prepared ahead and what it will hold. A file
  // rewritten in place by an earlier file not yet converted must be read as that file leaves
  // it, so it waits for its turn. Only a plan: whatever the work ahead reads is checked again in
  // the file's turn, which also finds a source replaced by an earlier file's target beside it.
  std::optional<uint64_t> Admit(size_t i) {
    if (i >= read_) return WorkAhead<Prepared>::kNoMore;  // Has() read as far as admission looks
    Listed& file = window_[i - base_];
    if (file.path.empty()) return std::nullopt;
    // A file is looked at first by the worker that opens it, which charges its size, where the
    // journal names nothing to recover. In place, a file that an earlier one rewrites meanwhile
    // (a link, a hard link, the same path again) is caught by its turn's look, as a change is.
    if (!analysed_ && !platform::AnyInterruptedRewrite()) {
      std::lock_guard lock(windowMutex_);
      file.sizeUnknown = true;
      return 0;
    }
    platform::FileStamp stamp;
    const bool found = platform::LookedUpStamp(file.path, stamp);
    if (!options_.addSuffix && found) file.targetKey = stamp.Key();
    const bool waits = found && pendingTargets_.contains(stamp.Key());
    if (file.targetKey) pendingTargets_.insert(*file.targetKey);
    if (!found || waits) return std::nullopt;  // a missing file is reported in its turn
    // What the journal names is recovered, or passed over, in its turn before anything reads it.
    if (platform::AnyInterruptedRewrite() && platform::IsRecordedFile({stamp.device, stamp.inode}))
      return std::nullopt;
    return stamp.size;
  }

  // Runs on a worker thread. Never writes anything a user can see: the content goes to an
  // unnamed file or stays in memory. What fails here is done again in the file's turn, which
  // reports it.
  Prepared PrepareAhead(size_t i) {
    std::u16string path;
    bool sizeUnknown = false;
    if (!Copy(i, path, sizeUnknown)) throw std::bad_alloc();  // passed: nothing to prepare
    if (analysed_) return Analyse(i, path, true);
    Prepared p;
    const std::u16string target = TargetPath(path, options_.addSuffix);
    std::unique_ptr<TEncoding> encoding = TEncoding::GetEncoding(options_.codePage.codePage);
    p.encodingName = encoding->EncodingName();
    p.codePage = encoding->CodePage();
    int error = 0;
    p.targetExpectedNew = options_.addSuffix && targetPlan_.ExpectNew();
    bool charged = !sizeUnknown;
    StagePlan plan;
    plan.targetNew = p.targetExpectedNew;
    plan.sourceStraight = true;
    plan.sourceIsTarget = !options_.addSuffix;
    plan.sourceSize = [&](uint64_t size) {
      if (!std::exchange(charged, true)) ahead_.Charge(i, size);
    };
    plan.tally = NewTally(p);
    p.staged = StageConvertedFile(path, target, *encoding, p.source, error, plan);
    if (p.staged) {
      if (options_.addSuffix && !p.targetExpectedNew) targetPlan_.Saw(p.staged.ReplacesFile());
      PrepareRecord(path, p);
      return p;
    }
    if (IsResourceError(error)) Starved();
    TStringList list;
    list.DigestOnLoad(!options_.addSuffix);
    Load(list, path, *encoding, p.tally);
    p.source = list.SourceStamp();
    if (!charged) ahead_.Charge(i, p.source.size);
    p.staged = StageSave(list, target, error, p.tally);
    if (p.staged) {
      PrepareRecord(path, p);
    } else {
      if (IsResourceError(error)) Starved();
      p.list.emplace(std::move(list));
    }
    return p;
  }

  [[noreturn]] void Starved() {
    starved_ = true;
    throw std::bad_alloc();  // nothing prepared: the file's turn does the work
  }

  // Puts in place what was prepared for file i; false when it is out of date and file i has
  // to be done in its turn after all.
  bool Finish(size_t i, Prepared& p) {
    platform::FileStamp now;
    if (!platform::CurrentStamp(Path(i), now)) return false;
    if (WrittenBefore(i, now)) return true;
    if (now != p.source) return false;
    if (p.skipped) {
      LogSkipped(i);
      return true;
    }
    Log(i, p.encodingName);
    RefuseSelfTarget(i, p.staged, p.source);
    if (p.staged) {
      // In place, content staged over another state of the file than the one read is done again.
      if (!options_.addSuffix && p.staged.TargetStamp() != p.source) return false;
      if (!RecordStaged(p)) return false;
      if (p.staged.Commit()) {
        NoteWritten(p.staged);
        return true;
      }
      if (!options_.addSuffix) platform::ThrowFileChanged(Path(i));
      if (p.targetExpectedNew) targetPlan_.Saw(true);  // most likely a file under the name
      return false;
    }
    Save(i, *p.list, p.tally);
    return true;
  }

  // Saves file i's lines only where what was read still lies: in place, over the file as it was
  // read; beside it, never over the file itself.
  void Save(size_t i, const TStringList& list, std::optional<FileTally>& tally) {
    const platform::SourceRead read = list.Source(!options_.addSuffix);
    if (tally) {
      tally->Page(list.Encoding()->CodePage());
      list.ForEachSavedPiece(TEncoding::Unicode(), tally->WroteSink());
    }
    Record(i, read.stamp, list.Encoding()->CodePage(), tally);
    list.SaveToFile(Target(i), TEncoding::Unicode(), &read);
  }

  // With a suffix, a target that leads to the source itself is refused, as a save that cannot
  // be made, after the file's log line and before anything is written. Staged content tells it from
  // the target it was staged for, which its commit checks again; otherwise both paths are looked
  // up.
  void RefuseSelfTarget(size_t i, const platform::StagedFile& staged,
                        const platform::FileStamp& source) {
    if (!options_.addSuffix) return;
    if (staged && staged.TargetId() != platform::FileId{source.device, source.inode}) return;
    RefuseTargetThatIsTheSource(Path(i), true);
  }

  // File i the way a run of that file alone converts it.
  void DoInTurn(size_t i) {
    if (analysed_) {
      Prepared p = Analyse(i, Path(i), false);
      if (p.skipped) return;
      Log(i, p.encodingName);
      RefuseSelfTarget(i, p.staged, p.source);
      Save(i, *p.list, p.tally);
      return;
    }
    const std::u16string target = Target(i);
    std::unique_ptr<TEncoding> encoding = TEncoding::GetEncoding(options_.codePage.codePage);
    int error = 0;
    platform::FileStamp seen;
    Prepared p;
    StagePlan plan;
    plan.tally = NewTally(p);
    platform::StagedFile staged = StageConvertedFile(Path(i), target, *encoding, seen, error, plan);
    if (staged) {
      if (WrittenBefore(i, seen)) return;
      Log(i, encoding->EncodingName());
      RefuseSelfTarget(i, staged, seen);
      // In place the staged target is the file read: it changed if it is another by now.
      if (!options_.addSuffix && staged.TargetStamp() != seen) platform::ThrowFileChanged(Path(i));
      Record(i, seen, encoding->CodePage(), p.tally, &staged);
      if (staged.Commit()) return NoteWritten(staged);
      if (!options_.addSuffix) platform::ThrowFileChanged(Path(i));
    }
    platform::FileBytes file = platform::ReadWholeFile(Path(i));
    if (WrittenBefore(i, file.stamp)) return;
    if (p.tally) {
      p.tally->Restart();
      p.tally->Read(file.view());
    }
    TStringList list;
    list.DigestOnLoad(!options_.addSuffix);
    list.LoadFromBytes(Path(i), std::move(file), *encoding);
    Log(i, encoding->EncodingName());
    RefuseSelfTarget(i, {}, list.SourceStamp());
    Save(i, list, p.tally);
  }

  // File i read whole, looked at, and converted from the very bytes looked at: passed over when
  // already converted, its code page chosen among the candidates, refused when not lossless.
  // Ahead, the converted content goes to an unnamed file when it can.
  Prepared Analyse(size_t i, const std::u16string& path, bool ahead) {
    Prepared p;
    std::unique_ptr<TEncoding> encoding;
    const CodePageChoice& choice = options_.codePage;
    // A single code page is made before the file is opened, as in any run.
    if (!choice.Automatic()) encoding = TEncoding::GetEncoding(options_.codePage.codePage);
    platform::FileBytes file = platform::ReadWholeFile(path);
    p.source = file.stamp;
    // Ahead, the turn's look at the source tells a file this run wrote.
    if (!ahead && WrittenBefore(i, file.stamp)) {
      p.skipped = true;
      return p;
    }
    const std::string_view bytes = file.view();
    if (options_.skipConverted && IsConvertedFile(bytes)) {
      p.skipped = true;
      if (!ahead) LogSkipped(i);
      return p;
    }
    if (choice.Automatic()) {
      const FileCheck chosen = ChooseCodePage(bytes, choice.candidates);
      if (!chosen.Lossless()) throw RefusalError(path, chosen);
      encoding = TEncoding::GetEncoding(static_cast<int32_t>(chosen.codePage));
    } else if (options_.strict) {
      const FileCheck check = CheckBytes(bytes, *encoding);
      if (!check.Lossless()) throw RefusalError(path, check);
    }
    if (NewTally(p)) p.tally->Read(bytes);
    TStringList list;
    list.DigestOnLoad(!options_.addSuffix);
    list.LoadFromBytes(path, std::move(file), *encoding);
    p.encodingName = encoding->EncodingName();
    p.codePage = encoding->CodePage();
    if (ahead) {
      int error = 0;
      p.staged = StageSave(list, TargetPath(path, options_.addSuffix), error, p.tally);
      if (p.staged) {
        PrepareRecord(path, p);
        return p;
      }
      if (IsResourceError(error)) Starved();
    }
    p.list.emplace(std::move(list));
    return p;
  }

  // A tally of what file p reads and writes, where the run keeps a record; else nullptr.
  FileTally* NewTally(Prepared& p) const {
    if (!options_.recorder || !options_.recorder->Records()) return nullptr;
    p.tally.emplace(!options_.addSuffix);
    return &*p.tally;
  }

  // A load that tells the tally, if any, the bytes read.
  static void Load(TStringList& list, const std::u16string& path, const TEncoding& encoding,
                   std::optional<FileTally>& tally) {
    platform::FileBytes file = platform::ReadWholeFile(path);
    if (tally) {
      tally->Restart();
      tally->Read(file.view());
    }
    list.LoadFromBytes(path, std::move(file), encoding);
  }

  // A staging of the lines that tells the tally, if any, the bytes written.
  static platform::StagedFile StageSave(const TStringList& list, const std::u16string& target,
                                        int& error, std::optional<FileTally>& tally) {
    if (!tally) return list.StageSave(target, TEncoding::Unicode(), error);
    tally->Page(list.Encoding()->CodePage());
    platform::StagedFile staged =
        list.StageSave(target, TEncoding::Unicode(), error, tally->WroteSink());
    return staged;
  }

  // Tells the run's recorder, if it has one, of file i just before its target changes, from
  // what the run read and wrote of it.
  void Record(size_t i, const platform::FileStamp& read, uint32_t codePage,
              std::optional<FileTally>& tally, const platform::StagedFile* staged = nullptr) {
    if (!options_.recorder) return;
    if (tally)
      options_.recorder->Write(
          options_.recorder->Entry(Target(i), !options_.addSuffix, read, codePage, *tally, staged));
    else
      options_.recorder->BeforeWrite(Path(i), Target(i), !options_.addSuffix, read, codePage);
  }

  // The entry made ahead for a staged file, written; false when the target is no longer the
  // one it was made for, and the file must be done in its turn.
  bool RecordStaged(Prepared& p) {
    if (!options_.recorder) return true;
    if (!p.record) return !options_.recorder->Records();
    if (p.record.before != p.staged.TargetStamp()) return false;
    options_.recorder->Write(p.record);
    return true;
  }

  // On a worker: the record's entry of a file staged ahead, from what the worker read and wrote.
  void PrepareRecord(const std::u16string& path, Prepared& p) {
    if (!options_.recorder || !p.tally) return;
    p.record = options_.recorder->Entry(TargetPath(path, options_.addSuffix), !options_.addSuffix,
                                        p.source, p.codePage, *p.tally, &p.staged);
    p.tally.reset();  // what it gathered is in the entry now
  }

  void LogSkipped(size_t i) {
    skipped_ = true;
    log_(Path(i) + u": skipped, already converted");
  }

  // Whether the source of file i, as `source` found it, is a file an earlier file of this run
  // wrote (a link, a hard link or the same path again): it is passed over with a log line, not
  // converted a second time. What a file was written as is looked up only when a source looks
  // new enough to be one: a file this run wrote changed after the first one did, give or take
  // the coarsest clock of a file system (FAT's two seconds). A source missed here is read as
  // the converted file it is, which a load refuses.
  bool WrittenBefore(size_t i, const platform::FileStamp& source) {
    if (written_.Size() == 0) return false;
    if (!unresolved_.empty() && !unresolvedSince_) {
      platform::FileStamp first;
      if (platform::CurrentStamp(written_.At(unresolved_.front().first), first)) {
        unresolvedSince_ = true;
        since_ = std::min(since_.value_or(INT64_MAX), first.changedNs - kClockSlackNs);
      }
    }
    if (since_ && source.changedNs < *since_) return false;
    for (const auto& [from, to] : unresolved_) {
      for (size_t k = from; k < to; ++k) {
        platform::FileStamp st;
        if (platform::CurrentStamp(written_.At(k), st)) writtenKeys_.emplace(st.Key(), k);
      }
    }
    unresolved_.clear();
    const auto it = writtenKeys_.find(source.Key());
    if (it == writtenKeys_.end()) return false;
    skipped_ = true;
    log_(Path(i) + u": skipped, same file as \"" + written_.At(it->second) +
         u"\", written by this run");
    return true;
  }

  // A commit that knows what it put there spares the look later.
  void NoteWritten(const platform::StagedFile& staged) { noted_ = staged.WrittenFile(); }

  // File i's target joins the files this run wrote. Identities the commits gave are kept up to
  // a bound, so that memory does not grow with the list; the rest are looked up when needed.
  void NoteTarget(size_t i) {
    const size_t k = written_.Size();
    written_.Add(Target(i));
    if (noted_ && writtenKeys_.size() < kNotedMost) {
      writtenKeys_.emplace(noted_->Key(), k);
      since_ = std::min(since_.value_or(INT64_MAX), noted_->changedNs - kClockSlackNs);
    } else if (!unresolved_.empty() && unresolved_.back().second == k) {
      ++unresolved_.back().second;
    } else {
      unresolved_.emplace_back(k, k + 1);
    }
  }

  // Puts back files left half rewritten by an interrupted run, before anything reads them.
  bool RestoreInterrupted(size_t i) {
    bool restored = Restore(Path(i));
    if (options_.addSuffix) restored = Restore(Target(i)) || restored;
    return restored;
  }

  bool Restore(const std::u16string& path) {
    const platform::Recovery recovery = platform::RecoverInterruptedRewrite(path);
    if (recovery.kind == platform::Recovery::Kind::kNone) return false;
    if (recovery.kind == platform::Recovery::Kind::kRestored)
      log_(u"Restored \"" + path + u"\" from \"" + recovery.backup + u"\"");
    return true;
  }

  // Our own backup of an interrupted rewrite is the former content of another file, not an
  // input: it is passed over, with a word, whether it is still there or was restored already.
  bool IsRecordedBackup(size_t i) {
    const std::u16string target = platform::LookUpRecord(Path(i)).backupOf;
    if (target.empty()) return false;
    skipped_ = true;
    log_(Path(i) + u": skipped, backup of \"" + target + u"\"");
    return true;
  }

  // A file is logged once, however often it is tried.
  void Log(size_t i, const std::u16string& encodingName) {
    if (logged_) return;
    logged_ = true;
    log_(Path(i) + u"-" + encodingName);
  }

  const platform::RunScope& scope_;
  const RunOptions& options_;
  PathList& list_;
  const bool analysed_;  // files go the analysed way
  const LogSink& log_;
  const WorkAheadLimits limits_;
  bool logged_ = false;
  bool skipped_ = false;
  std::optional<platform::FileStamp> noted_;  // what the file in turn's commit put there
  std::atomic<bool> starved_ = false;
  // The files from the one in turn to the last one read; workers copy theirs under the lock.
  std::mutex windowMutex_;
  std::deque<Listed> window_;
  size_t base_ = 0;  // the index of window_'s first file
  size_t read_ = 0;  // files read from the list
  bool listEnded_ = false;
  std::exception_ptr listError_;  // what the list threw where it ended
  TargetPlan targetPlan_;
  // Files written in turn; those not known by their commit are looked up only when a source
  // needs them.
  static constexpr int64_t kClockSlackNs = int64_t{10} * 1000000000;
  static constexpr size_t kNotedMost = size_t{1} << 16;
  TargetLog written_;
  std::unordered_map<FileKey, size_t, FileKeyHash> writtenKeys_;
  std::vector<std::pair<size_t, size_t>> unresolved_;  // ranges of written_ not looked up
  std::optional<int64_t> since_;
  bool unresolvedSince_ = false;           // since_ counts the first of `unresolved_`
  std::multiset<FileKey> pendingTargets_;  // targets of files admitted and not yet done
  WorkAhead<Prepared> ahead_;              // last: stopped before the state above goes
};

// A list whose first paths were read to see whether it names any file, handed out again.
class PeekedPaths final : public PathList {
 public:
  explicit PeekedPaths(PathList& list) : list_(list) {}
  bool AnyPath() {
    std::u16string path;
    while (list_.Next(path)) {
      read_.push_back(std::move(path));
      if (!read_.back().empty()) return true;
    }
    return false;
  }
  bool Next(std::u16string& path) override {
    if (read_.empty()) return list_.Next(path);
    path = std::move(read_.front());
    read_.pop_front();
    return true;
  }

 private:
  PathList& list_;
  std::deque<std::u16string> read_;
};

}  // namespace

RunOutcome RunConversion(const RunOptions& options, PathList& fileList, const LogSink& log,
                         const FailureSink& onFailure, RunCounts& counts,
                         const platform::StopFlag* stop) {
  PeekedPaths list(fileList);
  // Every file would fail alike on a code page that does not exist: one failure of the run.
  if (options.keepGoing && !options.codePage.Automatic() && list.AnyPath())
    TEncoding::GetEncoding(options.codePage.codePage);
  platform::RunScope scope;
  platform::LoadJournal(true);
  struct EndNames {
    ~EndNames() { platform::EndTransientNames(); }
  } endNames;
  Run run(scope, options, list, log);
  for (size_t i = 0; run.Has(i); run.Passed(i++)) {
    if (run.Path(i).empty()) continue;
    if (stop && stop->Requested()) return RunOutcome::kStopped;
    try {
      ++(run.Convert(i) == FileOutcome::kSkipped ? counts.skipped : counts.converted);
    } catch (const platform::Exception& failure) {
      if (!options.keepGoing && !onFailure) throw;
      ++counts.failed;
      onFailure(run.Path(i), failure);
      if (!options.keepGoing) return RunOutcome::kFailed;
    }
  }
  if (options.recorder) options.recorder->Finish();
  scope.Finish();
  return RunOutcome::kCompleted;
}

RunOutcome RunConversion(const RunOptions& options, std::span<const std::u16string> fileList,
                         const LogSink& log, const FailureSink& onFailure, RunCounts& counts,
                         const platform::StopFlag* stop) {
  PathSpan list(fileList);
  return RunConversion(options, list, log, onFailure, counts, stop);
}

namespace {

// The options of the short forms below: a code page as typed, the suffix choice, a recorder.
RunOptions ShortFormOptions(std::u16string_view codePageText, bool addSuffix,
                            RunRecorder* recorder) {
  RunOptions options;
  options.codePage.codePage = CodePageFromText(codePageText);
  options.addSuffix = addSuffix;
  options.recorder = recorder;
  return options;
}

}  // namespace

RunOutcome RunConversion(std::u16string_view codePageText, std::span<const std::u16string> fileList,
                         bool addSuffix, const LogSink& log, const platform::StopFlag* stop,
                         RunRecorder* recorder) {
  RunCounts counts;
  return RunConversion(ShortFormOptions(codePageText, addSuffix, recorder), fileList, log, {},
                       counts, stop);
}

std::u16string RunSummary(const RunCounts& counts) {
  auto number = [](size_t n) {
    const std::string digits = std::to_string(n);
    return std::u16string(digits.begin(), digits.end());
  };
  return u"Converted " + number(counts.converted) +
         (counts.converted == 1 ? u" file, " : u" files, ") + number(counts.failed) + u" failed, " +
         number(counts.skipped) + u" skipped" + UnreadFolders(counts.unreadFolders);
}

RunOutcome RunConversion(std::u16string_view codePageText, std::u16string_view fileListText,
                         bool addSuffix, const LogSink& log, const platform::StopFlag* stop,
                         RunRecorder* recorder) {
  RunCounts counts;
  TextLines list(fileListText);
  return RunConversion(ShortFormOptions(codePageText, addSuffix, recorder), list, log, {}, counts,
                       stop);
}

}  // namespace cp2::conversion
