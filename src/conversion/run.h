// The convert command as one core function.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "conversion/path_list.h"
#include "conversion/run_options.h"
#include "conversion/target_path.h"
#include "platform/process.h"

namespace cp2::conversion {

// kFailed: the first failure ended the run, after it went to the failure sink.
enum class RunOutcome { kCompleted, kStopped, kFailed };

// Converts every non-empty path in order: make the encoding, load, log, save. A file that an
// earlier run left half rewritten is first recovered as its journal record allows, with the log
// line "Restored \"PATH\" from \"BACKUP\""; a recorded backup is not converted but logged as
// "PATH: skipped, backup of \"TARGET\"" (counted as skipped). The first
// failure propagates (platform exceptions) after everything held is released; files before
// it stay converted and their log lines stay. A stop requested through `stop` ends the run
// before the next file with kStopped; the file under way is either old or new.
// Work done ahead for later files has no effect a file-by-file run would not have.
// With `recorder`, the run is recorded as RunOptions::recorder says.
RunOutcome RunConversion(std::u16string_view codePageText, std::span<const std::u16string> fileList,
                         bool addSuffix, const LogSink& log,
                         const platform::StopFlag* stop = nullptr, RunRecorder* recorder = nullptr);

struct RunCounts {
  size_t converted = 0, failed = 0, skipped = 0;
  size_t unreadFolders = 0;  // folders of the scan that gave the list, left out unread
};

// The convert command with the options above, over a list read as the run comes to it: the run
// holds the files between the one in turn and those prepared ahead, never the whole list. What
// the list throws where it cannot be read goes to the caller when the run gets there, after
// the files before it are done.
RunOutcome RunConversion(const RunOptions& options, PathList& fileList, const LogSink& log,
                         const FailureSink& onFailure, RunCounts& counts,
                         const platform::StopFlag* stop = nullptr);

// The same over a list held by the caller. A code page chosen per file, --strict and
// skipping converted files read each file whole and convert the very bytes they looked at.
// A file's failure goes to `onFailure` when one is given and counts in `counts`; without
// keepGoing it then ends the run (kFailed), without a sink it propagates. With keepGoing the
// run goes on after it; the guarantees
// of the run (files before it converted, work ahead leaving no trace) stay. A single code page
// that does not exist is then not a failure of each file: "Invalid code page" is thrown before
// anything is done.
RunOutcome RunConversion(const RunOptions& options, std::span<const std::u16string> fileList,
                         const LogSink& log, const FailureSink& onFailure, RunCounts& counts,
                         const platform::StopFlag* stop = nullptr);

// "Converted 3 files, 1 failed, 2 skipped", then ", 1 folder not read" when one was.
std::u16string RunSummary(const RunCounts& counts);

// The same over the text of a file list, split into lines by the line rule (CR LF, CR, LF).
RunOutcome RunConversion(std::u16string_view codePageText, std::u16string_view fileListText,
                         bool addSuffix, const LogSink& log,
                         const platform::StopFlag* stop = nullptr, RunRecorder* recorder = nullptr);

}  // namespace cp2::conversion
