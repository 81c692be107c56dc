// The convert command: each listed file in turn, with work done ahead that leaves no trace.
#include "conversion/batch.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <optional>
#include <set>
#include <vector>

#include "conversion/code_page_text.h"
#include "conversion/encoding.h"
#include "conversion/line_breaks.h"
#include "conversion/staged_conversion.h"
#include "conversion/string_list.h"
#include "conversion/work_ahead.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"
#include "platform/folder_sync.h"

namespace cp2::conversion {

std::u16string TargetPath(const std::u16string& listedPath, bool addSuffix) {
  return addSuffix ? listedPath + u".Unicode" : listedPath;
}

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
// temporary file open, each worker a source and a temporary file.
WorkAheadLimits LimitsForThisProcess() {
  WorkAheadLimits limits;
  const uint64_t limit = platform::OpenFileLimit();
  const uint64_t spare = limit > 64 ? limit - 64 : 0;  // the file in turn and the front end
  limits.items = static_cast<size_t>(std::min<uint64_t>(limits.items, spare / 4));
  limits.threads = static_cast<size_t>(std::min<uint64_t>(limits.threads, spare / 8));
  if (limits.items == 0 || limits.threads == 0) limits.items = limits.threads = 0;
  return limits;
}

// One listed file as prepared ahead of its turn: its converted content already in an unnamed
// synced temporary file, or its lines loaded and waiting to be saved.
struct Prepared {
  std::u16string encodingName;
  platform::FileStamp source;  // the source as it was read
  platform::StagedFile staged;
  std::optional<TStringList> list;
};

class Run {
 public:
  Run(int32_t codePage, std::span<const std::u16string> paths, bool addSuffix, const LogSink& log)
      : codePage_(codePage),
        paths_(paths),
        addSuffix_(addSuffix),
        log_(log),
        targetKeys_(paths.size()),
        ahead_(
            paths.size(), [this](size_t i) { return PrepareAhead(i); },
            [this](size_t i) { return Admit(i); }, LimitsForThisProcess()) {}

  void Convert(size_t i) {
    if (starved_) ahead_.Stop();  // a limit was met ahead: one file at a time from here on
    std::optional<Prepared> prepared = ahead_.Take(i);
    logged_ = false;
    if (RestoreInterrupted(i)) prepared.reset();  // read before the restore: out of date
    for (bool retried = false;; retried = true) {
      try {
        if (!(prepared && Finish(i, *prepared))) DoInTurn(i);
        break;
      } catch (const platform::Exception&) {
        // Work ahead holds descriptors, memory and disk space that this file may have lacked:
        // give them all back and try once more the way a file-by-file run would.
        if (retried || ahead_.Stopped()) throw;
        ahead_.Stop();
        prepared.reset();
      }
    }
    pendingTargets_.erase(pendingTargets_.find(targetKeys_[i]));
  }

 private:
  std::u16string Target(size_t i) const { return TargetPath(paths_[i], addSuffix_); }

  // Decides, in list order, whether file i may be prepared ahead and what it will hold. A file
  // whose source is the target of an earlier file not yet converted must be read as that file
  // leaves it, so it waits for its turn.
  std::optional<uint64_t> Admit(size_t i) {
    if (paths_[i].empty()) return std::nullopt;
    targetKeys_[i] = platform::FileIdentity(Target(i));
    const bool waits = pendingTargets_.contains(platform::FileIdentity(paths_[i]));
    pendingTargets_.insert(targetKeys_[i]);
    platform::FileStamp stamp;
    if (waits || !platform::CurrentStamp(paths_[i], stamp)) return std::nullopt;
    return stamp.size;
  }

  // Runs on a worker thread. Never writes anything a user can see: the content goes to an
  // unnamed file or stays in memory. What fails here is done again in the file's turn, which
  // reports it.
  Prepared PrepareAhead(size_t i) {
    Prepared p;
    const std::u16string target = Target(i);
    std::unique_ptr<TEncoding> encoding = TEncoding::GetEncoding(codePage_);
    p.encodingName = encoding->EncodingName();
    int error = 0;
    p.staged = StageConvertedFile(paths_[i], target, *encoding, p.source, error);
    if (p.staged) return p;
    if (IsResourceError(error)) Starved();
    TStringList list;
    list.LoadFromFile(paths_[i], *encoding);
    p.source = list.SourceStamp();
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
    if (!platform::CurrentStamp(paths_[i], now) || now != p.source) return false;
    Log(i, p.encodingName);
    if (p.staged) return p.staged.Commit();
    p.list->SaveToFile(Target(i), TEncoding::Unicode());
    return true;
  }

  // File i the way a run of that file alone converts it.
  void DoInTurn(size_t i) {
    const std::u16string target = Target(i);
    std::unique_ptr<TEncoding> encoding = TEncoding::GetEncoding(codePage_);
    int error = 0;
    platform::FileStamp stamp;
    platform::StagedFile staged = StageConvertedFile(paths_[i], target, *encoding, stamp, error);
    if (staged) {
      Log(i, encoding->EncodingName());
      if (staged.Commit()) return;
    }
    TStringList list;
    list.LoadFromFile(paths_[i], *encoding);
    Log(i, encoding->EncodingName());
    list.SaveToFile(target, TEncoding::Unicode());
  }

  // Puts back files left half rewritten by an interrupted run, before anything reads them.
  bool RestoreInterrupted(size_t i) {
    bool restored = Restore(paths_[i]);
    if (addSuffix_) restored = Restore(Target(i)) || restored;
    return restored;
  }

  bool Restore(const std::u16string& path) {
    const std::u16string backup = platform::RestoreInterruptedRewrite(path);
    if (backup.empty()) return false;
    log_(u"Restored \"" + path + u"\" from \"" + backup + u"\"");
    return true;
  }

  // A file is logged once, however often it is tried.
  void Log(size_t i, const std::u16string& encodingName) {
    if (logged_) return;
    logged_ = true;
    log_(paths_[i] + u"-" + encodingName);
  }

  const int32_t codePage_;
  const std::span<const std::u16string> paths_;
  const bool addSuffix_;
  const LogSink& log_;
  bool logged_ = false;
  std::atomic<bool> starved_ = false;
  std::vector<std::string> targetKeys_;
  std::multiset<std::string> pendingTargets_;  // targets of files admitted and not yet done
  WorkAhead<Prepared> ahead_;                  // last: stopped before the state above goes
};

}  // namespace

RunOutcome RunConversion(std::u16string_view codePageText, std::span<const std::u16string> fileList,
                         bool addSuffix, const LogSink& log, const platform::StopFlag* stop) {
  const int32_t codePage = CodePageFromText(codePageText);
  platform::FolderSyncScope folderSyncs;
  Run run(codePage, fileList, addSuffix, log);
  for (size_t i = 0; i < fileList.size(); ++i) {
    if (fileList[i].empty()) continue;
    if (stop && stop->Requested()) return RunOutcome::kStopped;
    run.Convert(i);
  }
  folderSyncs.Finish();
  return RunOutcome::kCompleted;
}

RunOutcome RunConversion(std::u16string_view codePageText, std::u16string_view fileListText,
                         bool addSuffix, const LogSink& log, const platform::StopFlag* stop) {
  return RunConversion(codePageText, SplitLines(fileListText), addSuffix, log, stop);
}

}  // namespace cp2::conversion
