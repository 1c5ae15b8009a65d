#include "platform/directory_list.h"

#include <utility>

#include "platform/error_state.h"
#include "platform/ignore.h"

namespace mailmend::platform {

DirectoryListing::~DirectoryListing() {
  Close();
}

void DirectoryListing::Close() {
  if (dir_.has_value() && files_ != nullptr) {
    Ignore(files_->CloseDirectory(*dir_),
           "the listing is over either way; a failed release changes nothing for the run");
  }
  dir_.reset();
}

Result DirectoryListing::Start(FileSystem& files, FileSystem::DirHandle at, const std::string& path,
                               LastLink last) {
  Close();
  files_ = &files;
  FileSystem::DirHandle dir;
  if (Result opened = files.OpenDirectoryAt(at, path, last, dir); opened.Failed()) {
    return opened;
  }
  dir_ = dir;
  return {};
}

Result DirectoryListing::Open(FileSystem& files, const std::string& directory) {
  path_ = directory;
  return Start(files, FileSystem::kCurrentDirectory, directory, LastLink::kFollow);
}

Result DirectoryListing::Open(FileSystem& files, FileSystem::DirHandle directory) {
  path_.clear();
  return Start(files, directory, ".", LastLink::kRefuse);
}

Result DirectoryListing::Next(std::optional<DirEntry>& entry) {
  entry.reset();
  if (!dir_.has_value() || files_ == nullptr) {
    return {};
  }
  for (;;) {
    std::optional<DirectoryItem> item;
    Result read = files_->ReadDirectory(*dir_, item);
    if (read.Failed() || !item.has_value()) {
      Close();
      return path_.empty() ? read : std::move(read).Named(path_, "list");
    }
    if (item->kind != FileKind::kRegular || item->name.empty() || item->name.front() == '.') {
      continue;
    }
    entry = DirEntry{.attribute = 0, .file_name = std::move(item->name)};
    return {};
  }
}

}  // namespace mailmend::platform
