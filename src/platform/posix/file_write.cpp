// Writing a new file's content: whole writes, copies and the producer's pieces.
#include "platform/posix/file_write.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/posix/file_code.h"

namespace cp2::platform::posix {
namespace {

// Writes all of `bytes` at the current position, repeating short writes.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = Sys().write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool PwriteAll(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    ssize_t n = Sys().pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

constexpr uint64_t kEarlySyncBytes = uint64_t{8} << 20;

// Syncs a big file on a thread of its own while more of it is written, so that the sync at
// the end has little left to wait for. A failed sync is kept: the kernel reports a write
// error to one sync only, so the sync at the end could otherwise miss it.
class EarlySync {
 public:
  explicit EarlySync(int fd) : fd_(fd) {}
  ~EarlySync() { Finish(); }

  void Written(uint64_t total) {
    if (total - requested_ < kEarlySyncBytes) return;
    requested_ = total;
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
    }
    if (!started_) {
      started_ = true;
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        // No thread to be had: the sync at the end does all the work, as for a small file.
      }
    }
    wake_.notify_one();
  }

  // Waits for a sync under way; false (errno set) when one failed.
  bool Finish() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    if (error_) errno = error_;
    return error_ == 0;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return pending_ || stopping_; });
      if (stopping_) return;
      pending_ = false;
      lock.unlock();
      const int error = Sys().fdatasync(fd_) == 0 ? 0 : Errno();
      lock.lock();
      if (error) error_ = error;
    }
  }

  const int fd_;
  uint64_t requested_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false, stopping_ = false, started_ = false;
  int error_ = 0;
  std::thread thread_;
};

// Pieces smaller than this are gathered into one write: a small file then takes one call.
constexpr size_t kGatherBytes = size_t{64} << 10;

}  // namespace

bool CopyBytes(int from, int to, uint64_t size, uint64_t padTo) {
  constexpr size_t kChunk = size_t{1} << 20;
  const uint64_t end =
      std::max(size, std::min(padTo, (size + kSectorBytes - 1) / kSectorBytes * kSectorBytes));
  auto buffer = std::make_unique_for_overwrite<char[]>(
      static_cast<size_t>(std::min<uint64_t>(end, kChunk) + kSectorBytes));
  for (uint64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - at, kChunk));
    ssize_t n = Sys().pread(from, buffer.get(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // shorter than it was: no whole copy
    if (n <= 0) return false;
    size_t put = static_cast<size_t>(n);
    if (at + put == size && end > size) {
      std::memset(buffer.get() + put, 0, static_cast<size_t>(end - size));
      put += static_cast<size_t>(end - size);
    }
    if (!PwriteAll(to, {buffer.get(), put}, static_cast<off_t>(at))) return false;
    at += static_cast<uint64_t>(n);
  }
  return true;
}

Written WriteProduced(int fd, uint64_t size, const ContentProducer& produce, bool positional,
                      SectorHashes* seen) {
  Written w;
  bool ok = true;
  EarlySync early(fd);
  std::string gathered;
  uint64_t written = 0;  // what has gone to the file
  auto put = [&](std::string_view bytes) {
    if (!ok || bytes.empty()) return;
    ok = positional ? PwriteAll(fd, bytes, static_cast<off_t>(written)) : WriteAll(fd, bytes);
    if (!ok) w.error = Errno();
    written += bytes.size();
    if (!positional) early.Written(written);
  };
  produce([&](std::string_view piece) {
    if (!ok || piece.empty()) return;
    if (size != kSizeUnknown && w.bytes + piece.size() > size) {
      ok = false;
      w.error = EIO;
      return;
    }
    w.bytes += piece.size();
    if (seen) seen->Add(piece);
    if (!positional && gathered.size() + piece.size() <= kGatherBytes) {
      gathered.append(piece);
      return;
    }
    if (positional) {
      // Each piece goes where it belongs at once, but for a sector's remainder.
      gathered.append(piece);
      const size_t whole = gathered.size() - gathered.size() % kSectorBytes;
      put(std::string_view(gathered).substr(0, whole));
      gathered.erase(0, whole);
      return;
    }
    put(gathered);
    gathered.clear();
    put(piece);
  });
  put(gathered);
  if (!early.Finish() && ok) {
    ok = false;
    w.error = Errno();
  }
  if (ok && size != kSizeUnknown && w.bytes != size) {
    ok = false;
    w.error = EIO;
  }
  w.ok = ok;
  return w;
}

}  // namespace cp2::platform::posix
