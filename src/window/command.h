// How both windows run their two commands, free of any toolkit: the command's body on a worker
// thread, its lines handed to the window's thread in batches, a stop flag that closing the
// window sets, and the text of a failure. The window keeps painting and shows a busy cursor
// while a CommandRun exists; what it drives from its own event loop is Take and Finished.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "conversion/run.h"
#include "platform/process.h"

namespace cp2::window {

// What a command reports each line through; called on the worker thread.
using LineSink = std::function<void(const std::u16string& line)>;

// A command's body: it owns what it reads, reports through `sink` and ends soon after `stop`
// is requested, leaving every file it touched old or new.
using CommandWork = std::function<void(const LineSink& sink, const platform::StopFlag& stop)>;

class CommandRun {
 public:
  // Starts `work` on a worker thread. Each line it reports is kept, followed by `lineBreak`,
  // until the window takes it. `ended` is called on the worker thread once the work has ended,
  // to wake the window's event loop.
  CommandRun(CommandWork work, std::u16string lineBreak, std::function<void()> ended);
  // Requests the stop and waits for the worker.
  ~CommandRun();
  CommandRun(const CommandRun&) = delete;
  CommandRun& operator=(const CommandRun&) = delete;

  // The window is being closed: the work stops at its next line, path or file.
  void RequestStop() noexcept { stop_.Request(); }
  bool StopRequested() const noexcept { return stop_.Requested(); }

  // Replaces `out` with up to `maxLines` of the lines waiting, oldest first, each followed by
  // the line break; returns how many. The capacity of `out` is kept from call to call, so a
  // window that passes the same string back takes no fresh memory for each batch.
  std::size_t Take(std::u16string& out, std::size_t maxLines);

  // Whether the work has ended, and whether every line has been taken too.
  bool Ended();
  bool Finished();

  // Waits for the work to end and gives its failure, or null. A failure of work that was asked
  // to stop is given too: the caller, whose window is closing, decides where it goes.
  std::exception_ptr Wait();

 private:
  std::mutex mutex_;
  std::condition_variable endedSignal_;
  std::u16string pending_;   // whole lines, each followed by lineBreak_
  std::size_t taken_ = 0;    // how much of pending_ the window has taken
  std::u16string spare_;     // an emptied buffer kept for its memory
  std::size_t waiting_ = 0;  // lines in pending_ not yet taken
  bool ended_ = false;
  std::exception_ptr failure_;
  const std::u16string lineBreak_;
  platform::StopFlag stop_;
  std::thread worker_;
};

// Hands the lines of `run` that are waiting to `append`, in batches sized so that each takes
// the window about a hundredth of a second, for at most a few hundredths of a second in all, so
// that the window's event loop turns often however fast the work reports. Returns whether
// lines are still waiting: the window should come back as soon as it has handled its events.
class LineFeeder {
 public:
  explicit LineFeeder(CommandRun& run) : run_(run) {}
  bool Feed(const std::function<void(const std::u16string& lines)>& append);
  // Everything that is waiting, whatever it costs.
  void FeedAll(const std::function<void(const std::u16string& lines)>& append);

 private:
  CommandRun& run_;
  std::u16string batch_;
  double secondsPerLine_ = 0;  // measured on the window's last batches
  std::size_t linesFed_ = 0;
};

// The text of a failure that left a command, as the error box takes it (before its full stop
// is added: see conversion::ErrorBoxText).
std::u16string FailureMessage(const std::exception_ptr& failure);

// Runs a command of the window's thread; the error box's text (conversion::ErrorBoxText of its
// failure) when it failed, nothing when it did not.
std::optional<std::u16string> Attempt(const std::function<void()>& command);

// Whether either window's text box would take `path` for more than one line: it holds a line
// break (CR, LF) or a character that a text box turns into one (U+2029, and Qt's frame marks).
bool BreaksTheLine(std::u16string_view path);

// The scan command's body: every path found under the folder text, in list order, but those
// that BreaksTheLine; `leftOut` counts these (read it when the work has ended). A stop ends
// it quietly. An empty `scan` is scan::ScanFolder.
using ScanFunction = std::function<void(
    const std::u16string& folderText, const std::u16string& filterText, bool containSubDir,
    const std::function<void(const std::u16string&)>& sink, const platform::StopFlag& stop)>;
CommandWork ScanWork(std::u16string folderText, std::u16string filterText, bool containSubDir,
                     std::size_t& leftOut, ScanFunction scan = {});

// The sentence for the log box after a scan that left out `count` names (count > 0).
std::u16string LeftOutNote(std::size_t count);

// The convert command's body, with the file list's text as the window holds it.
using ConversionFunction = std::function<conversion::RunOutcome(
    std::u16string_view codePageText, std::u16string_view fileListText, bool addSuffix,
    const conversion::LogSink& log, const platform::StopFlag* stop)>;
// An empty `convert` is conversion::RunConversion.
CommandWork ConvertWork(std::u16string codePageText, std::u16string fileListText, bool addSuffix,
                        ConversionFunction convert = {});

}  // namespace cp2::window
