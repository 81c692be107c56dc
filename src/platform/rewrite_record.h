// What an in-place rewrite records before its target changes, and how the target's bytes then
// tell what an interrupted rewrite left. The same on every platform.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cp2::platform {

// A file as the system knows it whatever its names: device (volume) and inode (file index), and
// its creation time where known, which tells a file from a later one that reuses the inode.
struct FileId {
  uint64_t device = 0, inode = 0;
  int64_t born = 0;  // 0: unknown
  friend bool operator==(const FileId& a, const FileId& b) {
    return a.device == b.device && a.inode == b.inode &&
           (a.born == 0 || b.born == 0 || a.born == b.born);
  }
};

// A file system as the system knows it whatever device number it is given this time: its type,
// its statfs id and its UUID where the system gives them, and the device number it had when it was
// looked at. A USB disk, a loop device or a device-mapper volume may come back under another
// device number; the UUID, and the statfs id of most file systems, stay.
struct VolumeId {
  uint64_t type = 0;
  uint64_t fsid = 0;               // 0: none
  bool fsidFollowsDevice = false;  // made from the device number (XFS): it changes with it
  bool hasUuid = false;
  std::array<uint8_t, 16> uuid{};
  uint64_t device = 0;
};

// Whether two looks met the same file system: by the UUIDs where both have one, by the statfs
// ids where neither follows the device number; where neither tells, by the device number. Inode
// numbers are only unique within what this tells apart: a statfs id also tells btrfs
// subvolumes apart, which share their UUID.
bool SameVolume(const VolumeId& a, const VolumeId& b);

// Content is compared in sectors of this many bytes: the unit a disk writes whole, and the
// unit in which the rewrite's writes start, so that a kill or a power cut tears the target
// only between sectors.
inline constexpr uint64_t kSectorBytes = 512;

// Hashes of content, one per sector from its start (the last one of the bytes left).
class SectorHashes {
 public:
  void Add(std::string_view bytes);
  // The hashes of everything added; the object is empty afterwards.
  std::vector<uint64_t> Finish();
  uint64_t Size() const noexcept { return size_; }

 private:
  std::vector<uint64_t> hashes_;
  std::string partial_;  // the bytes of a sector not yet complete
  uint64_t size_ = 0;
};

// A 64-bit hash of bytes (not cryptographic: it tells our own content from another).
uint64_t HashBytes(std::string_view bytes);

// The record of one in-place rewrite, written and made durable before the target changes.
struct RewriteRecord {
  FileId target;           // the file rewritten (any hard link of it is the same file)
  FileId folder;           // the folder of the name below and of the backup
  std::string folderPath;  // that folder's path when the record was made (native bytes)
  std::string name;        // the target's name in the folder
  std::string backupName;  // the backup's name in the same folder
  FileId backup;           // the backup file
  uint64_t formerSize = 0, newSize = 0;
  std::vector<uint64_t> formerHashes, newHashes;  // SectorHashes of both contents
  // The file system of all three files. The device numbers above are the ones it had when the
  // record was read; a record of an earlier format knows no more than them (volume.device).
  VolumeId volume;
};

// The record as bytes, and back; DecodeRecord is false for anything that is not a whole record
// (a record cut short by a crash included). Records of the earlier format, without a volume,
// are read too.
std::string EncodeRecord(const RewriteRecord& record);
bool DecodeRecord(std::string_view bytes, RewriteRecord& record);

// The first bytes of a record a run reads to match it: everything but the sector hashes, which
// are read only once a file is found to be its target. From `head`, the record's first
// kRecordHeadBytes bytes or fewer; true with `record` filled but its hashes empty. An earlier
// format's record is decoded whole only: false unless `head` holds all of it.
inline constexpr size_t kRecordHeadBytes = 16384;
bool DecodeRecordHead(std::string_view head, RewriteRecord& record);

// Reads up to `count` bytes at `offset` into `buffer`; returns the count read (less only at the
// end of the file) or -1.
using ReadAt = std::function<int64_t(char* buffer, uint64_t count, uint64_t offset)>;

enum class RewriteState {
  kFormer,   // the target holds its former bytes: the rewrite had not begun
  kNew,      // the target holds all of the new bytes
  kTorn,     // each sector new or former, as an interrupted rewrite leaves it
  kChanged,  // anything else: somebody changed the file since
};

// What the target of `record` (`size` bytes, read with `target`) holds, its former bytes read
// with `former` (the backup, already checked whole). A sector holds its former bytes, or zeros
// past the former end (space reserved), or its new bytes followed by former bytes or zeros where
// the new content ends inside it. The size must be the former one, the new one, or a whole
// number of sectors between them. -1 when reading fails.
int Classify(const RewriteRecord& record, uint64_t size, const ReadAt& target, const ReadAt& former,
             RewriteState& state);

// Why an interrupted rewrite is left as it is, both files kept for the user.
enum class RecoveryDoubt {
  kFileChanged,     // the target holds what no interrupted rewrite leaves
  kBackupChanged,   // the backup no longer holds the former bytes recorded
  kFolderNotFound,  // the backup's folder is not where the record says
};

// Throws EFCreateError "Cannot create file \"<path>\". <why> \"<backup>\": compare the two
// files, then remove the backup", the same on every platform.
[[noreturn]] void RefuseRecovery(const std::u16string& path, const std::u16string& backup,
                                 RecoveryDoubt doubt);

struct Recovery;            // file_replace.h
struct InterruptedRewrite;  // journal.h

// A file as recovery sees it.
struct RecoveryFacts {
  FileId id;
  uint64_t size = 0, links = 0;
};

// The file operations the recovery of an interrupted rewrite is made of; each system supplies
// them for one target, found as the system finds it, and holds what they open.
class RecoveryFiles {
 public:
  virtual ~RecoveryFiles() = default;
  // Takes the folder of the record: the target's own where it is the recorded folder, which a
  // hard link of the target may not share, else the recorded path where it still leads there.
  // False when neither does.
  virtual bool FindFolder(const RewriteRecord& record) = 0;
  // Opens the file `name` in that folder for reading, never through a link: true with its
  // facts, false when there is none.
  virtual bool OpenBackup(const std::string& name, RecoveryFacts& facts) = 0;
  // Opens the target for reading and writing; throws EFCreateError as a save would.
  virtual RecoveryFacts OpenTarget() = 0;
  virtual ReadAt Backup() = 0;
  virtual ReadAt Target() = 0;
  // Whether a file's identity tells it from every later file (no inode number reused without
  // a creation time to tell them apart).
  virtual bool IdsAreExact() const { return false; }
  // Whether the recorded name in the recorded folder leads to the target: asked only where
  // the identity cannot tell a later file that took the target's inode.
  virtual bool TargetHasRecordedName(const RewriteRecord& record) = 0;
  // Copies the backup's first `size` bytes over the target (of `targetSize` bytes), cuts it
  // there and makes it durable; false on a failure.
  virtual bool PutFormerBack(uint64_t size, uint64_t targetSize) = 0;
  // Removes the backup, if it is still the recorded file, durably before its record goes;
  // throws EWriteError.
  virtual void RemoveBackup(const RewriteRecord& record) = 0;
  // The path of `name` in the recorded folder `folder`, for messages.
  virtual std::u16string PathIn(const std::string& folder, const std::string& name) = 0;
};

// Recovers the target `path` of the interrupted rewrite `found` through `files`, the same
// sequence on every system (RecoverInterruptedRewrite in file_replace.h says what it does).
// Another run that ended the record since this one read it did the work: nothing happens.
Recovery RecoverRewrite(const std::u16string& path, const InterruptedRewrite& found,
                        RecoveryFiles& files);

// The SectorHashes of the `size` bytes `read` gives; false when fewer arrive.
bool HashesOf(const ReadAt& read, uint64_t size, std::vector<uint64_t>& hashes);

// Whether `read` gives exactly the content of `size` bytes that `hashes` describe.
bool MatchesHashes(const ReadAt& read, uint64_t size, const std::vector<uint64_t>& hashes);

// One hash of a whole content made from its SectorHashes, so that bytes held in memory (DigestOf)
// and a copy hashed in sectors as it lies on the disk (DigestOfHashes) compare alike.
uint64_t DigestOfHashes(const std::vector<uint64_t>& hashes);
uint64_t DigestOf(std::string_view bytes);

}  // namespace cp2::platform
