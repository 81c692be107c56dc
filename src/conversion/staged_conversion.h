// Converting a file slice by slice straight into the temporary file that replaces its target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "conversion/encoding.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"

namespace cp2::conversion {

class FileTally;  // run_record.h

// Bytes read and decoded at a time; a longer line is read whole, up to 64 slices.
inline constexpr size_t kSliceBytes = size_t{1} << 18;

// Whether files read with `encoding` are converted slice by slice (decided before any file is
// opened): the encoding must decode a file piece by piece as it decodes the whole.
bool ConvertsInSlices(const TEncoding& encoding);

// Writes what loading `source` with `encoding` and saving the lines as UTF-16LE to `target`
// would write, to a temporary file that replaces `target` when committed, without ever holding
// the whole file; `seen` gets the source's stamp as it was read. Returns an empty object,
// leaving nothing behind, when the file goes the whole-file way instead: the encoding does not
// convert in slices, the target cannot be staged (`error` set when a step failed, 0 when it does
// not apply, such as a target rewritten in place), or the data needs it (a line longer than 64
// slices, or what a load reports: a NUL character, bytes the encoding refuses, a size that
// changed while the file was read).
// Throws what LoadFromFile throws when `source` cannot be opened.
struct StagePlan {
  size_t sliceBytes = kSliceBytes;
  bool targetNew = false;       // staged as StagedFile::Stage's `expectNew` says
  bool sourceStraight = false;  // opened as ReadableFile::Open's `straight` says
  // The source is the target itself (in place): it is opened first, and where it was opened
  // straight from its held folder, what that found is the target as found.
  bool sourceIsTarget = false;
  // Told the source's size once it is open, before anything is written.
  std::function<void(uint64_t)> sourceSize;
  // Told the bytes read and written, for the run's record.
  FileTally* tally = nullptr;
};
// Hands `emit` what StageConvertedFile would write from the open `file`, slice by slice; false
// when the file goes the whole-file way instead (what was emitted then means nothing).
bool ProduceInSlices(platform::ReadableFile& file, const TEncoding& encoding,
                     const std::function<void(std::string_view)>& emit);

platform::StagedFile StageConvertedFile(const std::u16string& source, const std::u16string& target,
                                        const TEncoding& encoding, platform::FileStamp& seen,
                                        int& error, const StagePlan& plan = {});

}  // namespace cp2::conversion
