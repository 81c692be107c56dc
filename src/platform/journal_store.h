// The journal's files on this system, for journal.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_handle.h"
#include "platform/rewrite_record.h"

namespace cp2::platform::journal {

// Opens this user's journal folder, making it where missing; 0 or the error. `where` gets its
// path. The folder must be the user's own and closed to others.
int OpenFolder(std::string& where);

// The journal folder's path as OpenFolder would open it (nothing is made); "" when none.
std::string Where();

// OpenFolder's error when the folder would have to be made inside one the user does not own.
inline constexpr int kNotOwnFolder = -2;

#ifndef _WIN32
// What OpenFolder would answer, making and opening nothing: 0 when the folder is there, the
// user's own and closed to others and may take a file, or when it could be made; else its error.
int CheckFolder(std::string& where);
#endif

#ifndef _WIN32
using OwnerOf = std::function<std::optional<uint32_t>(const std::string& path)>;

// Where the journal of the user `user` lies, from $XDG_STATE_HOME (`stateHome`), $HOME (`home`)
// and the user's home in the password database; "" when nowhere. A variable that names a folder
// of another user is not this user's (sudo keeps HOME, and `sudo -E` the rest): the state home
// then comes from HOME, HOME from the database. `ownerOf` gives a path's owner, none when missing.
std::string StateFolderFor(uint32_t user, const std::string& stateHome, const std::string& home,
                           const std::function<std::string()>& passwordHome,
                           const OwnerOf& ownerOf);

// Makes each missing folder of the absolute `path` with `makeFolder` (0 or an errno), but never
// one inside a folder that `user` does not own: kNotOwnFolder then, and nothing made.
int MakeFolders(const std::string& path, uint32_t user, const OwnerOf& ownerOf,
                const std::function<int(const std::string&)>& makeFolder);
#endif

// Writes `bytes` as a new record of the kind `prefix` ("rewrite-", "names-") under a fresh
// name, synced with its name when `durable`, and holds it (a lock others test) through `held`;
// 0 or the error.
int WriteRecord(std::string_view prefix, std::string_view bytes, bool durable, UniqueFd& held,
                std::string& name);
#ifndef _WIN32
// Lets go of the record `name` held through `held`, and removes it once the folders the run
// changed are synced (folder_sync.h, AfterFoldersSynced), if it is still that file then.
void RemoveRecordLater(UniqueFd held, const std::string& name);
#endif
// Appends to a record held through `held`; SyncRecord makes what was appended durable.
bool AppendRecord(const UniqueFd& held, std::string_view bytes);
bool SyncRecord(int held);
// Calls `take` for each record of the kind `prefix` whose writer has ended (nobody holds it),
// with its name and its first `limit` bytes (`whole`: all of them).
void ForEachEnded(
    std::string_view prefix,
    const std::function<void(const std::string& name, std::string_view bytes, bool whole)>& take,
    size_t limit = SIZE_MAX);
// Reads the whole record `name`; false when it is gone or cannot be read.
bool ReadRecord(const std::string& name, std::string& bytes);
void RemoveRecord(const std::string& name);
// The size of the record `name`; none when it is gone.
std::optional<uint64_t> RecordSize(const std::string& name);

// Where the folder of a rewrite record is now, told from its path and its file system.
enum class Whereabouts {
  kHere,        // its path leads to it; `device` gets the number its file system has now
  kBackupGone,  // here, and nothing has the backup's name: the rewrite was over
  kGone,        // its file system is here and the folder is not at its path: removed
  kElsewhere,   // its file system is mounted, not at the path; or where it is cannot be told
  kAsRecorded,  // the identities recorded are those of now (a volume serial number stays)
  kAway,        // its file system is not mounted
};
Whereabouts Locate(const RewriteRecord& record, uint64_t& device);

// Removes `name` in the folder `folder` (at `folderPath`) if it is still what a run of this
// user left there: a regular file, not a link, of one link, owned by the user, and the file
// `file` where that is known (not {}), last modified at `modifiedNs` where that is known (not 0).
void RemoveLeftName(FileId folder, const std::string& folderPath, const std::string& name,
                    FileId file, int64_t modifiedNs);

}  // namespace cp2::platform::journal
