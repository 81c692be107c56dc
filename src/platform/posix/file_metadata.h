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
// The same in two steps, for a caller that looks at the new file later anyway: its attributes,
// then its owner and group given its status `now` (before its mode is given: a change of owner
// takes away the set-user-ID and set-group-ID bits).
bool TakeOverAttributes(int fd, const ResolvedPath& t, Attributes& attributes);
bool TakeOverOwner(int fd, const FileStatus& now, const FileStatus& target);

// Once the content is written: writing took away the file's capabilities and, for a user
// without CAP_FSETID, its set-user-ID and set-group-ID bits.
bool FinishMetadata(int fd, mode_t mode, const Attributes& attributes);

// The mode a new file for `t` gets: the target's, or what the umask leaves of 0666.
mode_t ModeFor(const ResolvedPath& t);

// The target's mode where a new file made with it in its folder gets exactly that mode, with no
// change needed later: no special bits, none the umask takes away, no default access list of
// the folder (it gives its new files no attributes); 0 otherwise.
mode_t ExactModeFor(const ResolvedPath& t);

}  // namespace cp2::platform::posix
