// Signals and limits of the process.
#include "platform/process.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace cp2::platform {
namespace {

// The saved actions in `former` line up with these signals by index.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
StopFlag* stopFlag = nullptr;
struct sigaction former[3];

void OnStopSignal(int signal) {
  if (stopFlag) stopFlag->Request(signal);
}

}  // namespace

// Handlers run with SA_RESTART, so an interrupted system call resumes instead of failing with
// EINTR; the destructor puts back each saved action.
StopOnSignals::StopOnSignals(StopFlag& flag) {
  stopFlag = &flag;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &action, &former[i]);
}

StopOnSignals::~StopOnSignals() {
  for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &former[i], nullptr);
  stopFlag = nullptr;
}

// Restoring the default action and unblocking the signal lets the process end by the signal
// itself; a signal whose default is to continue exits with 128 + signal, e.g. 143 for SIGTERM
// (15).
void EndBySignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  std::_Exit(128 + signal);  // only if the signal's default is to go on
}

// Ignored, these signals no longer kill the process; the write fails with EPIPE or EFBIG instead.
void TurnWriteSignalsIntoErrors() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

void EndProcessNow(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

// The soft limit rises to the hard limit, capped at 65536: soft 1024 and hard 4096 become 4096.
void RaiseOpenFileLimit() {
  constexpr rlim_t kEnough = 65536;
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted =
      limit.rlim_max == RLIM_INFINITY ? kEnough : std::min(limit.rlim_max, kEnough);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);  // refused: the limit stays, and so does the share
  }
}

unsigned ProcessorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

uint64_t OpenFileLimit() {
  struct rlimit limit {};
  // An unlimited or unreadable limit counts as 1 << 20, that is 1048576.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return limit.rlim_cur;
}

}  // namespace cp2::platform
