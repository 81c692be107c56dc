// Converting a file slice by slice straight into the temporary file that replaces its target.
#pragma once

#include <cstddef>
#include <string>

#include "conversion/encoding.h"
#include "platform/file_io.h"

namespace cp2::conversion {

// Bytes read and decoded at a time; a longer line is read whole, up to 64 slices.
inline constexpr size_t kSliceBytes = size_t{1} << 18;

// Writes what loading `source` with `encoding` and saving the lines as UTF-16LE to `target`
// would write, to a synced temporary file that replaces `target` when committed, without ever
// holding the whole file. Returns an empty object, leaving nothing behind, when the file has
// to be loaded whole instead: its encoding keeps state from one line to the next, a line is
// longer than 64 slices, the target must be rewritten in place or cannot be staged, or the
// load has something to report (a NUL character, bytes the encoding refuses, a size that
// changed while the file was read).
// Throws what LoadFromFile throws when `source` cannot be opened.
platform::StagedFile StageConvertedFile(const std::u16string& source, const std::u16string& target,
                                        const TEncoding& encoding, size_t sliceBytes = kSliceBytes);

}  // namespace cp2::conversion
