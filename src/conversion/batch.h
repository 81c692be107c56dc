// The convert command as one core function.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace cp2::conversion {

// Receives each log line ("<listed path>-<code page display name>") as soon as it is added.
// What it throws ends the run as a failure would.
using LogSink = std::function<void(const std::u16string& line)>;

// The listed path itself, or with ".Unicode" appended when addSuffix is set.
std::u16string TargetPath(const std::u16string& listedPath, bool addSuffix);

enum class RunOutcome { kCompleted, kStopped };

// Converts every non-empty path in order: make the encoding, load, log, save. The first
// failure propagates (platform exceptions) after everything held is released; files before
// it stay converted and their log lines stay. A stop requested through `stop` ends the run
// before the next file with kStopped; the file under way is either old or new.
// Work done ahead for later files has no effect a file-by-file run would not have.
RunOutcome RunConversion(std::u16string_view codePageText, std::span<const std::u16string> fileList,
                         bool addSuffix, const LogSink& log,
                         const platform::StopFlag* stop = nullptr);

// The same over the text of a file list, split into lines by the line rule (CR LF, CR, LF).
RunOutcome RunConversion(std::u16string_view codePageText, std::u16string_view fileListText,
                         bool addSuffix, const LogSink& log,
                         const platform::StopFlag* stop = nullptr);

}  // namespace cp2::conversion
