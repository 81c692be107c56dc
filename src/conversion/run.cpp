// The convert command: each listed file in turn, with work done ahead that leaves no trace.
#include "conversion/run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "conversion/check.h"
#include "conversion/choice.h"
#include "conversion/code_page_text.h"
#include "conversion/encoding.h"
#include "conversion/line_breaks.h"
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
  bool skipped = false;  // already converted and passed over
  RecordEntry record;    // its entry in the run's record, made ahead with the content
};

enum class FileOutcome { kConverted, kSkipped };

using FileKey = std::pair<uint64_t, uint64_t>;  // FileStamp::Key

class Run {
 public:
  Run(const RunOptions& options, std::span<const std::u16string> paths, const LogSink& log)
      : options_(options),
        paths_(paths),
        analysed_(options.strict || options.skipConverted || options.codePage.Automatic()),
        log_(log),
        targetKeys_(paths.size()),
        sizeUnknown_(paths.size()),
        ahead_(
            paths.size(), [this](size_t i) { return PrepareAhead(i); },
            [this](size_t i) { return Admit(i); }, LimitsForThisProcess()) {}

  FileOutcome Convert(size_t i) {
    if (starved_) ahead_.Stop();  // a limit was met ahead: one file at a time from here on
    std::optional<Prepared> prepared = ahead_.Take(i);
    logged_ = false;
    skipped_ = false;
    // Later files wait for this target only while it is pending, failed or not.
    struct Done {
      Run& run;
      size_t i;
      ~Done() {
        if (!run.targetKeys_[i]) return;
        auto it = run.pendingTargets_.find(*run.targetKeys_[i]);
        if (it != run.pendingTargets_.end()) run.pendingTargets_.erase(it);
      }
    } done{*this, i};
    if (IsRecordedBackup(i)) return FileOutcome::kSkipped;
    if (RestoreInterrupted(i)) prepared.reset();  // read before the restore
    for (bool retried = false;; retried = true) {
      try {
        if (!(prepared && Finish(i, *prepared))) DoInTurn(i);
        if (!skipped_) unresolved_.push_back(i);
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
        const bool forgot = platform::ForgetHeldFolders();
        if (ahead_.Stopped() && !forgot) throw;
        ahead_.Stop();
        prepared.reset();
      }
    }
    return skipped_ ? FileOutcome::kSkipped : FileOutcome::kConverted;
  }

 private:
  std::u16string Target(size_t i) const { return TargetPath(paths_[i], options_.addSuffix); }

  // Decides, in list order, whether file i may be prepared ahead and what it will hold. A file
  // rewritten in place by an earlier file not yet converted must be read as that file leaves
  // it, so it waits for its turn. Only a plan: whatever the work ahead reads is checked again in
  // the file's turn, which also finds a source replaced by an earlier file's target beside it.
  std::optional<uint64_t> Admit(size_t i) {
    if (paths_[i].empty()) return std::nullopt;
    // Beside its source, a file is looked at first by the worker that opens it, which charges its
    // size: none waits, and the journal names nothing to recover.
    if (options_.addSuffix && !analysed_ && !platform::AnyInterruptedRewrite()) {
      sizeUnknown_[i] = true;
      return 0;
    }
    platform::FileStamp stamp;
    const bool found = platform::LookedUpStamp(paths_[i], stamp);
    if (!options_.addSuffix && found) targetKeys_[i] = stamp.Key();
    const bool waits = found && pendingTargets_.contains(stamp.Key());
    if (targetKeys_[i]) pendingTargets_.insert(*targetKeys_[i]);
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
    if (analysed_) return Analyse(i, true);
    Prepared p;
    const std::u16string target = Target(i);
    std::unique_ptr<TEncoding> encoding = TEncoding::GetEncoding(options_.codePage.codePage);
    p.encodingName = encoding->EncodingName();
    p.codePage = encoding->CodePage();
    int error = 0;
    p.targetExpectedNew = options_.addSuffix && targetPlan_.ExpectNew();
    bool charged = !sizeUnknown_[i];
    StagePlan plan;
    plan.targetNew = p.targetExpectedNew;
    plan.sourceStraight = true;
    plan.sourceSize = [&](uint64_t size) {
      if (!std::exchange(charged, true)) ahead_.Charge(i, size);
    };
    p.staged = StageConvertedFile(paths_[i], target, *encoding, p.source, error, plan);
    if (p.staged) {
      if (options_.addSuffix && !p.targetExpectedNew) targetPlan_.Saw(p.staged.ReplacesFile());
      PrepareRecord(i, p);
      return p;
    }
    if (IsResourceError(error)) Starved();
    TStringList list;
    list.DigestOnLoad(!options_.addSuffix);
    list.LoadFromFile(paths_[i], *encoding);
    p.source = list.SourceStamp();
    if (!charged) ahead_.Charge(i, p.source.size);
    p.staged = list.StageSave(target, TEncoding::Unicode(), error);
    if (!p.staged) {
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
    if (!platform::CurrentStamp(paths_[i], now)) return false;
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
      Record(i, p.source, p.codePage, &p);
      if (p.staged.Commit()) return true;
      if (!options_.addSuffix) platform::ThrowFileChanged(paths_[i]);
      if (p.targetExpectedNew) targetPlan_.Saw(true);  // most likely a file under the name
      return false;
    }
    Save(i, *p.list);
    return true;
  }

  // Saves file i's lines only where what was read still lies: in place, over the file as it was
  // read; beside it, never over the file itself.
  void Save(size_t i, const TStringList& list) {
    const platform::SourceRead read = list.Source(!options_.addSuffix);
    Record(i, read.stamp, list.Encoding()->CodePage());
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
    RefuseTargetThatIsTheSource(paths_[i], true);
  }

  // File i the way a run of that file alone converts it.
  void DoInTurn(size_t i) {
    if (analysed_) {
      Prepared p = Analyse(i, false);
      if (p.skipped) return;
      Log(i, p.encodingName);
      RefuseSelfTarget(i, p.staged, p.source);
      Save(i, *p.list);
      return;
    }
    const std::u16string target = Target(i);
    std::unique_ptr<TEncoding> encoding = TEncoding::GetEncoding(options_.codePage.codePage);
    int error = 0;
    platform::FileStamp seen;
    platform::StagedFile staged = StageConvertedFile(paths_[i], target, *encoding, seen, error);
    if (staged) {
      if (WrittenBefore(i, seen)) return;
      Log(i, encoding->EncodingName());
      RefuseSelfTarget(i, staged, seen);
      // In place the staged target is the file read: it changed if it is another by now.
      if (!options_.addSuffix && staged.TargetStamp() != seen)
        platform::ThrowFileChanged(paths_[i]);
      Record(i, seen, encoding->CodePage());
      if (staged.Commit()) return;
      if (!options_.addSuffix) platform::ThrowFileChanged(paths_[i]);
    }
    platform::FileBytes file = platform::ReadWholeFile(paths_[i]);
    if (WrittenBefore(i, file.stamp)) return;
    TStringList list;
    list.DigestOnLoad(!options_.addSuffix);
    list.LoadFromBytes(paths_[i], std::move(file), *encoding);
    Log(i, encoding->EncodingName());
    RefuseSelfTarget(i, {}, list.SourceStamp());
    Save(i, list);
  }

  // File i read whole, looked at, and converted from the very bytes looked at: passed over when
  // already converted, its code page chosen among the candidates, refused when not lossless.
  // Ahead, the converted content goes to an unnamed file when it can.
  Prepared Analyse(size_t i, bool ahead) {
    Prepared p;
    std::unique_ptr<TEncoding> encoding;
    const CodePageChoice& choice = options_.codePage;
    // A single code page is made before the file is opened, as in any run.
    if (!choice.Automatic()) encoding = TEncoding::GetEncoding(options_.codePage.codePage);
    platform::FileBytes file = platform::ReadWholeFile(paths_[i]);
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
      if (!chosen.Lossless()) throw RefusalError(paths_[i], chosen);
      encoding = TEncoding::GetEncoding(static_cast<int32_t>(chosen.codePage));
    } else if (options_.strict) {
      const FileCheck check = CheckBytes(bytes, *encoding);
      if (!check.Lossless()) throw RefusalError(paths_[i], check);
    }
    TStringList list;
    list.DigestOnLoad(!options_.addSuffix);
    list.LoadFromBytes(paths_[i], std::move(file), *encoding);
    p.encodingName = encoding->EncodingName();
    p.codePage = encoding->CodePage();
    if (ahead) {
      int error = 0;
      p.staged = list.StageSave(Target(i), TEncoding::Unicode(), error);
      if (p.staged) {
        PrepareRecord(i, p);
        return p;
      }
      if (IsResourceError(error)) Starved();
    }
    p.list.emplace(std::move(list));
    return p;
  }

  // Tells the run's recorder, if it has one, of file i just before its target changes: with
  // the entry made ahead while the target is still the one it was made for.
  void Record(size_t i, const platform::FileStamp& read, uint32_t codePage,
              const Prepared* p = nullptr) {
    if (!options_.recorder) return;
    if (p && p->record && p->record.before == p->staged.TargetStamp())
      options_.recorder->Write(p->record);
    else
      options_.recorder->BeforeWrite(paths_[i], Target(i), !options_.addSuffix, read, codePage);
  }

  // On a worker: the record's entry of a file staged ahead.
  void PrepareRecord(size_t i, Prepared& p) {
    if (options_.recorder)
      p.record = options_.recorder->Prepare(paths_[i], Target(i), !options_.addSuffix, p.source,
                                            p.codePage);
  }

  void LogSkipped(size_t i) {
    skipped_ = true;
    log_(paths_[i] + u": skipped, already converted");
  }

  // Whether the source of file i, as `source` found it, is a file an earlier file of this run
  // wrote (a link, a hard link or the same path again): it is passed over with a log line, not
  // converted a second time. What a file was written as is looked up only when a source looks
  // new enough to be one: a file this run wrote changed after the first one did, give or take
  // the coarsest clock of a file system (FAT's two seconds). A source missed here is read as
  // the converted file it is, which a load refuses.
  bool WrittenBefore(size_t i, const platform::FileStamp& source) {
    if (unresolved_.empty() && written_.empty()) return false;
    if (!unresolved_.empty() && !since_) {
      platform::FileStamp first;
      if (platform::CurrentStamp(Target(unresolved_.front()), first))
        since_ = first.changedNs - kClockSlackNs;
    }
    if (since_ && source.changedNs < *since_) return false;
    for (size_t k : unresolved_) {
      platform::FileStamp st;
      if (platform::CurrentStamp(Target(k), st)) written_.emplace(st.Key(), k);
    }
    unresolved_.clear();
    const auto it = written_.find(source.Key());
    if (it == written_.end()) return false;
    skipped_ = true;
    log_(paths_[i] + u": skipped, same file as \"" + Target(it->second) +
         u"\", written by this run");
    return true;
  }

  // Puts back files left half rewritten by an interrupted run, before anything reads them.
  bool RestoreInterrupted(size_t i) {
    bool restored = Restore(paths_[i]);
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
    const std::u16string target = platform::LookUpRecord(paths_[i]).backupOf;
    if (target.empty()) return false;
    skipped_ = true;
    log_(paths_[i] + u": skipped, backup of \"" + target + u"\"");
    return true;
  }

  // A file is logged once, however often it is tried.
  void Log(size_t i, const std::u16string& encodingName) {
    if (logged_) return;
    logged_ = true;
    log_(paths_[i] + u"-" + encodingName);
  }

  const RunOptions& options_;
  const std::span<const std::u16string> paths_;
  const bool analysed_;  // files go the analysed way
  const LogSink& log_;
  bool logged_ = false;
  bool skipped_ = false;
  std::atomic<bool> starved_ = false;
  // In place, each file's own key (device, inode) while it waits for its turn.
  std::vector<std::optional<FileKey>> targetKeys_;
  std::vector<char> sizeUnknown_;  // admitted unlooked at: the worker charges its size
  TargetPlan targetPlan_;
  // Files written in turn, by identity, with the file that wrote them; the last ones written
  // wait in `unresolved_` until a source needs them looked up.
  static constexpr int64_t kClockSlackNs = int64_t{10} * 1000000000;
  std::map<FileKey, size_t> written_;
  std::vector<size_t> unresolved_;
  std::optional<int64_t> since_;
  std::multiset<FileKey> pendingTargets_;  // targets of files admitted and not yet done
  WorkAhead<Prepared> ahead_;              // last: stopped before the state above goes
};

}  // namespace

RunOutcome RunConversion(const RunOptions& options, std::span<const std::u16string> fileList,
                         const LogSink& log, const FailureSink& onFailure, RunCounts& counts,
                         const platform::StopFlag* stop) {
  // Every file would fail alike on a code page that does not exist: one failure of the run.
  if (options.keepGoing && !options.codePage.Automatic() &&
      std::ranges::any_of(fileList, [](const std::u16string& path) { return !path.empty(); }))
    TEncoding::GetEncoding(options.codePage.codePage);
  platform::FolderSyncScope folderSyncs;
  platform::LoadJournal(true);
  struct EndNames {
    ~EndNames() { platform::EndTransientNames(); }
  } endNames;
  Run run(options, fileList, log);
  for (size_t i = 0; i < fileList.size(); ++i) {
    if (fileList[i].empty()) continue;
    if (stop && stop->Requested()) return RunOutcome::kStopped;
    try {
      ++(run.Convert(i) == FileOutcome::kSkipped ? counts.skipped : counts.converted);
    } catch (const platform::Exception& failure) {
      if (!options.keepGoing && !onFailure) throw;
      ++counts.failed;
      onFailure(fileList[i], failure);
      if (!options.keepGoing) return RunOutcome::kFailed;
    }
  }
  if (options.recorder) options.recorder->Finish();
  folderSyncs.Finish();
  return RunOutcome::kCompleted;
}

RunOutcome RunConversion(std::u16string_view codePageText, std::span<const std::u16string> fileList,
                         bool addSuffix, const LogSink& log, const platform::StopFlag* stop,
                         RunRecorder* recorder) {
  RunOptions options;
  options.codePage.codePage = CodePageFromText(codePageText);
  options.addSuffix = addSuffix;
  options.recorder = recorder;
  RunCounts counts;
  return RunConversion(options, fileList, log, {}, counts, stop);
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
  return RunConversion(codePageText, SplitLines(fileListText), addSuffix, log, stop, recorder);
}

}  // namespace cp2::conversion
