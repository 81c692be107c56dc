// One file-system sync for many new files, with each file's own errors still its own.
#include "platform/sync_batch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/utsname.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/syscalls.h"

namespace cp2::platform {
namespace {

// File systems whose syncfs writes every file's data and commits its metadata, and whose fsync
// of a file already written that way finds nothing more to do.
bool SyncsInBatches(uint64_t type) {
  return type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC;
}

struct Batches {
  std::mutex mutex;
  uint64_t syncsBegun = 0;               // numbers the syncs of all file systems
  size_t waiting = 0;                    // content written and not yet durable
  std::map<uint64_t, uint64_t> covered;  // by device: the number of the last sync that succeeded
  // Devices whose last sync took longer than syncing its files one by one would have: another
  // program has much to write there. By device, how many of the next files sync themselves
  // before a batch is tried again (or until no file waits any more): one slow sync costs a
  // while of file-by-file syncs, not the rest of the run.
  std::map<uint64_t, size_t> slow;
  // By device: a descriptor opened before any file the run made there, through which its batch
  // syncs go (its descriptor empty when it could not be opened).
  struct Watch {
    UniqueFd fd;
    bool failed = false;  // a sync through it failed: it answers for no file any more
  };
  std::map<uint64_t, Watch> watches;
  int watchScopes = 0;
  // Changes whenever what WatchWriteBackErrors answers may change (lock held), so that each
  // thread can keep its last answer without taking the lock for every file.
  std::atomic<uint64_t> watchEpoch{1};
  // While a scope lives, the syncs of watched file systems run on a thread of their own, one
  // after another while files wait, so that the files already covered are named while the next
  // sync writes: the file in turn waits only for the sync that covers it.
  struct Syncer {
    std::thread thread;
    std::condition_variable wake;  // files to sync, or stopping
    std::condition_variable done;  // a sync ended
    bool stopping = false;
    bool alive = false;  // the thread runs and serves `devices`
    // Each wake-up costs a system call: the syncer is woken only while it sleeps and only
    // once, and the end of a sync is told only to files that wait for one.
    bool asleep = false;
    int waiting = 0;
  } syncer;
  struct Device {
    size_t fresh = 0;      // files written since the last sync began
    bool wanted = false;   // the file in turn waits for a sync
    uint64_t running = 0;  // the number of the sync under way, 0 when none
    uint64_t lastFailed = 0;
  };
  std::map<uint64_t, Device> devices;  // watched file systems, synced by the syncer

  Batches() = default;
  Batches(const Batches&) = delete;
  Batches& operator=(const Batches&) = delete;
  // A process that exits during a run stops the syncer before its state goes.
  ~Batches() {
    std::unique_lock lock(mutex);
    syncer.stopping = true;
    syncer.wake.notify_all();
    lock.unlock();
    if (syncer.thread.joinable()) syncer.thread.join();
  }
};

// A sync of the file system is slow when it takes longer than this, and longer than this
// much for every file it covers.
constexpr auto kSlowSync = std::chrono::milliseconds(100);
constexpr auto kSlowSyncPerFile = std::chrono::milliseconds(1);
// After a slow sync of n files, the next max(kSlowBackOff, 4 n) files sync themselves.
constexpr size_t kSlowBackOff = 64;

Batches& State() {
  static Batches batches;
  return batches;
}

int Errno() {
  return errno ? errno : EIO;
}

// Whether syncs through the watch of `device` answer for the files they cover (lock held).
bool Answers(const Batches& b, uint64_t device) {
  auto w = b.watches.find(device);
  return w != b.watches.end() && w->second.fd && !w->second.failed;
}

// Whether a file-system sync reports write-back errors that happened since its descriptor was
// opened: Linux 5.8 and later.
bool SyncReportsWriteBackErrors() {
  static const bool reports = [] {
    utsname name;
    int major = 0, minor = 0;
    if (uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return reports;
}

// Once this many files wait on a file system, the syncer begins a sync of it unasked.
constexpr size_t kSyncerBatch = 64;

// Whether a sync of `d` should begin now (lock held).
bool Due(const Batches& b, uint64_t device, const Batches::Device& d) {
  return d.running == 0 && (d.wanted || d.fresh >= kSyncerBatch) && !b.slow.contains(device);
}

// A file no longer waits (lock held).
void Forget(Batches& b) {
  if (--b.waiting == 0) b.slow.clear();
}

// Whether the syncer is to be woken, as a sync of `device` is due and it sleeps (lock held). The
// caller wakes it, after letting go of the lock where it can.
bool ClaimWake(Batches& b, uint64_t device, const Batches::Device& d) {
  if (!b.syncer.asleep || !Due(b, device, d)) return false;
  b.syncer.asleep = false;
  return true;
}

// The timing of a sync that took `took` for `files` waiting files (lock held).
void NoteSyncTime(Batches& b, uint64_t device, std::chrono::steady_clock::duration took,
                  size_t files) {
  if (took > kSlowSync && took > files * kSlowSyncPerFile)
    b.slow[device] = std::max(kSlowBackOff, 4 * files);
}

// The result of sync `number` of `device` (lock held). A failed sync does not say whose data it
// could not write: its files then sync themselves, as does every later file of that file system.
void NoteSyncResult(Batches& b, uint64_t device, uint64_t number, bool ok) {
  if (ok) {
    uint64_t& last = b.covered[device];
    last = std::max(last, number);
  } else if (auto w = b.watches.find(device); w != b.watches.end()) {
    w->second.failed = true;
    ++b.watchEpoch;
  }
}

// Syncs `device`'s file system through `through` as sync `number`, for `files` waiting files,
// without the lock, and notes how it went (lock held on entry and on return). True when it
// succeeded.
bool SyncAndNote(Batches& b, std::unique_lock<std::mutex>& lock, uint64_t device, uint64_t number,
                 int through, size_t files) {
  lock.unlock();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = Sys().syncfs(through) == 0;
  const auto took = std::chrono::steady_clock::now() - start;
  lock.lock();
  NoteSyncResult(b, device, number, ok);
  NoteSyncTime(b, device, took, files);
  return ok;
}

void RunSyncer(Batches& b) {
  std::unique_lock lock(b.mutex);
  for (;;) {
    auto due = b.devices.end();
    for (;;) {
      due = std::find_if(b.devices.begin(), b.devices.end(),
                         [&](const auto& d) { return Due(b, d.first, d.second); });
      if (b.syncer.stopping || due != b.devices.end()) break;
      b.syncer.asleep = true;
      b.syncer.wake.wait(lock);
    }
    b.syncer.asleep = false;
    if (b.syncer.stopping) {
      b.syncer.alive = false;
      b.syncer.done.notify_all();
      return;
    }
    const uint64_t device = due->first;
    Batches::Device& d = due->second;
    const uint64_t number = ++b.syncsBegun;
    const size_t files = b.waiting;
    d.running = number;
    d.fresh = 0;
    d.wanted = false;
    const int through = b.watches.at(device).fd.get();  // open until the last scope ends
    if (!SyncAndNote(b, lock, device, number, through, files)) d.lastFailed = number;
    d.running = 0;
    if (b.syncer.waiting > 0) {
      lock.unlock();
      b.syncer.done.notify_all();
      lock.lock();
    }
  }
}

// Opens the watch of `device` if it has none yet (lock held).
bool WatchLocked(Batches& b, int folder, uint64_t device) {
  if (b.watchScopes == 0 || !SyncReportsWriteBackErrors()) return false;
  auto [it, added] = b.watches.try_emplace(device);
  if (added) {
    it->second.fd.reset(Sys().openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (it->second.fd) {
      b.devices.try_emplace(device);
      if (!b.syncer.alive) {
        try {
          b.syncer.thread = std::thread(RunSyncer, std::ref(b));
          b.syncer.alive = true;
        } catch (const std::system_error&) {
          // No thread to spare: each file in turn begins its own syncs.
        }
      }
    }
  }
  return Answers(b, device);
}

}  // namespace

WriteBackWatchScope::WriteBackWatchScope() {
  std::lock_guard lock(State().mutex);
  ++State().watchScopes;
  ++State().watchEpoch;
}

WriteBackWatchScope::~WriteBackWatchScope() {
  Batches& b = State();
  std::unique_lock lock(b.mutex);
  ++b.watchEpoch;
  if (--b.watchScopes != 0) return;
  std::thread syncer = std::move(b.syncer.thread);
  b.syncer.stopping = true;
  b.syncer.wake.notify_all();
  lock.unlock();
  if (syncer.joinable()) syncer.join();
  lock.lock();
  b.syncer.stopping = false;
  b.devices.clear();
  b.watches.clear();
  ++b.watchEpoch;
  b.syncer.done.notify_all();
}

bool WatchWriteBackErrors(int folder, uint64_t device) {
  Batches& b = State();
  struct Answer {
    uint64_t epoch = 0, device = 0;
    bool watched = false;
  };
  thread_local Answer last;
  if (last.epoch == b.watchEpoch.load() && last.device == device) return last.watched;
  std::lock_guard lock(b.mutex);
  last = {b.watchEpoch.load(), device, WatchLocked(b, folder, device)};
  return last.watched;
}

PendingContent::PendingContent(PendingContent&& other) noexcept
    : waiting_(std::exchange(other.waiting_, false)),
      synced_(other.synced_),
      watched_(other.watched_),
      device_(other.device_),
      ticket_(other.ticket_) {}

PendingContent& PendingContent::operator=(PendingContent&& other) noexcept {
  if (this != &other) {
    Release();
    waiting_ = std::exchange(other.waiting_, false);
    synced_ = other.synced_;
    watched_ = other.watched_;
    device_ = other.device_;
    ticket_ = other.ticket_;
  }
  return *this;
}

PendingContent::~PendingContent() {
  Release();
}

void PendingContent::Release() noexcept {
  if (!std::exchange(waiting_, false)) return;
  std::lock_guard lock(State().mutex);
  Forget(State());
}

int PendingContent::Start(int fd, uint64_t device, uint64_t fsType, bool watched) {
  Release();
  // Asked for every file unless known: a device number may come back for another file system.
  if (fsType == 0 && Sys().fstatfs(fd, &fsType) != 0) fsType = 0;
  if (!SyncsInBatches(fsType)) return Sys().fsync(fd) == 0 ? 0 : Errno();
  // The write-out is left to the sync that covers the file: started here file by file, it
  // costs a request to the disk each, where one sync sends them together. Where such a sync was
  // slow, the file syncs itself here, beside the other workers' files, as it waits anyway.
  Batches& b = State();
  std::unique_lock lock(b.mutex);
  synced_ = false;
  if (auto it = b.slow.find(device); it != b.slow.end()) {
    synced_ = true;
    if (--it->second == 0) b.slow.erase(it);
    lock.unlock();
    if (Sys().fsync(fd) != 0) return Errno();
    lock.lock();
  }
  watched_ = watched;
  device_ = device;
  ticket_ = b.syncsBegun;  // any sync numbered above begins after every write above
  waiting_ = true;
  ++b.waiting;
  bool wake = false;
  if (auto d = b.devices.find(device); d != b.devices.end() && !synced_) {
    ++d->second.fresh;
    wake = ClaimWake(b, device, d->second);
  }
  lock.unlock();
  if (wake) b.syncer.wake.notify_one();
  return 0;
}

int PendingContent::MakeDurable(int fd) {
  if (!waiting_) return 0;
  if (synced_) {
    Release();
    return 0;
  }
  Batches& b = State();
  std::unique_lock lock(b.mutex);
  auto covers = [&] {
    auto it = b.covered.find(device_);
    return it != b.covered.end() && it->second > ticket_;
  };
  bool covered = covers();
  if (auto d = b.devices.find(device_); !covered && d != b.devices.end() && b.syncer.alive) {
    // The syncer's: wait for the sync that covers this file, asking for one if none runs.
    Batches::Device& dev = d->second;
    auto ended = [&] { return covers() || dev.lastFailed > ticket_ || !b.syncer.alive; };
    if (!ended() &&
        (dev.running > ticket_ || (b.waiting >= kMinSyncBatch && !b.slow.contains(device_)))) {
      ++b.syncer.waiting;
      b.syncer.done.wait(lock, [&] {
        if (ended()) return true;
        // No sync runs that began after this file was written: ask for one.
        if (dev.running == 0 && !dev.wanted) {
          if (b.slow.contains(device_)) return true;
          dev.wanted = true;
          if (ClaimWake(b, device_, dev)) b.syncer.wake.notify_one();
        }
        return false;
      });
      --b.syncer.waiting;
    }
    covered = covers();
  } else if (!covered && b.waiting >= kMinSyncBatch && !b.slow.contains(device_)) {
    // A watch stays open until the run ends, so the descriptor outlives the sync. Before Linux
    // 5.8 a failed syncfs may still return 0; the check of each file below still finds a
    // write-back error of its own data.
    auto w = b.watches.find(device_);
    const int through = w != b.watches.end() && w->second.fd ? w->second.fd.get() : fd;
    const uint64_t number = ++b.syncsBegun;
    covered = SyncAndNote(b, lock, device_, number, through, b.waiting);
  }
  // Answered for only while no sync through the watch has failed since it covered the file.
  const bool answered = covered && watched_ && Answers(b, device_);
  waiting_ = false;
  Forget(b);
  lock.unlock();
  if (covered && answered) return 0;
  // Waiting on the file's own pages reports the write-back errors it met since it was opened.
  const int result =
      covered ? Sys().sync_file_range(fd, 0, 0,
                                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                          SYNC_FILE_RANGE_WAIT_AFTER)
              : Sys().fsync(fd);
  return result == 0 ? 0 : Errno();
}

}  // namespace cp2::platform
