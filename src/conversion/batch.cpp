// The convert command, the code page text rule and the texts of the message boxes.
#include "conversion/batch.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include "conversion/encoding.h"
#include "conversion/staged_conversion.h"
#include "conversion/string_list.h"
#include "platform/file_io.h"
#include "platform/path_text.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

namespace cp2::conversion {
namespace {

bool IsDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

int HexValue(char16_t c) {
  if (IsDigit(c)) return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

int32_t CodePageFromText(std::u16string_view text) {
  constexpr int32_t kDefault = 936;
  size_t i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';

  bool hex = false;
  if (i < text.size() && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == u'0' &&
             (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    hex = true;
    i += 2;
  }
  if (i == text.size()) return kDefault;

  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    int digit = hex ? HexValue(text[i]) : (IsDigit(text[i]) ? text[i] - u'0' : -1);
    if (digit < 0) return kDefault;
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    if (value > (hex ? 0xFFFFFFFFull : 2147483648ull)) return kDefault;
  }
  if (hex) {
    // The 32 bits are a two's-complement number; a sign negates it.
    uint32_t bits = static_cast<uint32_t>(value);
    if (negative) bits = 0u - bits;
    return static_cast<int32_t>(bits);
  }
  if (!negative && value > 2147483647ull) return kDefault;
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(value))
                  : static_cast<int32_t>(value);
}

std::u16string TargetPath(const std::u16string& listedPath, bool addSuffix) {
  return addSuffix ? listedPath + u".Unicode" : listedPath;
}

namespace {

// One listed file as prepared ahead of its turn: where possible its converted content is
// already written to a synced temporary file that only waits to be renamed; otherwise it is
// loaded and saved in its turn.
struct Prepared {
  std::u16string encodingName;
  TStringList list;
  platform::StagedFile staged;
  std::exception_ptr failure;  // the load's failure, raised when the file's turn comes
};

// Prepares files on worker threads while the run makes them visible strictly in list order.
// Writing and syncing many small files at once lets the file system commit them together,
// which is where nearly all of a run's time goes otherwise.
class Pipeline {
 public:
  Pipeline(int32_t codePage, std::span<const std::u16string> paths, bool addSuffix)
      : codePage_(codePage), paths_(paths), addSuffix_(addSuffix), slots_(paths.size()) {}

  ~Pipeline() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    workers_.clear();  // joins; staged files of unfinished turns are removed with the slots
  }

  // Waits for file `index` to be prepared, handing out files ahead of it meanwhile.
  Prepared Take(size_t index) {
    std::unique_lock lock(mutex_);
    Dispatch(index, lock);
    // When no worker thread could be started, the files are prepared here, in turn.
    while (workers_.empty() && !slots_[index].ready) PrepareNext(lock);
    done_.wait(lock, [&] { return slots_[index].ready; });
    inFlightBytes_ -= slots_[index].bytes;
    return std::move(*slots_[index].prepared);
  }

  // File `index` is now visible: files waiting for its target may go ahead.
  void Committed(size_t index) {
    std::lock_guard lock(mutex_);
    pendingTargets_.erase(pendingTargets_.find(slots_[index].targetKey));
  }

 private:
  struct Slot {
    bool ready = false;
    uint64_t bytes = 0;
    std::string targetKey;
    std::optional<Prepared> prepared;
  };

  static constexpr size_t kWorkers = 8;
  static constexpr size_t kMaxAhead = 32;
  static constexpr uint64_t kMaxInFlightBytes = uint64_t{64} << 20;

  // Queues files from the next undispatched one on, as far as the limits allow. A file whose
  // path leads to the target of an earlier file that is not yet renamed into place waits,
  // since it must be read as that earlier file leaves it.
  void Dispatch(size_t index, std::unique_lock<std::mutex>&) {
    while (next_ < paths_.size() &&
           (next_ <= index || (next_ - index < kMaxAhead && inFlightBytes_ < kMaxInFlightBytes))) {
      if (paths_[next_].empty()) {
        ++next_;
        continue;
      }
      std::string sourceKey = platform::FileIdentity(paths_[next_]);
      if (pendingTargets_.contains(sourceKey)) {
        if (next_ > index) break;
      }
      Slot& slot = slots_[next_];
      slot.targetKey = platform::FileIdentity(TargetPath(paths_[next_], addSuffix_));
      pendingTargets_.insert(slot.targetKey);
      struct stat st;
      std::string native = platform::NativeFromPath(paths_[next_]);
      slot.bytes = stat(native.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
      inFlightBytes_ += slot.bytes;
      queue_.push_back(next_++);
      if (workers_.size() < kWorkers && workers_.size() < queue_.size() + busy_) {
        try {
          workers_.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
          // The system gives no more threads: the ones there are, or Take(), do the work.
        }
      }
      wake_.notify_one();
    }
  }

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      ++busy_;
      PrepareNext(lock);
      --busy_;
    }
  }

  // Prepares the first queued file with the lock let go meanwhile, and marks it ready.
  void PrepareNext(std::unique_lock<std::mutex>& lock) {
    const size_t index = queue_.front();
    queue_.pop_front();
    lock.unlock();
    Prepared prepared = Prepare(paths_[index]);
    lock.lock();
    slots_[index].prepared.emplace(std::move(prepared));
    slots_[index].ready = true;
    done_.notify_all();
  }

  Prepared Prepare(const std::u16string& path) {
    Prepared p;
    // The failure travels to the run's thread, which raises it in its turn.
    const std::u16string target = TargetPath(path, addSuffix_);
    try {
      std::unique_ptr<TEncoding> encoding = TEncoding::GetEncoding(codePage_);
      p.encodingName = encoding->EncodingName();
      p.staged = StageConvertedFile(path, target, *encoding);
      if (p.staged) return p;
      p.list.LoadFromFile(path, *encoding);
    } catch (...) {
      p.failure = std::current_exception();
      return p;
    }
    // Staging ahead is only a head start: whatever stops it, the save in the file's turn does
    // the work and reports what goes wrong.
    try {
      p.staged = p.list.StageSave(target, TEncoding::Unicode());
    } catch (...) {
      p.staged = {};
    }
    return p;
  }

  const int32_t codePage_;
  const std::span<const std::u16string> paths_;
  const bool addSuffix_;

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<Slot> slots_;
  std::deque<size_t> queue_;
  std::multiset<std::string> pendingTargets_;
  size_t next_ = 0;
  size_t busy_ = 0;
  uint64_t inFlightBytes_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the state above goes
};

}  // namespace

void RunConversion(std::u16string_view codePageText, std::span<const std::u16string> fileList,
                   bool addSuffix, const LogSink& log) {
  const int32_t codePage = CodePageFromText(codePageText);
  platform::FolderSyncScope folderSyncs;
  Pipeline pipeline(codePage, fileList, addSuffix);
  for (size_t i = 0; i < fileList.size(); ++i) {
    const std::u16string& path = fileList[i];
    if (path.empty()) continue;
    Prepared file = pipeline.Take(i);
    if (file.failure) std::rethrow_exception(file.failure);
    log(path + u"-" + file.encodingName);
    if (file.staged) {
      file.staged.Commit();
    } else {
      file.list.SaveToFile(TargetPath(path, addSuffix), TEncoding::Unicode());
    }
    pipeline.Committed(i);
  }
  folderSyncs.Finish();
}

void RunConversion(std::u16string_view codePageText, std::u16string_view fileListText,
                   bool addSuffix, const LogSink& log) {
  RunConversion(codePageText, SplitLines(fileListText), addSuffix, log);
}

std::vector<std::u16string> SplitLines(std::u16string_view text) {
  TStringList list;
  list.SetText(std::u16string(text));
  std::vector<std::u16string> lines;
  lines.reserve(list.Count());
  for (size_t i = 0; i < list.Count(); ++i) lines.emplace_back(list[i]);
  return lines;
}

std::u16string ErrorBoxText(std::u16string_view message) {
  std::u16string text(message);
  if (!text.empty() && text.back() > u'.') text.push_back(u'.');
  return text;
}

std::u16string ApplicationTitle(std::u16string_view programFileName) {
  size_t slash = programFileName.find_last_of(u"/\\");
  std::u16string_view name =
      slash == std::u16string_view::npos ? programFileName : programFileName.substr(slash + 1);
  name = name.substr(0, name.find(u'.'));
  std::u16string title(name);
  for (size_t i = 1; i < title.size(); ++i) {
    if (!U16_IS_SURROGATE(title[i])) title[i] = static_cast<char16_t>(u_tolower(title[i]));
  }
  return title;
}

}  // namespace cp2::conversion
