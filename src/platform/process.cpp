// Signals and limits of the process.
#include "platform/process.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace cp2::platform {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
StopFlag* stopFlag = nullptr;
// former[i] holds the handling that kStopSignals[i] had before, for the destructor to put back.
struct sigaction former[3];

// Runs in signal context and only stores into the lock-free atomic of StopFlag.
void OnStopSignal(int signal) {
  if (stopFlag) stopFlag->Request(signal);
}

}  // namespace

StopOnSignals::StopOnSignals(StopFlag& flag) {
  stopFlag = &flag;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART resumes system calls the signal interrupts, so reads and writes do not fail with
  // EINTR. The run checks the flag at its next safe point.
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &action, &former[i]);
}

StopOnSignals::~StopOnSignals() {
  for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &former[i], nullptr);
  // The pointer is cleared only after the former handlers are back, so OnStopSignal cannot run
  // with a null pointer.
  stopFlag = nullptr;
}

// The default action is restored first and the signal unblocked, because raise() would otherwise
// reach a handler or a blocked mask. When the default is to go on, _Exit gives the shell-style
// status 128 + signal.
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

void TurnWriteSignalsIntoErrors() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

void EndProcessNow(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

uint64_t OpenFileLimit() {
  struct rlimit limit {};
  // When the limit cannot be read, or there is none, 1<<20 (1,048,576) stands in.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return limit.rlim_cur;
}

}  // namespace cp2::platform
