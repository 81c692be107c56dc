// What a front end arranges with the process around a run: signals and limits.
#pragma once

#include <atomic>
#include <cstdint>

namespace cp2::platform {

// A request to end a run at its next safe point; set from any thread or a signal handler.
class StopFlag {
 public:
  void Request(int signal = 0) noexcept { state_.store(signal > 0 ? signal : -1); }
  bool Requested() const noexcept { return state_.load(std::memory_order_relaxed) != 0; }
  // The signal that asked for the stop; 0 when none did.
  int Signal() const noexcept { return state_.load() > 0 ? state_.load() : 0; }

 private:
  static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
  std::atomic<int> state_{0};
};

// While it exists, SIGINT, SIGTERM and SIGHUP request a stop of `flag` instead of ending the
// process; the former handling comes back when it goes. One at a time.
class StopOnSignals {
 public:
  explicit StopOnSignals(StopFlag& flag);
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;
};

// Ends the process as `signal`'s default action would, so the parent sees the usual status.
[[noreturn]] void EndBySignal(int signal);

// A reader that went away (SIGPIPE) and an exceeded file size limit (SIGXFSZ) become write
// errors that the program reports, instead of ending it without a word.
void TurnWriteSignalsIntoErrors();

// Ends the process with `status` at once: no exit handlers, no waiting for other threads.
[[noreturn]] void EndProcessNow(int status);

// How many descriptors the process may hold open at once.
uint64_t OpenFileLimit();

// Lets the process hold as many descriptors as it is allowed to (the soft limit raised to the
// hard one, at most 65,536): work ahead keeps one open for every file it holds. Nothing in this
// program uses select(), which cannot take descriptors past 1,023.
void RaiseOpenFileLimit();

// The processors this process may run on; at least 1.
unsigned ProcessorCount();

}  // namespace cp2::platform
