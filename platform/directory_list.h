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

// One plain file of a listing.
struct DirEntry {
  // 0 for every entry: plain files carry no attribute bits here.
  std::uint8_t attribute = 0;
  // The whole name, of any length.
  std::string file_name;
};

// A listing of one directory, entry by entry. A listing that fails or comes to its end is
// closed; one given up early is closed by Close or with the listing.
class DirectoryListing {
 public:
  DirectoryListing() = default;
  ~DirectoryListing();
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  // Starts listing `directory` (any earlier listing is closed first); a directory that
  // cannot be opened fails, said of its path.
  [[nodiscard]] Result Open(FileSystem& files, const std::string& directory);
  // The same for the open directory `directory`, listed from the start on a handle of its
  // own; the handle given stays the caller's.
  [[nodiscard]] Result Open(FileSystem& files, FileSystem::DirHandle directory);
  // The next plain file, or none (`entry` empty) at the end of the listing or when no
  // listing is open. A failed read ends the listing: its end is then no end of the
  // directory.
  [[nodiscard]] Result Next(std::optional<DirEntry>& entry);
  // Ends a listing early.
  void Close();

 private:
  Result Start(FileSystem& files, FileSystem::DirHandle at, const std::string& path, LastLink last);

  FileSystem* files_ = nullptr;
  std::optional<FileSystem::DirHandle> dir_;
  // The path it was opened by, for its failures; empty for an open directory's listing.
  std::string path_;
};

}  // namespace mailmend::platform
