// Stopping a run from the console (Ctrl-C, Ctrl-Break, closing the console) and process limits.
#include <windows.h>

#include <cstdlib>

#include "platform/process.h"

namespace cp2::platform {
namespace {

StopFlag* stopFlag = nullptr;

// The console events take the place of the signals a POSIX parent would send.
constexpr int kSigInt = 2, kSigTerm = 15, kSigHup = 1;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (!stopFlag) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
      stopFlag->Request(kSigInt);
      return TRUE;
    case CTRL_BREAK_EVENT:
      stopFlag->Request(kSigTerm);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stopFlag->Request(kSigHup);
      // The system ends the process once this returns: give the run time to finish its file.
      Sleep(4000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

StopOnSignals::StopOnSignals(StopFlag& flag) {
  stopFlag = &flag;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopOnSignals::~StopOnSignals() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  stopFlag = nullptr;
}

void EndBySignal(int signal) {
  // Windows has no signal statuses; a run stopped by Ctrl-C ends as console programs do.
  ExitProcess(signal == kSigInt ? STATUS_CONTROL_C_EXIT : 128 + static_cast<UINT>(signal));
}

void TurnWriteSignalsIntoErrors() {}

void RaiseOpenFileLimit() {}

unsigned ProcessorCount() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

uint64_t OpenFileLimit() {
  // Handles are limited only by memory on Windows.
  return uint64_t{1} << 16;
}

}  // namespace cp2::platform
