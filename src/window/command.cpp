// The worker thread of a command, the hand-over of its lines, and the two commands' bodies.
#include "window/command.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "conversion/messages.h"
#include "conversion/run_record.h"
#include "platform/errors.h"
#include "platform/path_text.h"
#include "scan/collect.h"

namespace cp2::window {
namespace {

using Clock = std::chrono::steady_clock;

// One batch should cost the window about this much; a turn of feeding at most kTurn.
constexpr double kBatchSeconds = 0.010;
// Feed hands back to the event loop once a turn has lasted this long.
constexpr auto kTurn = std::chrono::milliseconds(20);
// The batch size before any batch has been timed, while secondsPerLine_ is still zero.
constexpr std::size_t kFirstBatch = 1000;
// Caps the timed size: at 0.1 microseconds a line the formula gives 100000, which is held to
// 50000.
constexpr std::size_t kLargestBatch = 50000;
// The floor grows with what was fed: after 160000 lines no batch asks for fewer than 10000.
constexpr std::size_t kGrowth = 16;

}  // namespace

CommandRun::CommandRun(CommandWork work, std::u16string lineBreak, std::function<void()> ended)
    : lineBreak_(std::move(lineBreak)) {
  // The worker starts in the body, after every member it uses exists, and the destructor joins it
  // before they are destroyed.
  worker_ = std::thread([this, work = std::move(work), ended = std::move(ended)] {
    std::exception_ptr failure;
    try {
      work(
          [this](const std::u16string& line) {
            // Each line and its break are appended under the lock, so Take only ever sees whole
            // lines.
            std::lock_guard lock(mutex_);
            pending_ += line;
            pending_ += lineBreak_;
            ++waiting_;
          },
          stop_);
    } catch (...) {
      // The failure is kept for Wait instead of ending the thread.
      failure = std::current_exception();
    }
    {
      // failure_ and ended_ change together under the lock, so whoever sees the end also sees the
      // failure.
      std::lock_guard lock(mutex_);
      failure_ = failure;
      ended_ = true;
    }
    endedSignal_.notify_all();
    // Called after the lock is released, so `ended` may call Ended or Finished without deadlock.
    if (ended) ended();
  });
}

CommandRun::~CommandRun() {
  // The stop comes first so that work watching the flag returns; otherwise the join waits for the
  // whole work.
  stop_.Request();
  if (worker_.joinable()) worker_.join();
}

std::size_t CommandRun::Take(std::u16string& out, std::size_t maxLines) {
  out.clear();
  std::lock_guard lock(mutex_);
  if (waiting_ == 0 || maxLines == 0) return 0;
  // Only when nothing was partly taken, since otherwise pending_ begins with text already handed
  // out.
  if (waiting_ <= maxLines && taken_ == 0) {
    // All of it: the buffers change places, so neither is copied nor grown anew.
    out.swap(pending_);
    // The three buffers rotate: the caller's old buffer becomes spare_, and the old spare_ becomes
    // pending_.
    pending_.swap(spare_);
    spare_.clear();
    const std::size_t lines = waiting_;
    waiting_ = 0;
    return lines;
  }
  // The line break ends in its last unit, which no line holds.
  const char16_t end = lineBreak_.back();
  std::size_t at = taken_, lines = 0;
  while (lines < maxLines && lines < waiting_) {
    // Each find lands just past one line's break: three lines end after three '\n's.
    at = pending_.find(end, at) + 1;
    ++lines;
  }
  out.assign(pending_, taken_, at - taken_);
  waiting_ -= lines;
  taken_ = at;
  if (waiting_ == 0) {
    pending_.clear();
    taken_ = 0;
  } else if (taken_ > pending_.size() / 2) {
    pending_.erase(0, taken_);
    taken_ = 0;
  }
  return lines;
}

bool CommandRun::Ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool CommandRun::Finished() {
  std::lock_guard lock(mutex_);
  // Both are needed, so the window keeps feeding until the last line after the end.
  return ended_ && waiting_ == 0;
}

std::exception_ptr CommandRun::Wait() {
  // Joining first makes failure_ final before it is read.
  if (worker_.joinable()) worker_.join();
  std::lock_guard lock(mutex_);
  return failure_;
}

bool LineFeeder::Feed(const std::function<void(const std::u16string& lines)>& append) {
  const Clock::time_point turnStart = Clock::now();
  for (;;) {
    // A text box whose every insertion costs in proportion to all it holds (the Win32 edit box)
    // gets batches that grow with it, so that it takes few of them.
    const std::size_t want = std::max(
        secondsPerLine_ > 0 ? std::clamp(static_cast<std::size_t>(kBatchSeconds / secondsPerLine_),
                                         std::size_t{1}, kLargestBatch)
                            : kFirstBatch,
        linesFed_ / kGrowth);
    const std::size_t lines = run_.Take(batch_, want);
    if (lines == 0) return false;
    linesFed_ += lines;
    const Clock::time_point start = Clock::now();
    append(batch_);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double perLine = seconds / static_cast<double>(lines);
    // Slow batches weigh at once; fast ones earn a larger batch only gradually.
    secondsPerLine_ = secondsPerLine_ == 0 || perLine > secondsPerLine_
                          ? perLine
                          : (secondsPerLine_ + perLine) / 2;
    // Checked after each batch, so a turn can overrun kTurn by one batch's cost.
    if (Clock::now() - turnStart >= kTurn) return true;
  }
}

void LineFeeder::FeedAll(const std::function<void(const std::u16string& lines)>& append) {
  while (run_.Take(batch_, static_cast<std::size_t>(-1)) != 0) append(batch_);
}

std::u16string FailureMessage(const std::exception_ptr& failure) {
  try {
    // Exceptions of any other type leave this function.
    std::rethrow_exception(failure);
  } catch (const platform::Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return platform::PathFromNative(e.what());
  }
}

std::optional<std::u16string> Attempt(const std::function<void()>& command) {
  try {
    command();
    return std::nullopt;
  } catch (...) {
    // A failure whose type FailureMessage does not handle still escapes Attempt.
    return conversion::ErrorBoxText(FailureMessage(std::current_exception()));
  }
}

bool BreaksTheLine(std::u16string_view path) {
  return path.find_first_of(u"\r\n\u2029\uFDD0\uFDD1") != std::u16string_view::npos;
}

CommandWork ScanWork(std::u16string folderText, std::u16string filterText, bool containSubDir,
                     std::size_t& leftOut, ScanFunction scan) {
  // Reset when the body is made, not when it runs; the counter must outlive the work.
  leftOut = 0;
  if (!scan) {
    scan = [](const std::u16string& folder, const std::u16string& filter, bool sub,
              const std::function<void(const std::u16string&)>& sink,
              const platform::StopFlag& stop) {
      scan::ScanFolder(folder, filter, sub, sink, stop);
    };
  }
  return [folderText = std::move(folderText), filterText = std::move(filterText), containSubDir,
          &leftOut, scan = std::move(scan)](const LineSink& sink, const platform::StopFlag& stop) {
    try {
      scan(
          folderText, filterText, containSubDir,
          [&](const std::u16string& path) {
            // Throwing from the sink ends even a scan that ignores the flag; the catch below makes
            // that quiet.
            if (stop.Requested()) throw scan::ScanStopped{};
            if (BreaksTheLine(path)) {
              ++leftOut;
            } else {
              sink(path);
            }
          },
          stop);
    } catch (const scan::ScanStopped&) {
    }
  };
}

std::u16string LeftOutNote(std::size_t count) {
  // to_string gives ASCII digits, so widening them unit by unit is exact.
  const std::string digits = std::to_string(count);
  const std::u16string number(digits.begin(), digits.end());
  return number + (count == 1 ? u" file name holds" : u" file names hold") + u" a line break and " +
         (count == 1 ? u"was" : u"were") +
         u" left out of the list, which takes one path a line; the command line converts " +
         (count == 1 ? u"it" : u"them") + u": cp2utf16-cli -0 --files-from LIST, " +
         u"with LIST made by find -print0.";
}

namespace {

// The window's runs are recorded as the command line's are, so that cp2utf16-cli --undo undoes
// them; the list of runs shows the first file and what the form held.
conversion::RunHead WindowRunHead(std::u16string_view codePage, std::u16string_view fileList,
                                  bool suffix) {
  conversion::RunHead head;
  head.timeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  head.folder = platform::FullPath(u".");
  // Leading blank lines are skipped so the subject is the first file named.
  while (!fileList.empty() && (fileList.front() == u'\r' || fileList.front() == u'\n'))
    fileList.remove_prefix(1);
  // E.g. u"\r\nC:\\a.txt\r\nC:\\b.txt" gives u"C:\\a.txt"; a list of only breaks leaves the
  // subject unset.
  const std::u16string_view first = fileList.substr(0, fileList.find_first_of(u"\r\n"));
  if (!first.empty()) head.subject = platform::FullPath(first);
  head.command = u"the window: code page \"" + std::u16string(codePage) + u"\"" +
                 (suffix ? u", .Unicode files" : u"");
  return head;
}

}  // namespace

CommandWork ConvertWork(std::u16string codePageText, std::u16string fileListText, bool addSuffix,
                        ConversionFunction convert) {
  if (!convert) {
    convert = [](std::u16string_view codePage, std::u16string_view fileList, bool suffix,
                 const conversion::LogSink& log, const platform::StopFlag* stop) {
      // A fresh recorder for each run, living just for this one conversion.
      conversion::RunRecorder recorder(WindowRunHead(codePage, fileList, suffix));
      return conversion::RunConversion(codePage, fileList, suffix, log, stop, &recorder);
    };
  }
  return [codePageText = std::move(codePageText), fileListText = std::move(fileListText), addSuffix,
          convert = std::move(convert)](const LineSink& sink, const platform::StopFlag& stop) {
    // The stop flag belongs to the CommandRun, whose destructor waits for the worker, so the
    // pointer stays valid for the call.
    convert(codePageText, fileListText, addSuffix, sink, &stop);
  };
}

}  // namespace cp2::window
