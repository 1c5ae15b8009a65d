// The real file system: POSIX calls on Linux, with the system's errors mapped onto the
// program's error codes. Handles are the file descriptors themselves.
#pragma once

#include <map>
#include <string>

#include "platform/file_system.h"

namespace mailmend::platform {

class PosixFileSystem : public FileSystem {
 public:
  PosixFileSystem() = default;
  ~PosixFileSystem() override;
  PosixFileSystem(const PosixFileSystem&) = delete;
  PosixFileSystem& operator=(const PosixFileSystem&) = delete;

  [[nodiscard]] int Open(const std::string& path, OpenOptions options, Handle& out) override;
  [[nodiscard]] int Close(Handle file) override;
  [[nodiscard]] int ReadAt(Handle file, std::uint64_t offset, std::span<char> buffer,
                           std::size_t& got) override;
  [[nodiscard]] int WriteAt(Handle file, std::uint64_t offset,
                            std::span<const char> bytes) override;
  [[nodiscard]] int Truncate(Handle file, std::uint64_t size) override;
  [[nodiscard]] int Stat(Handle file, FileInfo& out) override;
  [[nodiscard]] int SyncData(Handle file) override;
  [[nodiscard]] int StartWriteback(Handle file) override;

  [[nodiscard]] int StatPath(const std::string& path, FileInfo& out) override;
  [[nodiscard]] int Link(const std::string& from, const std::string& to) override;
  [[nodiscard]] int RenameNoReplace(const std::string& from, const std::string& to) override;
  [[nodiscard]] int Remove(const std::string& path) override;
  [[nodiscard]] int SyncDirectory(const std::string& path) override;

  [[nodiscard]] int OpenDirectory(const std::string& path, DirHandle& out) override;
  [[nodiscard]] int ReadDirectory(DirHandle dir, std::optional<DirectoryItem>& out) override;
  [[nodiscard]] int CloseDirectory(DirHandle dir) override;

  std::uint64_t FreeSpace(const std::string& path) override;
  std::string CurrentDirectory() override;
  [[nodiscard]] int LastSystemError() const override { return last_error_; }

 private:
  // The code for a failed call, with its errno kept for LastSystemError.
  int Failed(int system_error, const std::string& path);
  int FailedOn(int fd, int system_error);
  // A failure that no errno explains.
  int Refused(int code);

  int last_error_ = 0;
  // Open directory streams by their descriptor; the stream type stays out of this header.
  std::map<DirHandle, void*> directories_;
};

// The program's code for a system error number from an operation on `path`. A missing
// entry counts as a missing directory on the way (err::kPathNotFound) when the directory
// that should hold it does not exist.
int MapSystemError(int system_error, const std::string& path);

}  // namespace mailmend::platform
