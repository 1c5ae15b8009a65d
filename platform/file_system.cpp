#include "platform/file_system.h"

#include "platform/error_state.h"

namespace mailmend::platform {

namespace {

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

}  // namespace

std::string PathIn(const std::string& directory, std::string_view name) {
  if (directory.empty()) {
    return std::string(name);
  }
  std::string path = directory;
  if (path.back() != '/') {
    path += '/';
  }
  path += name;
  return path;
}

std::string ParentOf(const std::string& path) {
  const std::string trimmed = WithoutTrailingSlashes(path);
  const auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : trimmed.substr(0, slash);
}

std::string LastComponentOf(const std::string& path) {
  const std::string trimmed = WithoutTrailingSlashes(path);
  const auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

Result ReadFull(FileSystem& files, FileSystem::Handle file, std::uint64_t offset,
                std::span<char> buffer, std::size_t& got) {
  got = 0;
  while (got < buffer.size()) {
    std::size_t part = 0;
    if (Result read = files.ReadAt(file, offset + got, buffer.subspan(got), part); read.Failed()) {
      return read;
    }
    if (part == 0) {
      break;
    }
    got += part;
  }
  return {};
}

Result FileSystem::SyncDirectory(const std::string& path) {
  DirHandle dir = kCurrentDirectory;
  if (Result opened = OpenDirectory(path, dir); opened.Failed()) {
    return opened;
  }
  Result synced = SyncDirectoryAt(dir);
  Result closed = CloseDirectory(dir);
  // The sync's failure is the one that matters; a failed close only counts after a sync.
  return synced.Failed() ? synced : closed;
}

}  // namespace mailmend::platform
