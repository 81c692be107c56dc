// Making the names of renamed files durable on Windows, where the rename itself does it.
#include "platform/folder_sync.h"

namespace cp2::platform {

// Renames with MOVEFILE_WRITE_THROUGH are durable when they return: nothing is left to sync.
struct FolderSyncScope::State {};
FolderSyncScope::FolderSyncScope() : state_(std::make_unique<State>()) {}
FolderSyncScope::~FolderSyncScope() = default;
void FolderSyncScope::Finish() {}
bool ForgetHeldFolders() {
  return false;
}
void NoteFolderChanged(int) {}
void NoteFolderChanged(int, const FileStatus&) {}

}  // namespace cp2::platform
