// What a convert or check run is given: its options and the sinks it reports to.
#pragma once

#include <functional>
#include <string>

#include "conversion/code_page_text.h"
#include "platform/errors.h"

namespace cp2::conversion {

class RunRecorder;

// Receives each log line ("<listed path>-<code page display name>") as soon as it is added.
// What it throws ends the run as a failure would.
using LogSink = std::function<void(const std::u16string& line)>;

// Receives the failure of a file (the path as listed) when a run goes on after it.
using FailureSink =
    std::function<void(const std::u16string& path, const platform::Exception& failure)>;

struct RunOptions {
  CodePageChoice codePage;
  bool addSuffix = false;
  // Convert a file only when nothing of it is lost: every byte decodes and the text encodes
  // back to the same bytes; otherwise the file fails with EEncodingError.
  bool strict = false;
  // Pass over a file that is already converted (FF FE and an even length), with a log line
  // "PATH: skipped, already converted", whatever the code page.
  bool skipConverted = false;
  // A failing file goes to the failure sink and the run goes on with the next one.
  bool keepGoing = false;
  // Told of each file before its target changes, so that the run can be undone (run_record.h).
  RunRecorder* recorder = nullptr;
};

}  // namespace cp2::conversion
