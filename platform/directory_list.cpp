/*
 * Walks a directory one entry at a time, handing back regular files whose names do not begin with
 * a dot. Both ListFirst forms open it through StartListing, which has ListNext fetch the first
 * match; the caller repeats ListNext until it returns -1. The DirEntry owns the open handle
 * between calls, and ListClose gives it up at the end, on a read failure or on destruction.
 */
#include "platform/directory_list.h"

#include <utility>

#include "platform/error_state.h"
#include "platform/ignore.h"

namespace mailmend::platform {

DirEntry::~DirEntry() {
  ListClose(*this);
}

// The exchange empties `other.dir`; a plain move would leave the optional engaged, and both
// destructors would close the same handle.
DirEntry::DirEntry(DirEntry&& other) noexcept
    : Attribute(other.Attribute),
      FileName(std::move(other.FileName)),
      list_error(std::move(other.list_error)),
      files(other.files),
      dir(std::exchange(other.dir, std::nullopt)) {}

DirEntry& DirEntry::operator=(DirEntry&& other) noexcept {
  if (this != &other) {
    ListClose(*this);
    Attribute = other.Attribute;
    FileName = std::move(other.FileName);
    list_error = std::move(other.list_error);
    files = other.files;
    dir = std::exchange(other.dir, std::nullopt);
  }
  return *this;
}

void ListClose(DirEntry& entry) {
  if (entry.dir.has_value() && entry.files != nullptr) {
    Ignore(entry.files->CloseDirectory(*entry.dir),
           "the listing is over either way; a failed release changes nothing for the run");
  }
  entry.dir.reset();
}

namespace {

int StartListing(FileSystem& files, FileSystem::DirHandle at, const std::string& path,
                 LastLink last, DirEntry& entry) {
  // Must come before `files` is replaced: the old handle goes back to the file system that opened
  // it.
  ListClose(entry);
  entry.files = &files;
  entry.Attribute = 0;
  entry.FileName.clear();
  entry.list_error = Result();
  FileSystem::DirHandle dir;
  if (Result opened = files.OpenDirectoryAt(at, path, last, dir); opened.Failed()) {
    entry.list_error = std::move(opened);
    return -1;
  }
  entry.dir = dir;
  return ListNext(entry);
}

}  // namespace

int ListFirst(FileSystem& files, const std::string& directory, DirEntry& entry) {
  return StartListing(files, FileSystem::kCurrentDirectory, directory, LastLink::kFollow, entry);
}

int ListFirst(FileSystem& files, FileSystem::DirHandle directory, DirEntry& entry) {
  // A listing of its own, from the start; the handle stays the run's.
  return StartListing(files, directory, ".", LastLink::kRefuse, entry);
}

int ListNext(DirEntry& entry) {
  if (!entry.dir.has_value() || entry.files == nullptr) {
    return -1;
  }
  for (;;) {
    std::optional<DirectoryItem> item;
    Result read = entry.files->ReadDirectory(*entry.dir, item);
    // Both endings return -1; at a normal end `read` is a success, so `list_error` with code 0
    // tells it from a failure.
    if (read.Failed() || !item.has_value()) {
      entry.list_error = std::move(read);
      ListClose(entry);
      return -1;
    }
    if (item->kind != FileKind::kRegular || item->name.empty() || item->name.front() == '.') {
      continue;
    }
    entry.Attribute = 0;
    entry.FileName = std::move(item->name);
    return 0;
  }
}

}  // namespace mailmend::platform
