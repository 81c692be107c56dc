// Writing a new file's content: whole writes, copies and the producer's pieces; for the file code
// of src/platform, not part of the platform's interface.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/file_replace.h"
#include "platform/rewrite_record.h"

namespace cp2::platform::posix {

// Copies the first `size` bytes of `from` over the start of `to` in sector-aligned writes. With
// `padTo` past `size`, the last sector is filled up with zeros (to `padTo` at most) in the same
// write: a file put back over a longer one is then, until it is cut, its former bytes and zeros
// in every sector, as the recovery of an interrupted rewrite expects.
bool CopyBytes(int from, int to, uint64_t size, uint64_t padTo = 0);

struct Written {
  bool ok = false;
  int error = 0;       // errno of a failed write or sync
  uint64_t bytes = 0;  // what was given
};

// Syncs a big file on a thread of its own while more of it is written, so that the sync at
// the end has little left to wait for. A failed sync is kept: the kernel reports a write
// error to one sync only, so the sync at the end could otherwise miss it.
class EarlySync {
 public:
  explicit EarlySync(int fd) : fd_(fd) {}
  ~EarlySync();
  EarlySync(const EarlySync&) = delete;
  EarlySync& operator=(const EarlySync&) = delete;

  // `total` bytes are written so far.
  void Written(uint64_t total);
  // Waits for a sync under way; false (errno set) when one failed.
  bool Finish();

 private:
  void Run();

  const int fd_;
  uint64_t requested_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false, stopping_ = false, started_ = false;
  int error_ = 0;
  std::thread thread_;
};

// Collects content given piece by piece into writes of the file's own pace: pieces smaller than
// 64 KiB are gathered, so a small file takes one call. In place (`positional`), every write but
// the last starts and ends at a sector boundary, so that a kill or a power cut tears the file
// only between sectors, where recovery can tell the former content from the new. `seen` gets the
// hashes of what was given. `size` is what must come, or kSizeUnknown.
class ContentWriter {
 public:
  ContentWriter(int fd, uint64_t size, bool positional, SectorHashes* seen = nullptr)
      : fd_(fd), size_(size), positional_(positional), seen_(seen), early_(fd) {}
  ContentWriter(const ContentWriter&) = delete;
  ContentWriter& operator=(const ContentWriter&) = delete;

  // The next piece; a failure is kept for Finish.
  void Add(std::string_view piece);
  // Writes what is gathered and waits for early syncs.
  Written Finish();

 private:
  void Put(std::string_view bytes);

  const int fd_;
  const uint64_t size_;
  const bool positional_;
  SectorHashes* const seen_;
  EarlySync early_;
  std::string gathered_;
  uint64_t written_ = 0;  // what has gone to the file
  bool ok_ = true;
  Written result_;
};

// Collects the produced content into writes of the file's own pace.
// In place (`positional`), every write but the last starts and ends at a sector boundary, so
// that a kill or a power cut tears the file only between sectors, where recovery can tell the
// former content from the new. `seen` gets the hashes of what was produced.
Written WriteProduced(int fd, uint64_t size, const ContentProducer& produce, bool positional,
                      SectorHashes* seen = nullptr);

}  // namespace cp2::platform::posix
