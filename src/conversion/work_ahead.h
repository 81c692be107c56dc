// Work on the items of a list done ahead of their turn on worker threads, handed back in turn.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace cp2::conversion {

struct WorkAheadLimits {
  size_t threads = 8;                   // workers at most
  size_t items = 2048;                  // items beyond the one in turn, at most
  uint64_t bytes = uint64_t{64} << 20;  // held by items beyond the one in turn, at most
};

// The taking thread calls Take(0), Take(1), ... in increasing order (indexes may be skipped).
// Everything the work ahead holds is either handed out by Take or destroyed: on Stop(), on
// destruction, and when Take passes an index it was prepared for. Only the items between the
// one taken last and the last one admitted have a slot, so a list of any length costs the same.
template <typename T>
class WorkAhead {
 public:
  // What admit(i) returns when the list has no item i: nothing from i on is admitted.
  static constexpr uint64_t kNoMore = ~uint64_t{0};

  // prepare(i) does item i's work on a worker thread; if it throws, the item counts as not
  // prepared. admit(i) is called on the taking thread once for every index, in order, before
  // item i may be prepared: it gives the bytes item i will hold as far as known then (more may
  // be charged by prepare(i)), nullopt when item i must not be prepared ahead, or kNoMore past
  // the end of a list whose length `count` did not give (kUnknownCount). It runs without the
  // lock, so it may take its time. `workerScope(work)`, where given, runs a worker's whole
  // `work` on its thread, inside whatever the work needs (the run's context).
  static constexpr size_t kUnknownCount = ~size_t{0};
  using WorkerScope = std::function<void(const std::function<void()>& work)>;
  WorkAhead(size_t count, std::function<T(size_t)> prepare,
            std::function<std::optional<uint64_t>(size_t)> admit, WorkAheadLimits limits,
            WorkerScope workerScope = {})
      : prepare_(std::move(prepare)),
        admit_(std::move(admit)),
        workerScope_(std::move(workerScope)),
        limits_(limits),
        count_(count) {}

  ~WorkAhead() { Stop(); }
  WorkAhead(const WorkAhead&) = delete;
  WorkAhead& operator=(const WorkAhead&) = delete;

  // What was prepared ahead for item `index`, waiting while a worker is on it; nullopt when it
  // was not (not admitted, not started yet, failed, or stopped): the caller then does the work
  // itself. Meanwhile the items after `index` are handed to workers as far as the limits allow.
  std::optional<T> Take(size_t index) {
    std::vector<T> dropped;  // destroyed after the lock is let go
    std::unique_lock lock(mutex_);
    for (; passed_ < index && passed_ < next_; ++passed_) Release(passed_, dropped);
    passed_ = index + 1;
    while (next_ <= index) Admit(lock, next_++, true);
    Slot& slot = At(index);
    if (slot.state == State::kQueued) {
      std::erase(queue_, index);
      slot.state = State::kNone;
    }
    Dispatch(lock, index);
    done_.wait(lock, [&] { return slot.state != State::kRunning; });
    std::optional<T> result;
    if (slot.state == State::kReady && slot.value) result.emplace(std::move(*slot.value));
    Release(index, dropped);
    Forget(passed_);
    return result;
  }

  // Drops everything prepared beyond the items taken, after waiting for the work under way, and
  // prepares nothing more.
  void Stop() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
      workers.swap(workers_);
    }
    wake_.notify_all();
    for (auto& worker : workers) worker.join();
    std::vector<T> dropped;
    std::lock_guard lock(mutex_);
    for (size_t i = std::max(passed_, base_); i < next_; ++i) Release(i, dropped);
  }

  // Called by prepare(i) when it learns that item i holds `bytes` more: no worker takes up
  // another item while the items held ahead hold more than the limit.
  void Charge(size_t i, uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (i < passed_) return;  // released already
    At(i).bytes += bytes;
    heldBytes_ += bytes;
  }

  bool Stopped() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

 private:
  enum class State { kNone, kQueued, kRunning, kReady };
  struct Slot {
    State state = State::kNone;
    uint64_t bytes = 0;
    std::optional<T> value;
  };

  Slot& At(size_t i) { return slots_[i - base_]; }

  // Drops the slots of the items below `end` passed, but for one a worker is still on.
  void Forget(size_t end) {
    while (base_ < end && base_ < passed_ && !slots_.empty() &&
           slots_.front().state != State::kRunning) {
      slots_.pop_front();
      ++base_;
    }
  }

  // Gives up item i's hold on the limits; its value, if any, goes to `dropped`.
  void Release(size_t i, std::vector<T>& dropped) {
    Slot& slot = At(i);
    if (slot.value) dropped.push_back(std::move(*slot.value));
    slot.value.reset();
    if (slot.state != State::kRunning) slot.state = State::kNone;
    const bool full = heldBytes_ >= limits_.bytes;
    heldBytes_ -= slot.bytes;
    slot.bytes = 0;
    if (full && heldBytes_ < limits_.bytes) wake_.notify_all();  // workers waited on the limit
  }

  // Only the taking thread admits, in order; nothing else touches item i or next_ meanwhile.
  // Its slot is made under the lock: workers look at the others meanwhile.
  void Admit(std::unique_lock<std::mutex>& lock, size_t i, bool inTurn) {
    slots_.emplace_back();
    lock.unlock();
    std::optional<uint64_t> bytes = admit_(i);
    lock.lock();
    if (bytes == kNoMore) {
      count_ = i;
      return;
    }
    if (!bytes || inTurn || stopping_) return;
    At(i).state = State::kQueued;
    At(i).bytes = *bytes;
    heldBytes_ += *bytes;
    queue_.push_back(i);
    if (workers_.size() < limits_.threads && workers_.size() < queue_.size() + running_) {
      try {
        workers_.emplace_back([this] {
          if (workerScope_) {
            workerScope_([this] { Work(); });
          } else {
            Work();
          }
        });
      } catch (const std::system_error&) {
        // No thread to be had: the threads there are, or the taking thread, do the work.
      }
    }
    wake_.notify_one();
  }

  void Dispatch(std::unique_lock<std::mutex>& lock, size_t index) {
    // Items are handed out in runs, so that a waiting worker is woken once for many of them
    // rather than once for every item taken; workers left without work get some at once.
    const size_t run = std::max<size_t>(limits_.items / 8, 1);
    const size_t room = index + limits_.items + 1 > next_ ? index + limits_.items + 1 - next_ : 0;
    if (room < run && !(queue_.empty() && running_ == 0)) return;
    while (!stopping_ && next_ < count_ && next_ - index <= limits_.items &&
           heldBytes_ < limits_.bytes) {
      Admit(lock, next_++, false);
    }
    // Admitted items nobody can prepare wait for their turn instead.
    if (workers_.empty()) {
      for (size_t i : queue_) {
        At(i).state = State::kNone;
        heldBytes_ -= At(i).bytes;
        At(i).bytes = 0;
      }
      queue_.clear();
    }
  }

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // An item whose turn comes while it waits here is done by the taking thread.
      wake_.wait(lock,
                 [&] { return stopping_ || (!queue_.empty() && heldBytes_ < limits_.bytes); });
      if (stopping_) return;
      const size_t i = queue_.front();
      queue_.pop_front();
      At(i).state = State::kRunning;
      ++running_;
      lock.unlock();
      std::optional<T> value;
      try {
        value.emplace(prepare_(i));
      } catch (...) {
        // Not prepared: the item's turn does the work and reports what goes wrong.
      }
      lock.lock();
      --running_;
      Slot& slot = At(i);
      slot.state = value ? State::kReady : State::kNone;
      if (value && i >= passed_) slot.value.emplace(std::move(*value));
      if (!slot.value) slot.state = State::kNone;
      Forget(passed_ ? passed_ - 1 : 0);  // not the item being taken: Take still looks at it
      done_.notify_all();
      if (value) {  // taken by nobody: destroyed without the lock
        lock.unlock();
        value.reset();
        lock.lock();
      }
    }
  }

  const std::function<T(size_t)> prepare_;
  const std::function<std::optional<uint64_t>(size_t)> admit_;
  const WorkerScope workerScope_;
  const WorkAheadLimits limits_;

  mutable std::mutex mutex_;
  std::condition_variable wake_, done_;
  size_t count_;
  std::deque<Slot> slots_;  // of the items from base_ to next_
  size_t base_ = 0;
  std::deque<size_t> queue_;
  size_t next_ = 0;    // the next index to admit
  size_t passed_ = 0;  // every index below has been taken or passed over
  size_t running_ = 0;
  uint64_t heldBytes_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace cp2::conversion
