#include "platform/file_system.h"

#include "platform/error_state.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace mailmend::platform {

namespace {

bool IsSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kDos && c == '\\');
}

// The part of `path` that names where it starts and is no component: "/" (a POSIX path,
// or a DOS path rooted on the current drive), "C:" or "C:\" (a DOS drive).
std::size_t RootLength(std::string_view path, PathStyle style) {
  if (style == PathStyle::kDos && path.size() >= 2 && path[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(path[0])) != 0) {
    return path.size() > 2 && IsSeparator(path[2], style) ? 3 : 2;
  }
  return !path.empty() && IsSeparator(path[0], style) ? 1 : 0;
}

std::string WithoutTrailingSeparators(std::string path, PathStyle style) {
  const std::size_t root = std::max<std::size_t>(RootLength(path, style), 1);
  while (path.size() > root && IsSeparator(path.back(), style)) {
    path.pop_back();
  }
  return path;
}

// Where `path`'s last separator after its root is, if it has one.
std::optional<std::size_t> LastSeparator(std::string_view path, PathStyle style) {
  const std::size_t root = RootLength(path, style);
  for (std::size_t i = path.size(); i > root; --i) {
    if (IsSeparator(path[i - 1], style)) {
      return i - 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string PathIn(const std::string& directory, std::string_view name, PathStyle style) {
  if (directory.empty()) {
    return std::string(name);
  }
  std::string path = directory;
  if (!IsSeparator(path.back(), style) && RootLength(path, style) != path.size()) {
    // A DOS user's backslashes are kept for the names joined to their path.
    const bool backslashed = style == PathStyle::kDos && path.find('\\') != std::string::npos &&
                             path.find('/') == std::string::npos;
    path += backslashed ? '\\' : '/';
  }
  path += name;
  return path;
}

std::string ParentOf(const std::string& path, PathStyle style) {
  const std::string trimmed = WithoutTrailingSeparators(path, style);
  if (const auto separator = LastSeparator(trimmed, style)) {
    return trimmed.substr(0, *separator);
  }
  const std::size_t root = RootLength(trimmed, style);
  return root == 0 ? "." : trimmed.substr(0, root);
}

std::string LastComponentOf(const std::string& path, PathStyle style) {
  const std::string trimmed = WithoutTrailingSeparators(path, style);
  const auto separator = LastSeparator(trimmed, style);
  return trimmed.substr(separator ? *separator + 1 : RootLength(trimmed, style));
}

bool IsAbsolute(std::string_view path, PathStyle style) {
  return RootLength(path, style) != 0;
}

Result ReadFull(FileIo& files, FileHandle file, std::uint64_t offset, std::span<char> buffer,
                std::size_t& got) {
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

void FileSystem::SyncDataOfEach(std::span<const Handle> files, std::span<Result> results) {
  for (std::size_t i = 0; i < files.size() && i < results.size(); ++i) {
    results[i] = SyncData(files[i]);
  }
}

void FileSystem::CloseEach(std::span<const Handle> files, std::span<Result> results) {
  for (std::size_t i = 0; i < files.size() && i < results.size(); ++i) {
    results[i] = Close(files[i]);
  }
}

}  // namespace mailmend::platform
