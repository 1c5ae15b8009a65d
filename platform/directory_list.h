// The directory listing the runs scan with: plain files only, in the file system's order.
// "Plain" is what a DOS search with attribute 0 gives: regular files, never directories,
// symbolic links (following one could send a file from elsewhere out as mail), devices,
// sockets or FIFOs, and never hidden files (names beginning with ".").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error_state.h"
#include "platform/file_system.h"

namespace mailmend::platform {

struct DirEntry {
  DirEntry() = default;
  // An unfinished listing is closed.
  ~DirEntry();
  DirEntry(const DirEntry&) = delete;
  DirEntry& operator=(const DirEntry&) = delete;
  DirEntry(DirEntry&& other) noexcept;
  DirEntry& operator=(DirEntry&& other) noexcept;

  // 0 for every entry returned: plain files carry no attribute bits here.
  std::uint8_t Attribute = 0;
  // The whole name, of any length.
  std::string FileName;
  // Why the listing ended early: the directory could not be opened, or reading it failed;
  // success while it lasts and when it came to its end.
  Result list_error;

  // The search state, kept between calls.
  FileSystem* files = nullptr;
  std::optional<FileSystem::DirHandle> dir;
};

// Starts listing `directory` (any earlier listing in `entry` is closed first) and fills
// `entry` with the first plain file. Returns 0, or -1 when there is none or the directory
// cannot be read (then `list_error` says why).
int ListFirst(FileSystem& files, const std::string& directory, DirEntry& entry);
// The same for the open directory `directory`.
int ListFirst(FileSystem& files, FileSystem::DirHandle directory, DirEntry& entry);
// Fills `entry` with the next plain file. Returns 0, or -1 when there is none further or
// reading failed (`list_error`); the listing is closed then.
int ListNext(DirEntry& entry);
// Ends a listing early.
void ListClose(DirEntry& entry);

}  // namespace mailmend::platform
