// The real file system: POSIX calls on Linux, with the system's errors mapped onto the
// program's error codes. A handle's number is the file descriptor itself, and every
// operation on a name is an *at call on its directory's descriptor (AT_FDCWD for
// kCurrentDirectory).
//
// Leases: the first TakeLease installs handlers for one real-time signal (the one lease
// breaks are sent with, by F_SETSIG) and for SIGIO, which Linux sends instead when that
// signal cannot be queued. They record the broken lease in a table by descriptor and give
// the lease up at once, so that the writer is not kept waiting; neither signal ends the
// process. Descriptors beyond the table get no lease (err::kNotSupported).
#pragma once

#include <map>
#include <string>

#include "platform/file_system.h"

namespace mailmend::posix {

class PosixFileSystem : public platform::FileSystem {
 public:
  PosixFileSystem();
  ~PosixFileSystem() override;
  PosixFileSystem(const PosixFileSystem&) = delete;
  PosixFileSystem& operator=(const PosixFileSystem&) = delete;

  [[nodiscard]] int OpenAt(DirHandle at, const std::string& path, platform::OpenOptions options,
                           Handle& out, platform::FileInfo* facts = nullptr) override;
  [[nodiscard]] int Close(Handle file) override;
  [[nodiscard]] int ReadAt(Handle file, std::uint64_t offset, std::span<char> buffer,
                           std::size_t& got) override;
  [[nodiscard]] int WriteAt(Handle file, std::uint64_t offset,
                            std::span<const char> bytes) override;
  [[nodiscard]] int Truncate(Handle file, std::uint64_t size) override;
  [[nodiscard]] int Stat(Handle file, platform::FileInfo& out) override;
  [[nodiscard]] int SyncData(Handle file) override;
  [[nodiscard]] int StartWriteback(Handle file) override;
  [[nodiscard]] int SetMode(Handle file, std::uint32_t mode) override;
  [[nodiscard]] int SetOwner(Handle file, std::uint32_t owner, std::uint32_t group) override;
  bool CanChangeOwner() const override;
  std::uint32_t ProcessUser() const override;
  [[nodiscard]] int SetMark(Handle file, std::string_view value) override;
  [[nodiscard]] int ReadMark(Handle file, std::string& value) override;
  [[nodiscard]] int TakeLease(Handle file) override;
  bool LeaseBroken(Handle file) override;

  [[nodiscard]] int StatAt(DirHandle at, const std::string& path, platform::FileInfo& out) override;
  [[nodiscard]] int LinkAt(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                           const std::string& to) override;
  [[nodiscard]] int LinkOpenFile(Handle file, DirHandle to_dir, const std::string& to) override;
  [[nodiscard]] int RenameAt(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                             const std::string& to) override;
  [[nodiscard]] int RemoveAt(DirHandle at, const std::string& path) override;
  std::size_t NameMax(DirHandle dir) override;

  [[nodiscard]] int OpenDirectoryAt(DirHandle at, const std::string& path, platform::LastLink last,
                                    DirHandle& out) override;
  [[nodiscard]] int CloseDirectory(DirHandle dir) override;
  [[nodiscard]] int ReadDirectory(DirHandle dir,
                                  std::optional<platform::DirectoryItem>& out) override;
  [[nodiscard]] int SyncDirectoryAt(DirHandle dir) override;
  [[nodiscard]] int SyncFileSystem(DirHandle dir) override;
  [[nodiscard]] int MakeDirectoryAt(DirHandle at, const std::string& name) override;
  [[nodiscard]] int RemoveDirectoryAt(DirHandle at, const std::string& name) override;
  [[nodiscard]] int LockDirectory(DirHandle dir, platform::Lock lock) override;
  [[nodiscard]] int MayCreateIn(DirHandle dir) override;

  std::uint64_t FreeSpace(const std::string& path) override;
  std::string CurrentDirectory() override;
  int LastSystemError() const override { return last_error_; }
  std::string SystemErrorText(int code, int system_error) const override;

 private:
  // The process's effective user, which cannot change during a run: asked once.
  std::uint32_t user_ = 0;
  // Records the system's error number behind a failure and passes the code on.
  int Failed(int system_error, int code) {
    last_error_ = system_error;
    return code;
  }
  // The code for a failed call on `path` relative to `at`.
  int FailedAt(int system_error, DirHandle at, const std::string& path);
  // The code for a failed call on descriptor `fd`.
  int FailedOn(int fd, int system_error);

  // Open directory handles, each with the stream that lists it once it is listed (made
  // from a copy of the descriptor, so that the handle itself stays a base for *at calls).
  // The stream type stays out of this header.
  std::map<DirHandle, void*> directories_;
  int last_error_ = 0;
};

// The program's code for a system error number from an operation on `path`, relative to
// `at`. A missing entry counts as a missing directory on the way (err::kPathNotFound) when
// the directory that should hold it does not exist; a plain name in an open directory is a
// missing file.
int MapSystemError(int system_error, platform::FileSystem::DirHandle at, const std::string& path);
inline int MapSystemError(int system_error, const std::string& path) {
  return MapSystemError(system_error, platform::FileSystem::kCurrentDirectory, path);
}

}  // namespace mailmend::posix
