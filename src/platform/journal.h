// This user's journal: a durable record of each in-place rewrite under way, and of every name a
// run gives a file for a moment, so that a later run acts on exactly what an interrupted one
// left and on nothing that merely carries one of our names. It lies where only this user's
// runs look: the effective user's own $XDG_STATE_HOME/cp2utf16, else .local/state/cp2utf16 in
// the user's own HOME or home (POSIX, journal_store.h); %LOCALAPPDATA%\cp2utf16 (Windows); made,
// private to the user, when first needed.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/file_handle.h"
#include "platform/rewrite_record.h"

namespace cp2::platform {

// A rewrite record made durable before the rewrite's target changes. While it is held, other
// runs take the rewrite for one under way and leave it alone; Remove() ends it once the rewrite
// is over. Dropped without Remove() (a failure that left the backup), it stays for the next run.
class HeldRecord {
 public:
  HeldRecord() = default;
  HeldRecord(HeldRecord&&) noexcept = default;
  HeldRecord& operator=(HeldRecord&&) noexcept = default;
  ~HeldRecord() = default;

  // Writes the record and makes it durable; 0 or the error (an errno on POSIX) with `where`
  // set to the journal folder's path for the message.
  static int Write(const RewriteRecord& record, HeldRecord& out, std::string& where);
  // The reason Write gave, for the message of the file that cannot be rewritten.
  static std::u16string Problem(const std::string& where, int error);
  void Remove();
#ifndef _WIN32
  // Lets go of the record, and removes it once the folders the run changed are durable
  // (folder_sync.h, AfterFoldersSynced): for a rewrite whose backup is removed and not yet
  // synced away, so that the backup never outlives the record. Till then the record is over:
  // its backup is gone, so another run that finds it removes it.
  void RemoveOnceFoldersSynced();
#endif

 private:
  UniqueFd file_;
  std::string name_;
};

// A record that a run which has ended left behind: its rewrite was interrupted.
struct InterruptedRewrite {
  RewriteRecord record;  // its device numbers those its file system has now
  std::string file;      // the record's name in the journal
  bool whole = false;    // the sector hashes are read (ReadWholeRecord)
};

// Reads the records of runs that have ended into this process's view of the journal, and
// removes the names that such runs made for a moment and left (only a file that a record names,
// by folder and identity, that is still a regular file of this user with one link). Done when a
// run or a check starts; what a run reads of the journal afterwards comes from this view, so
// that a file with nothing recorded costs no look at all.
// Each record is matched to its file system as it is now (journal_store.h, Locate): one whose
// folder's path leads to it gets the device number its file system has now; one whose file
// system is mounted elsewhere is matched when a file of its inode is met (VolumeProbe); one whose
// file system is not mounted is kept and costs nothing; one whose file system is here but
// whose folder is not, or whose backup is gone, is over and goes (`removeLeftovers`). Only the
// head of each record is read: its sector hashes are read once a file is found to be its own.
void LoadJournal(bool removeLeftovers);

// The file system of the file being looked up; asked only when a record whose device number is
// not known yet names a file of the same inode.
using VolumeProbe = std::function<std::optional<VolumeId>()>;

// Reads the sector hashes of `ir` where they are not read yet; false when the record is gone
// (another run ended it) or no longer the one read.
bool ReadWholeRecord(InterruptedRewrite& ir);

// The journal folder's path, as path text ("" when there is none); nothing is made. Its files are
// this program's own: a scan never lists them.
std::u16string JournalFolderPath();

// Ends this process's record of transient names: a run that is over has none left.
void EndTransientNames();

// Whether the view holds any interrupted rewrite.
bool AnyInterruptedRewrite();
// Whether this process removed the backup of any (FindRemovedBackup).
bool AnyRemovedBackup();
// Whether the file `file` may be the target or the backup of an interrupted rewrite in the view:
// for a record whose device number is not known yet, by inode alone.
bool IsRecordedFile(FileId file);
// The interrupted rewrite of the file `target`, or of which `backup` is the backup; `volume`
// tells the file system of a record not matched to a device yet, which is then matched.
std::optional<InterruptedRewrite> FindInterruptedRewrite(FileId target,
                                                         const VolumeProbe& volume = {});
std::optional<InterruptedRewrite> FindRecordedBackup(FileId backup, const VolumeProbe& volume = {});
// Ends the record `file` once its rewrite has been dealt with; `backupRemoved` notes that the
// backup is gone with it, for FindRemovedBackup.
void EndInterruptedRewrite(const std::string& file, bool backupRemoved);
// The record of the backup named `name` in folder `folder` that this process removed.
std::optional<InterruptedRewrite> FindRemovedBackup(FileId folder, const std::string& name);

// Notes, before the name is made, that `name` in `folder` (at `folderPath`) may be left by this
// run for the file `file` ({} when the file is made under that name), whose content is complete
// with modification time `modifiedNs` (0: still to be written). Best effort: where the journal
// cannot be written, a name a killed run leaves stays (a whole copy, never the only one).
// Returns the line's number for MakeNamesDurable, 0 when it could not be noted. A `deferred` line
// is written with the next line that is not, or by the MakeNamesDurable that needs it: one write
// for the lines of many files noted ahead.
uint64_t NoteTransientName(FileId folder, const std::string& folderPath, const std::string& name,
                           FileId file, int64_t modifiedNs = 0, bool deferred = false);
// Makes the lines up to `line` durable, with one sync for all that wait, before a name they
// note is made: so that not even a power cut leaves a name nobody noted.
void MakeNamesDurable(uint64_t line);

}  // namespace cp2::platform
