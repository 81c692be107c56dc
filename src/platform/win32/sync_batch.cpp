// Windows has no sync of a whole volume for an ordinary user, so nothing ever waits for a batch:
// each file is flushed by the code that writes it, a staged one on the worker that stages it.
#include "platform/sync_batch.h"

#include <cerrno>
#include <utility>

namespace cp2::platform {

WriteBackWatchScope::WriteBackWatchScope() = default;
WriteBackWatchScope::~WriteBackWatchScope() = default;

bool WatchWriteBackErrors(int, uint64_t) {
  return false;
}

PendingContent::PendingContent(PendingContent&& other) noexcept
    : waiting_(std::exchange(other.waiting_, false)) {}

PendingContent& PendingContent::operator=(PendingContent&& other) noexcept {
  waiting_ = std::exchange(other.waiting_, false);
  return *this;
}

PendingContent::~PendingContent() = default;

void PendingContent::Release() noexcept {
  waiting_ = false;
}

int PendingContent::Start(int, uint64_t, uint64_t, bool) {
  return ENOSYS;
}

int PendingContent::MakeDurable(int) {
  return 0;
}

}  // namespace cp2::platform
