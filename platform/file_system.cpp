#include "platform/file_system.h"

#include "platform/error_state.h"

namespace mailmend::platform {

int FileSystem::SyncDirectory(const std::string& path) {
  DirHandle dir = kCurrentDirectory;
  if (const int opened = OpenDirectory(path, dir); opened != err::kNone) {
    return opened;
  }
  const int synced = SyncDirectoryAt(dir);
  const int closed = CloseDirectory(dir);
  // The sync's failure is the one that matters; a failed close only counts after a sync.
  return synced != err::kNone ? synced : closed;
}

}  // namespace mailmend::platform
