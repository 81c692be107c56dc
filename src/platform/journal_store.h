// The journal's files on this system, for journal.cpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/rewrite_record.h"
#include "platform/file_handle.h"

namespace cp2::platform::journal {

// Opens this user's journal folder, making it where missing; 0 or the error. `where` gets its
// path. The folder must be the user's own and closed to others.
int OpenFolder(std::string& where);

// Writes `bytes` as a new record of the kind `prefix` ("rewrite-", "names-") under a fresh
// name, synced with its name when `durable`, and holds it (a lock others test) through `held`;
// 0 or the error.
int WriteRecord(std::string_view prefix, std::string_view bytes, bool durable, UniqueFd& held,
                std::string& name);
// Appends to a record held through `held`; SyncRecord makes what was appended durable.
bool AppendRecord(const UniqueFd& held, std::string_view bytes);
bool SyncRecord(int held);
// Calls `take` for each record of the kind `prefix` whose writer has ended (nobody holds it),
// with its name and content.
void ForEachEnded(std::string_view prefix,
                  const std::function<void(const std::string& name, std::string_view bytes)>& take);
void RemoveRecord(const std::string& name);

// Whether the backup `name` in the folder `folder` (at `folderPath`) is surely gone: the folder
// is there and holds nothing under that name. A rewrite whose backup is gone is over.
bool BackupGone(FileId folder, const std::string& folderPath, const std::string& name);

// Removes `name` in the folder `folder` (at `folderPath`) if it is still what a run of this
// user left there: a regular file, not a link, of one link, owned by the user, and the file
// `file` where that is known (not {}), last modified at `modifiedNs` where that is known (not 0).
void RemoveLeftName(FileId folder, const std::string& folderPath, const std::string& name,
                    FileId file, int64_t modifiedNs);

}  // namespace cp2::platform::journal
