// Rewriting a target in place under a recorded backup, and recovering a rewrite that was cut
// short; for the file code of src/platform, not part of the platform's interface.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_replace.h"
#include "platform/journal.h"
#include "platform/path_resolve.h"

namespace cp2::platform::posix {

// The file system of the file `fd` (a folder's O_PATH descriptor will do) of status `st`.
VolumeId VolumeOf(int fd, const FileStatus& st);

// The file system of the target `t`, for a journal lookup (journal.h).
VolumeProbe ProbeOf(const ResolvedPath& t);

// Recovers the target `t` (what `path` leads to) of the interrupted rewrite `ir`.
Recovery Recover(const std::u16string& path, const ResolvedPath& t, const InterruptedRewrite& ir);

// Rewrites the target itself under a recorded backup of its former bytes beside it; with
// `source`, only while the target is the source as it was read (ReplaceFile).
void RewriteInPlace(const std::u16string& path, const ResolvedPath& t, uint64_t size,
                    const ContentProducer& produce, const SourceRead* source = nullptr);

}  // namespace cp2::platform::posix
