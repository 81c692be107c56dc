// Giving a new file the target's mode, owner, group and extended attributes; for the file code of
// src/platform, not part of the platform's interface.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/path_resolve.h"

namespace cp2::platform::posix {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Where a rename cannot keep what the target is: the new file gets owner, group and attributes
// here; false when one of them cannot be given to it.
bool TakeOverIdentity(int fd, const ResolvedPath& t, Attributes& attributes);

// Once the content is written: writing took away the file's capabilities and, for a user
// without CAP_FSETID, its set-user-ID and set-group-ID bits.
bool FinishMetadata(int fd, mode_t mode, const Attributes& attributes);

// The mode a new file for `t` gets: the target's, or what the umask leaves of 0666.
mode_t ModeFor(const ResolvedPath& t);

}  // namespace cp2::platform::posix
