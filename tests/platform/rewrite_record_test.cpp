// What a target's bytes tell of an interrupted rewrite, and the record that tells it.
#include "platform/rewrite_record.h"

#include <gtest/gtest.h>

#include <cstring>

namespace cp2::platform {
namespace {

// Feeds the bytes to SectorHashes in pieces of the given size. SameWhateverThePieces shows the
// result does not depend on how the bytes were cut.
std::vector<uint64_t> Hashes(std::string_view bytes, size_t piece = 100) {
  SectorHashes h;
  for (size_t at = 0; at < bytes.size(); at += piece) h.Add(bytes.substr(at, piece));
  return h.Finish();
}

// Only the sizes and the hashes depend on the input. The ids are fixed pairs, and the folder's
// device number 1 is what the first-format test expects back as the volume's device.
RewriteRecord RecordOf(const std::string& former, const std::string& next) {
  RewriteRecord r;
  r.target = {1, 2};
  r.folder = {1, 3};
  r.folderPath = "/some/folder";
  r.name = "x.pas";
  r.backupName = "x.pas.cp2utf16-backup";
  r.backup = {1, 4};
  r.formerSize = former.size();
  r.newSize = next.size();
  r.formerHashes = Hashes(former);
  r.newHashes = Hashes(next);
  return r;
}

// Behaves like a positional read: it gives 0 at or past the end and a short count near it. It
// holds the string by reference, so that string must outlive every call. In Classify, c.target and
// former both do.
ReadAt ReaderOf(const std::string& bytes) {
  return [&bytes](char* buffer, uint64_t count, uint64_t offset) -> int64_t {
    if (offset >= bytes.size()) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, bytes.size() - offset));
    std::memcpy(buffer, bytes.data() + offset, n);
    return static_cast<int64_t>(n);
  };
}

// Cycles through 23 characters from first; Text(3000, 'a') runs 'a' to 'w' and wraps. Because 23
// does not divide the sector size, neighbouring sectors differ.
std::string Text(size_t size, char first) {
  std::string s;
  for (size_t i = 0; i < size; ++i) s.push_back(static_cast<char>(first + i % 23));
  return s;
}

// Turns states into text, so that a failed EXPECT_STREQ prints a name; any value outside the four
// gives "?".
const char* Name(RewriteState s) {
  switch (s) {
    case RewriteState::kFormer:
      return "former";
    case RewriteState::kNew:
      return "new";
    case RewriteState::kTorn:
      return "torn";
    case RewriteState::kChanged:
      return "changed";
  }
  return "?";
}

TEST(SectorHashes, SameWhateverThePieces) {
  const std::string bytes = Text(5000, 'a');
  EXPECT_EQ(Hashes(bytes, 1), Hashes(bytes, 4096));
  // 5000 bytes is 9 × 512 = 4608 bytes of whole sectors plus 392, so ten hashes come out, the last
  // for a partial sector.
  EXPECT_EQ(Hashes(bytes, 7).size(), 10u);  // 9 whole sectors and 392 bytes
  EXPECT_NE(Hashes(bytes), Hashes(bytes.substr(0, 4999) + "!"));
  EXPECT_TRUE(Hashes("").empty());
}

TEST(RewriteRecord, RoundTripsAndACutOrAlteredRecordIsNotOne) {
  const RewriteRecord r = RecordOf(Text(3000, 'a'), Text(6001, 'A'));
  const std::string bytes = EncodeRecord(r);
  RewriteRecord back;
  ASSERT_TRUE(DecodeRecord(bytes, back));
  EXPECT_EQ(back.target, r.target);
  EXPECT_EQ(back.backup, r.backup);
  EXPECT_EQ(back.folderPath, r.folderPath);
  EXPECT_EQ(back.backupName, r.backupName);
  EXPECT_EQ(back.newHashes, r.newHashes);
  // Every cut is refused, down to an empty string, so a partly written record is never taken for a
  // whole one.
  for (size_t cut : {size_t{0}, size_t{10}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_FALSE(DecodeRecord(bytes.substr(0, cut), back)) << cut;
  }
  std::string altered = bytes;
  // Flipping one bit at byte 40 must also fail the decode, so some check covers that byte.
  altered[40] ^= 1;
  EXPECT_FALSE(DecodeRecord(altered, back));
}

// A record as the first format wrote it: no file system, only device numbers.
std::string FirstFormat(const RewriteRecord& r) {
  // Each number is 8 bytes, lowest byte first. Text is written as its length and then its bytes,
  // and a list of hashes as its count and then each hash. The record closes with HashBytes over
  // everything before it. No volume is written.
  std::string out = "cp2utf16 rewrite record 1\n";
  auto number = [&](uint64_t n) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  };
  auto id = [&](const FileId& f) {
    number(f.device);
    number(f.inode);
    number(static_cast<uint64_t>(f.born));
  };
  auto text = [&](const std::string& t) {
    number(t.size());
    out += t;
  };
  auto hashes = [&](const std::vector<uint64_t>& h) {
    number(h.size());
    for (uint64_t x : h) number(x);
  };
  id(r.target);
  id(r.folder);
  text(r.folderPath);
  text(r.name);
  text(r.backupName);
  id(r.backup);
  number(r.formerSize);
  number(r.newSize);
  hashes(r.formerHashes);
  hashes(r.newHashes);
  number(HashBytes(out));
  return out;
}

// A record's head is read alone at a run's start; the first format is read whole, knowing its
// file system by the device number only.
TEST(RewriteRecord, HeadAloneAndTheFirstFormat) {
  // The sizes are large enough that the hash lists push the encoding past kRecordHeadBytes;
  // 1,500,000 bytes alone make 2,930 sector hashes.
  RewriteRecord r = RecordOf(Text(1500000, 'a'), Text(3000001, 'A'));
  r.volume.type = 0xEF53;
  r.volume.fsid = 0x1234;
  r.volume.hasUuid = true;
  r.volume.uuid[15] = 9;
  r.volume.device = 1;
  const std::string bytes = EncodeRecord(r);
  ASSERT_GT(bytes.size(), kRecordHeadBytes);
  RewriteRecord head;
  // The head alone yields the ids, names, sizes and volume, but no hashes; a full decode of the
  // same bytes fails at 744.
  ASSERT_TRUE(DecodeRecordHead(std::string_view(bytes).substr(0, kRecordHeadBytes), head));
  EXPECT_EQ(head.target, r.target);
  EXPECT_EQ(head.backupName, r.backupName);
  EXPECT_EQ(head.newSize, r.newSize);
  EXPECT_TRUE(head.newHashes.empty());
  EXPECT_TRUE(SameVolume(head.volume, r.volume));
  EXPECT_FALSE(DecodeRecord(std::string_view(bytes).substr(0, kRecordHeadBytes), head));

  const std::string first = FirstFormat(r);
  RewriteRecord old;
  // The head decoder refuses the first format, while a whole decode takes it and gets its volume's
  // device from the folder id, here 1.
  EXPECT_FALSE(DecodeRecordHead(std::string_view(first).substr(0, kRecordHeadBytes), old));
  ASSERT_TRUE(DecodeRecord(first, old));
  EXPECT_EQ(old.formerHashes, r.formerHashes);
  EXPECT_EQ(old.volume.device, r.folder.device);
  VolumeId same;
  same.device = r.folder.device;
  EXPECT_TRUE(SameVolume(old.volume, same));
  // A record of the first format knows only a device number, so a different number means another
  // file system.
  same.device = 2;
  EXPECT_FALSE(SameVolume(old.volume, same));
}

TEST(SameVolume, WhatTellsAFileSystemWhateverItsDeviceNumber) {
  // An uuid of 0 means no UUID; any other value is stored in uuid[0].
  auto volume = [](uint64_t device, uint64_t fsid, int uuid, bool fsidFollows = false) {
    VolumeId v;
    v.type = 0xEF53;
    v.device = device;
    v.fsid = fsid;
    v.fsidFollowsDevice = fsidFollows;
    v.hasUuid = uuid != 0;
    v.uuid[0] = static_cast<uint8_t>(uuid);
    return v;
  };
  VolumeId otherType = volume(1, 10, 1);
  otherType.type = 0x58465342;
  struct Case {
    const char* name;
    VolumeId a, b;
    bool same;
  } cases[] = {
      {"renumbered, the same statfs id and UUID", volume(1, 10, 1), volume(2, 10, 1), true},
      {"renumbered, the same statfs id, no UUID", volume(1, 10, 0), volume(2, 10, 0), true},
      {"the same number, another UUID", volume(1, 10, 1), volume(1, 10, 2), false},
      {"the same UUID, another statfs id (btrfs subvolumes)", volume(1, 10, 1), volume(1, 11, 1),
       false},
      {"an id made of the device number, the same UUID", volume(1, 1, 1, true),
       volume(2, 2, 1, true), true},
      {"an id made of the device number, no UUID: the number decides", volume(1, 1, 0, true),
       volume(2, 2, 0, true), false},
      {"no id at all, the same number", volume(5, 0, 0), volume(5, 0, 0), true},
      {"the first format's number against a volume of that number", VolumeId{.device = 5},
       volume(5, 10, 1), true},
      {"the first format's number against another number", VolumeId{.device = 5}, volume(6, 10, 1),
       false},
      {"another type", volume(1, 10, 1), otherType, false},
  };
  // Both orders are checked, so SameVolume must give the same answer either way round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameVolume(c.a, c.b), c.same);
    EXPECT_EQ(SameVolume(c.b, c.a), c.same);
  }
}

// The states a rewrite of `former` into `next` can leave, and states it cannot.
TEST(Classify, WhatTheTargetHolds) {
  const std::string former = Text(3000, 'a');
  const std::string longer = Text(5000, 'A'), shorter = Text(1300, 'A');
  // Writes next up to cut, then former from cut on, padded with zeros to size and cut to size.
  // Example: mix(longer, former, 4096, 5000) takes longer's first 4096 bytes, and the zeros past
  // former's 3000 bytes fill 4096 to 4999.
  auto mix = [](const std::string& next, const std::string& old, size_t cut, size_t size) {
    std::string padded = old + std::string(size > old.size() ? size - old.size() : 0, '\0');
    std::string out = next.substr(0, std::min(cut, next.size())) + padded.substr(cut);
    return out.substr(0, size);
  };
  struct Case {
    const char* name;
    const std::string* next;
    std::string target;
    RewriteState state;
  } cases[] = {
      {"untouched", &longer, former, RewriteState::kFormer},
      {"space reserved, nothing written", &longer, mix(longer, former, 0, 5000),
       RewriteState::kTorn},
      {"new up to a sector", &longer, mix(longer, former, 2048, 5000), RewriteState::kTorn},
      {"new past the former end", &longer, mix(longer, former, 4096, 5000), RewriteState::kTorn},
      {"all new", &longer, longer, RewriteState::kNew},
      {"shorter, written but not yet cut", &shorter, mix(shorter, former, 1300, 3000),
       RewriteState::kTorn},
      {"shorter, all new", &shorter, shorter, RewriteState::kNew},
      {"grown by whole sectors without a reservation", &longer, mix(longer, former, 3584, 3584),
       RewriteState::kTorn},
      {"torn inside a sector", &longer, mix(longer, former, 1000, 5000), RewriteState::kChanged},
      {"a byte edited", &longer,
       [&] {
         std::string s = mix(longer, former, 2048, 5000);
         s[2500] = '#';
         return s;
       }(),
       RewriteState::kChanged},
      {"cut to a length no rewrite leaves", &longer, longer.substr(0, 4321),
       RewriteState::kChanged},
      {"the user's edit", &longer, "the user's edit", RewriteState::kChanged},
      {"emptied", &longer, "", RewriteState::kChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RewriteRecord r = RecordOf(former, *c.next);
    RewriteState state;
    // The result 0 means every read succeeded. The state itself is written into the last argument,
    // from the target's size, its reader and the former bytes' reader.
    ASSERT_EQ(Classify(r, c.target.size(), ReaderOf(c.target), ReaderOf(former), state), 0);
    EXPECT_STREQ(Name(state), Name(c.state));
  }
}

TEST(Classify, MatchesHashesTellsAWholeCopy) {
  const std::string former = Text(3000, 'a');
  const auto hashes = Hashes(former);
  EXPECT_TRUE(MatchesHashes(ReaderOf(former), former.size(), hashes));
  const std::string cut = former.substr(0, 2999);
  // The size passed in is 3000, so a copy one byte short fails the match, just as an edit of its
  // first byte does.
  EXPECT_FALSE(MatchesHashes(ReaderOf(cut), former.size(), hashes));
  std::string edited = former;
  edited[0] = '#';
  EXPECT_FALSE(MatchesHashes(ReaderOf(edited), former.size(), hashes));
}

}  // namespace
}  // namespace cp2::platform
