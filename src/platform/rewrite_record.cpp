// What an in-place rewrite records, and what its target's bytes tell.
#include "platform/rewrite_record.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/errors.h"
#include "platform/file_replace.h"
#include "platform/journal.h"

namespace cp2::platform {
namespace {

// Mixes x with xor-shifts and multiplications by odd constants; each step can be undone, so
// distinct inputs always give distinct outputs.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9u;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

// The first format knew files by device number only; the second knows their file system and
// puts everything but the hashes first, with a check of its own.
constexpr std::string_view kMagic1 = "cp2utf16 rewrite record 1\n";
constexpr std::string_view kMagic = "cp2utf16 rewrite record 2\n";

// Declared ahead because PutId, above its definition, uses it.
void PutNumber(std::string& out, uint64_t n);

void PutId(std::string& out, const FileId& id) {
  PutNumber(out, id.device);
  PutNumber(out, id.inode);
  PutNumber(out, static_cast<uint64_t>(id.born));
}

// Eight bytes, least significant first, whatever the host byte order: 0x0102 becomes 02 01 00 00
// 00 00 00 00.
void PutNumber(std::string& out, uint64_t n) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

// A length of 8 bytes, then the bytes. Reader::Text reads it back and refuses a length longer than
// what remains.
void PutText(std::string& out, std::string_view text) {
  PutNumber(out, text.size());
  out.append(text);
}

void PutHashes(std::string& out, const std::vector<uint64_t>& hashes) {
  PutNumber(out, hashes.size());
  for (uint64_t h : hashes) PutNumber(out, h);
}

// Takes fields off the front of a record; any shortfall makes it fail.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  // Reads the eight little-endian bytes PutNumber writes. On a shortfall nothing is taken.
  bool Number(uint64_t& n) {
    if (rest_.size() < 8) return false;
    n = 0;
    for (int i = 0; i < 8; ++i) n |= uint64_t{static_cast<unsigned char>(rest_[i])} << (8 * i);
    rest_.remove_prefix(8);
    return true;
  }
  bool Text(std::string& text) {
    uint64_t size = 0;
    if (!Number(size) || size > rest_.size()) return false;
    text.assign(rest_.substr(0, static_cast<size_t>(size)));
    rest_.remove_prefix(static_cast<size_t>(size));
    return true;
  }
  bool Hashes(std::vector<uint64_t>& hashes) {
    uint64_t count = 0;
    // The count is checked against the bytes left before resizing, so a corrupt count cannot
    // allocate more than the record holds. That check also guarantees each Number below succeeds.
    if (!Number(count) || count > rest_.size() / 8) return false;
    hashes.resize(static_cast<size_t>(count));
    for (uint64_t& h : hashes) Number(h);
    return true;
  }
  bool Id(FileId& id) {
    uint64_t born = 0;
    if (!Number(id.device) || !Number(id.inode) || !Number(born)) return false;
    id.born = static_cast<int64_t>(born);
    return true;
  }
  // Reads the layout of PutVolume. In the flags, bit 1 means fsidFollowsDevice and bit 2 means
  // hasUuid; the 16-byte UUID travels as two little-endian numbers.
  bool Volume(VolumeId& v) {
    uint64_t flags = 0, low = 0, high = 0;
    if (!Number(v.type) || !Number(v.fsid) || !Number(flags) || !Number(low) || !Number(high) ||
        !Number(v.device))
      return false;
    v.fsidFollowsDevice = flags & 1;
    v.hasUuid = flags & 2;
    for (int i = 0; i < 8; ++i) {
      v.uuid[i] = static_cast<uint8_t>(low >> (8 * i));
      v.uuid[8 + i] = static_cast<uint8_t>(high >> (8 * i));
    }
    return true;
  }
  bool Empty() const { return rest_.empty(); }
  // How many bytes of `from` have been taken, where `from` is the view the Reader began with.
  size_t Used(std::string_view from) const { return from.size() - rest_.size(); }

 private:
  std::string_view rest_;
};

void PutVolume(std::string& out, const VolumeId& v) {
  PutNumber(out, v.type);
  PutNumber(out, v.fsid);
  PutNumber(out, (v.fsidFollowsDevice ? 1u : 0u) | (v.hasUuid ? 2u : 0u));
  uint64_t low = 0, high = 0;
  for (int i = 0; i < 8; ++i) {
    low |= uint64_t{v.uuid[i]} << (8 * i);
    high |= uint64_t{v.uuid[8 + i]} << (8 * i);
  }
  PutNumber(out, low);
  PutNumber(out, high);
  PutNumber(out, v.device);
}

uint64_t SectorCount(uint64_t size) {
  // Rounds up: 1000 bytes are (1000 + 511) / 512 = 2 sectors, and 0 bytes are 0 sectors.
  return (size + kSectorBytes - 1) / kSectorBytes;
}

// 1 MiB, or 2048 sectors, so each chunk after the first starts on a sector boundary.
constexpr uint64_t kChunk = uint64_t{1} << 20;  // a whole number of sectors

// Reads exactly `count` bytes at `offset`; false on an error or a short read.
bool ReadExactly(const ReadAt& read, char* buffer, uint64_t count, uint64_t offset) {
  // A short read counts as failure too, so a file that shrank since its size was taken fails here.
  return read(buffer, count, offset) == static_cast<int64_t>(count);
}

}  // namespace

uint64_t HashBytes(std::string_view bytes) {
  // The length is mixed into the seed, so contents that differ only in trailing zero bytes still
  // hash apart.
  uint64_t h = 0x243f6a8885a308d3u ^ bytes.size();
  size_t at = 0;
  // Whole 8-byte words are copied in host byte order, each folded in through Mix.
  for (; at + 8 <= bytes.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + at, 8);
    h = Mix(h ^ word);
  }
  uint64_t tail = 0;
  if (at < bytes.size()) std::memcpy(&tail, bytes.data() + at, bytes.size() - at);
  // The last 0 to 7 bytes are zero-padded, with their count in the top byte. For 13 bytes: one
  // word, then a 5-byte tail tagged 5 << 56.
  return Mix(h ^ tail ^ (uint64_t{bytes.size() - at} << 56));
}

// Splits the bytes into 512-byte sectors however they arrive. For example, with 300 bytes waiting,
// adding 1000 completes that sector with 212, hashes one whole sector of 512, and keeps 276.
void SectorHashes::Add(std::string_view bytes) {
  size_ += bytes.size();
  if (!partial_.empty()) {
    const size_t take = std::min(bytes.size(), static_cast<size_t>(kSectorBytes) - partial_.size());
    partial_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    // The early return keeps the incomplete sector. Going on to the assign below would replace it
    // with the empty remainder.
    if (partial_.size() < kSectorBytes) return;
    hashes_.push_back(HashBytes(partial_));
    partial_.clear();
  }
  while (bytes.size() >= kSectorBytes) {
    hashes_.push_back(HashBytes(bytes.substr(0, kSectorBytes)));
    bytes.remove_prefix(kSectorBytes);
  }
  partial_.assign(bytes);
}

// The last sector may be short and is hashed at its own length. Size and the partial sector are
// reset; the hash vector is moved out.
std::vector<uint64_t> SectorHashes::Finish() {
  if (!partial_.empty()) hashes_.push_back(HashBytes(partial_));
  partial_.clear();
  size_ = 0;
  return std::move(hashes_);
}

// Decides by the strongest evidence both sides carry, from type, to UUID, to statfs id, to device
// number.
bool SameVolume(const VolumeId& a, const VolumeId& b) {
  // A record of the first format knows the device number alone.
  const bool aKnown = a.type != 0 || a.fsid != 0 || a.hasUuid;
  const bool bKnown = b.type != 0 || b.fsid != 0 || b.hasUuid;
  if (!aKnown || !bKnown) return a.device == b.device;
  if (a.type != b.type) return false;
  if (a.hasUuid && b.hasUuid && a.uuid != b.uuid) return false;
  // An fsid built from the device number changes with it, so it proves nothing either way; only an
  // fsid that stays put is used.
  const bool fsids = a.fsid != 0 && b.fsid != 0 && !a.fsidFollowsDevice && !b.fsidFollowsDevice;
  if (fsids) return a.fsid == b.fsid;
  if (a.hasUuid && b.hasUuid) return true;
  return a.device == b.device;
}

// The layout is: magic, head length, head, a hash of everything so far, both hash lists, then a
// hash of everything before it. The first check lets DecodeRecordHead trust the head without
// reading the sector hashes.
std::string EncodeRecord(const RewriteRecord& r) {
  std::string head;
  PutId(head, r.target);
  PutId(head, r.folder);
  PutText(head, r.folderPath);
  PutText(head, r.name);
  PutText(head, r.backupName);
  PutId(head, r.backup);
  PutNumber(head, r.formerSize);
  PutNumber(head, r.newSize);
  PutVolume(head, r.volume);
  std::string out(kMagic);
  PutNumber(out, head.size());
  out += head;
  PutNumber(out, HashBytes(out));
  PutHashes(out, r.formerHashes);
  PutHashes(out, r.newHashes);
  PutNumber(out, HashBytes(out));
  return out;
}

namespace {

// A record of the first format, whole.
bool DecodeFirst(std::string_view bytes, RewriteRecord& r) {
  // The last 8 bytes are the check of everything before them. DecodeRecord has already made sure
  // the bytes are longer than 8, because both magics have the same length.
  const std::string_view body = bytes.substr(0, bytes.size() - 8);
  uint64_t check = 0;
  if (!Reader(bytes.substr(body.size())).Number(check) || check != HashBytes(body)) return false;
  Reader in(body.substr(kMagic1.size()));
  RewriteRecord d;
  if (!in.Id(d.target) || !in.Id(d.folder) || !in.Text(d.folderPath) || !in.Text(d.name) ||
      !in.Text(d.backupName) || !in.Id(d.backup) || !in.Number(d.formerSize) ||
      !in.Number(d.newSize) || !in.Hashes(d.formerHashes) || !in.Hashes(d.newHashes) ||
      !in.Empty() || d.formerHashes.size() != SectorCount(d.formerSize) ||
      d.newHashes.size() != SectorCount(d.newSize))
    return false;
  // All it knew of the file system was the device number.
  d.volume.device = d.folder.device;
  r = std::move(d);
  return true;
}

// The head of a record of the second format; `used` gets the bytes it takes.
bool DecodeHead(std::string_view bytes, RewriteRecord& d, size_t& used) {
  Reader size(bytes.substr(kMagic.size()));
  uint64_t headSize = 0;
  // Refusing a head length larger than the input keeps the sum below from overflowing.
  if (!size.Number(headSize) || headSize > bytes.size()) return false;
  const size_t end = kMagic.size() + 8 + static_cast<size_t>(headSize);
  uint64_t check = 0;
  // The head's check covers magic, length and head, and must lie within the given bytes.
  if (bytes.size() < end + 8 || !Reader(bytes.substr(end)).Number(check) ||
      check != HashBytes(bytes.substr(0, end)))
    return false;
  Reader in(bytes.substr(kMagic.size() + 8, static_cast<size_t>(headSize)));
  if (!in.Id(d.target) || !in.Id(d.folder) || !in.Text(d.folderPath) || !in.Text(d.name) ||
      !in.Text(d.backupName) || !in.Id(d.backup) || !in.Number(d.formerSize) ||
      !in.Number(d.newSize) || !in.Volume(d.volume) || !in.Empty())
    return false;
  // Covers magic, length, head and its 8-byte check; the hash lists follow there.
  used = end + 8;
  return true;
}

}  // namespace

bool DecodeRecordHead(std::string_view head, RewriteRecord& r) {
  // A first-format record has no separate head check, so it decodes only when head holds the whole
  // record.
  if (head.starts_with(kMagic1)) return DecodeRecord(head, r);
  RewriteRecord d;
  size_t used = 0;
  if (!head.starts_with(kMagic) || !DecodeHead(head, d, used)) return false;
  r = std::move(d);
  return true;
}

bool DecodeRecord(std::string_view bytes, RewriteRecord& r) {
  if (bytes.size() < kMagic.size() + 8) return false;
  if (bytes.starts_with(kMagic1)) return DecodeFirst(bytes, r);
  if (!bytes.starts_with(kMagic)) return false;
  // The final check covers everything, hash lists included, before the head is decoded again from
  // the same bytes.
  const std::string_view body = bytes.substr(0, bytes.size() - 8);
  uint64_t check = 0;
  if (!Reader(bytes.substr(body.size())).Number(check) || check != HashBytes(body)) return false;
  RewriteRecord d;
  size_t used = 0;
  if (!DecodeHead(body, d, used)) return false;
  Reader in(body.substr(used));
  // Each hash list must hold one hash per sector of its size, so Classify can index newHashes by
  // sector.
  if (!in.Hashes(d.formerHashes) || !in.Hashes(d.newHashes) || !in.Empty() ||
      d.formerHashes.size() != SectorCount(d.formerSize) ||
      d.newHashes.size() != SectorCount(d.newSize))
    return false;
  r = std::move(d);
  return true;
}

void RefuseRecovery(const std::u16string& path, const std::u16string& backup, RecoveryDoubt doubt) {
  // kFolderNotFound takes the last, general wording.
  const char16_t* why =
      doubt == RecoveryDoubt::kFileChanged
          ? u"The file has changed since an interrupted rewrite left its former content in"
      : doubt == RecoveryDoubt::kBackupChanged
          ? u"The backup of this file's interrupted rewrite has changed:"
          : u"An interrupted rewrite left the former content of this file in";
  ThrowCreateError(path, std::u16string(why) + u" \"" + backup +
                             u"\": compare the two files, then remove the backup");
}

// Reads in 1 MiB chunks. Every chunk but the last is whole sectors, so SectorHashes gets the same
// result as hashing the content in one piece.
bool HashesOf(const ReadAt& read, uint64_t size, std::vector<uint64_t>& hashes) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  SectorHashes seen;
  for (uint64_t at = 0; at < size; at += kChunk) {
    const uint64_t n = std::min(kChunk, size - at);
    if (!ReadExactly(read, buffer.get(), n, at)) return false;
    seen.Add({buffer.get(), static_cast<size_t>(n)});
  }
  hashes = seen.Finish();
  return true;
}

bool MatchesHashes(const ReadAt& read, uint64_t size, const std::vector<uint64_t>& hashes) {
  std::vector<uint64_t> seen;
  // The sector count is compared first, so no byte is read when the size already disagrees.
  return hashes.size() == SectorCount(size) && HashesOf(read, size, seen) && seen == hashes;
}

uint64_t DigestOfHashes(const std::vector<uint64_t>& hashes) {
  // Hashes the hash values as they lie in memory, in host byte order.
  return HashBytes(
      {reinterpret_cast<const char*>(hashes.data()), hashes.size() * sizeof(uint64_t)});
}

uint64_t DigestOf(std::string_view bytes) {
  SectorHashes hashes;
  hashes.Add(bytes);
  return DigestOfHashes(hashes.Finish());
}

// Returns 0 with state set, or -1 when a read fails. State stays kChanged whenever a size or a
// sector rules out every interrupted rewrite.
int Classify(const RewriteRecord& r, uint64_t size, const ReadAt& target, const ReadAt& former,
             RewriteState& state) {
  state = RewriteState::kChanged;
  const uint64_t low = std::min(r.formerSize, r.newSize), high = std::max(r.formerSize, r.newSize);
  // For example, with a former size of 1000 and a new size of 1500, sizes 1000, 1500 and 1024
  // pass, while 1200 means kChanged.
  if (!(size == r.formerSize || size == r.newSize ||
        (size % kSectorBytes == 0 && size > low && size < high)))
    return 0;
  auto got = std::make_unique_for_overwrite<char[]>(kChunk);
  auto was = std::make_unique_for_overwrite<char[]>(kChunk);
  bool allFormer = true, allNew = true;
  for (uint64_t at = 0; at < size; at += kChunk) {
    const uint64_t n = std::min(kChunk, size - at);
    if (!ReadExactly(target, got.get(), n, at)) return -1;
    // The former bytes at the same place; zeros past their end, where space was reserved.
    const uint64_t formerHere = at < r.formerSize ? std::min(n, r.formerSize - at) : 0;
    if (formerHere && !ReadExactly(former, was.get(), formerHere, at)) return -1;
    std::memset(was.get() + formerHere, 0, static_cast<size_t>(n - formerHere));
    for (uint64_t s = 0; s < n; s += kSectorBytes) {
      // The sector runs from a to b; the last one of the file may be short.
      const uint64_t a = at + s, b = std::min(size, a + kSectorBytes);
      const char* t = got.get() + s;
      const char* f = was.get() + s;
      const bool formerOk = std::memcmp(t, f, static_cast<size_t>(b - a)) == 0;
      bool newOk = formerOk;
      // Past the new end only former bytes or zeros may lie, so newOk there stays equal to
      // formerOk.
      if (a < r.newSize) {
        // The new bytes of this sector, then what lay there before the end was cut.
        const uint64_t newEnd = std::min(r.newSize, a + kSectorBytes);
        // For a new size of 700 and a = 512: the target must reach 700, its first 188 bytes must
        // match newHashes[1], and bytes 700 onward must equal the former bytes or zeros.
        newOk =
            b >= newEnd &&
            HashBytes({t, static_cast<size_t>(newEnd - a)}) == r.newHashes[a / kSectorBytes] &&
            std::memcmp(t + (newEnd - a), f + (newEnd - a), static_cast<size_t>(b - newEnd)) == 0;
        allNew = allNew && newOk;
      }
      if (!formerOk && !newOk) return 0;
      allFormer = allFormer && formerOk;
    }
  }
  // With equal sizes and content matching both, kFormer wins, and then nothing needs writing back.
  if (size == r.formerSize && allFormer) {
    state = RewriteState::kFormer;
  } else if (size == r.newSize && allNew) {
    state = RewriteState::kNew;
  } else {
    state = RewriteState::kTorn;
  }
  return 0;
}

Recovery RecoverRewrite(const std::u16string& path, const InterruptedRewrite& found,
                        RecoveryFiles& files) {
  InterruptedRewrite ir = found;
  // A record that cannot be read whole returns an empty Recovery without touching any file.
  if (!ReadWholeRecord(ir)) return {};
  const RewriteRecord& r = ir.record;
  const std::u16string backup = files.PathIn(r.folderPath, r.backupName);
  // Without creation times a later file may have the target's inode: the record's identity is
  // then the inode with the backup beside it, and, for a file changed since, the recorded name.
  const bool inodeAlone = !files.IdsAreExact() && r.target.born == 0;
  // RefuseRecovery throws, so the lines below run only once the folder is found.
  if (!files.FindFolder(r)) {
    if (inodeAlone) return {};
    RefuseRecovery(path, backup, RecoveryDoubt::kFolderNotFound);
  }
  RecoveryFacts copy;
  if (!files.OpenBackup(r.backupName, copy) || copy.id != r.backup) {
    // Somebody removed the backup: the rewrite is theirs to judge now.
    EndInterruptedRewrite(ir.file, false);
    return {};
  }
  // The backup must still be exactly the former content, with no second link, before it is trusted
  // to restore the target.
  if (copy.links != 1 || copy.size != r.formerSize ||
      !MatchesHashes(files.Backup(), r.formerSize, r.formerHashes))
    RefuseRecovery(path, backup, RecoveryDoubt::kBackupChanged);
  const RecoveryFacts target = files.OpenTarget();
  if (target.id != r.target) return {};  // another file took the name meanwhile
  RewriteState state;
  // A read failure becomes a write error; every state is decided from bytes that were actually
  // read.
  if (Classify(r, target.size, files.Target(), files.Backup(), state) != 0)
    throw EWriteError(kStreamWriteError);
  if (state == RewriteState::kChanged) {
    // Where identity cannot tell a later file from the target, a changed file whose recorded name
    // no longer leads to it is taken to be that later file and is left alone.
    if ((inodeAlone || (!files.IdsAreExact() && target.id.born == 0)) &&
        !files.TargetHasRecordedName(r))
      return {};
    RefuseRecovery(path, backup, RecoveryDoubt::kFileChanged);
  }
  Recovery done;
  done.backup = backup;
  done.kind = Recovery::Kind::kCleared;
  if (state != RewriteState::kFormer) {
    // The target is restored before the backup goes, because until then the backup holds the only
    // copy of the former bytes.
    if (!files.PutFormerBack(r.formerSize, target.size)) throw EWriteError(kStreamWriteError);
    done.kind = Recovery::Kind::kRestored;
  }
  // The backup goes before the record ends. A crash in between leaves a record without its backup,
  // and the next run then only ends that record.
  files.RemoveBackup(r);
  EndInterruptedRewrite(ir.file, true);
  return done;
}

}  // namespace cp2::platform
