// Making the names of renamed files durable on Windows, where the rename itself does it.
#include "platform/folder_sync.h"

namespace cp2::platform {

// Renames with MOVEFILE_WRITE_THROUGH are durable when they return: nothing is left to sync.
struct RunScope::State {};
RunScope::RunScope() : state_(std::make_shared<State>()) {}
RunScope::~RunScope() = default;
void RunScope::Finish() {}
bool RunScope::ForgetHeldFolders() const {
  return false;
}
RunScope::ThreadHold::ThreadHold(const Share& share) : state_(share.state_), previous_(nullptr) {}
RunScope::ThreadHold::~ThreadHold() = default;
void NoteFolderChanged(int) {}
void NoteFolderChanged(int, const FileStatus&) {}

}  // namespace cp2::platform
