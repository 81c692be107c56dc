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
    // A write returning 0 would repeat forever, so it fails with EIO set, and callers reading
    // errno see a real code rather than a stale one.
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Same loop as WriteAll, but at an explicit offset advanced by each partial write, so the
// descriptor's own position is never used or moved.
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

// Pieces smaller than this are gathered into one write: a small file then takes one call.
constexpr size_t kGatherBytes = size_t{64} << 10;

}  // namespace

bool CopyBytes(int from, int to, uint64_t size, uint64_t padTo) {
  constexpr size_t kChunk = size_t{1} << 20;
  // The end is the size rounded up to a sector, capped at padTo, and never below size; with padTo
  // 0 the cap is 0, so end equals size and nothing is padded.
  const uint64_t end =
      std::max(size, std::min(padTo, (size + kSectorBytes - 1) / kSectorBytes * kSectorBytes));
  auto buffer = std::make_unique_for_overwrite<char[]>(
      static_cast<size_t>(std::min<uint64_t>(end, kChunk) + kSectorBytes));
  for (uint64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - at, kChunk));
    ssize_t n = Sys().pread(from, buffer.get(), want, static_cast<off_t>(at));
    // `at` is not advanced, so the read is retried at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // shorter than it was: no whole copy
    if (n <= 0) return false;
    size_t put = static_cast<size_t>(n);
    // Zeros are added only on the read that reaches size; `at` then moves by n alone, which ends
    // the loop.
    if (at + put == size && end > size) {
      std::memset(buffer.get() + put, 0, static_cast<size_t>(end - size));
      put += static_cast<size_t>(end - size);
    }
    if (!PwriteAll(to, {buffer.get(), put}, static_cast<off_t>(at))) return false;
    at += static_cast<uint64_t>(n);
  }
  return true;
}

constexpr uint64_t kEarlySyncBytes = uint64_t{8} << 20;

EarlySync::~EarlySync() {
  Finish();
}

void EarlySync::Written(uint64_t total) {
  // A sync is requested only after 8 MiB more since the last request: totals of 3 and 9 MiB
  // request at 9, and the next request comes at 17.
  if (total - requested_ < kEarlySyncBytes) return;
  requested_ = total;
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  // The thread starts on the first request only, so small files never make one; started_ is set
  // first, so a failed start is not retried.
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

bool EarlySync::Finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  if (error_) errno = error_;
  return error_ == 0;
}

void EarlySync::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The lock is dropped during fdatasync, so Written can post a request meanwhile; that request
    // then causes one more sync. Once stopping_ is set, a pending sync is skipped and left to the
    // final sync.
    wake_.wait(lock, [&] { return pending_ || stopping_; });
    if (stopping_) return;
    pending_ = false;
    lock.unlock();
    const int error = Sys().fdatasync(fd_) == 0 ? 0 : Errno();
    lock.lock();
    // A later successful sync never clears an earlier error.
    if (error) error_ = error;
  }
}

void ContentWriter::Put(std::string_view bytes) {
  if (!ok_ || bytes.empty()) return;
  ok_ = positional_ ? PwriteAll(fd_, bytes, static_cast<off_t>(written_)) : WriteAll(fd_, bytes);
  if (!ok_) result_.error = Errno();
  written_ += bytes.size();
  // Early syncs run only for appending writes.
  if (!positional_) early_.Written(written_);
}

void ContentWriter::Add(std::string_view piece) {
  if (!ok_ || piece.empty()) return;
  // A piece that would pass the declared size fails with EIO before it is counted or hashed.
  if (size_ != kSizeUnknown && result_.bytes + piece.size() > size_) {
    ok_ = false;
    result_.error = EIO;
    return;
  }
  result_.bytes += piece.size();
  if (seen_) seen_->Add(piece);
  if (!positional_ && gathered_.size() + piece.size() <= kGatherBytes) {
    gathered_.append(piece);
    return;
  }
  if (positional_) {
    // Each piece goes where it belongs at once, but for a sector's remainder.
    gathered_.append(piece);
    // Only whole sectors are written: 2.5 sectors gathered write 2 and keep half a sector for the
    // next piece or Finish.
    const size_t whole = gathered_.size() - gathered_.size() % kSectorBytes;
    Put(std::string_view(gathered_).substr(0, whole));
    gathered_.erase(0, whole);
    return;
  }
  Put(gathered_);
  gathered_.clear();
  Put(piece);
}

Written ContentWriter::Finish() {
  Put(gathered_);
  gathered_.clear();
  // A sync failure is reported only when no write failed first, so the first error is kept.
  if (!early_.Finish() && ok_) {
    ok_ = false;
    result_.error = Errno();
  }
  // Too few bytes produced is caught only here.
  if (ok_ && size_ != kSizeUnknown && result_.bytes != size_) {
    ok_ = false;
    result_.error = EIO;
  }
  result_.ok = ok_;
  return result_;
}

Written WriteProduced(int fd, uint64_t size, const ContentProducer& produce, bool positional,
                      SectorHashes* seen) {
  ContentWriter writer(fd, size, positional, seen);
  produce([&](std::string_view piece) { writer.Add(piece); });
  return writer.Finish();
}

}  // namespace cp2::platform::posix
