// The real file system of Linux: the POSIX *at calls, and Linux's own where they make a
// move safer or cheaper (statx, renameat2, leases, syncfs, sync_file_range), with the
// system's errors mapped onto the program's error codes. A handle's number is the file
// descriptor itself, and every operation on a name is an *at call on its directory's
// descriptor (AT_FDCWD for kCurrentDirectory). What a directory's file system can do
// (CapabilitiesOf) is told by its statfs type: a local file system of POSIX files, FAT,
// FUSE, a network file system, or one of a type it does not know.
//
// Leases: the first TakeLease installs a handler for SIGIO, which Linux sends when a lease
// breaks. It records the broken lease in a table by descriptor and gives the lease up at
// once, so that the writer is not kept waiting; the signal does not end the process. Descriptors
// beyond the table get no lease (err::kAccessDenied).
#pragma once

#include <map>
#include <string>

#include "platform/file_system.h"
#include "platform/worker_pool.h"

namespace mailmend::posix {

class LinuxFileSystem : public platform::FileSystem {
 public:
  LinuxFileSystem();
  ~LinuxFileSystem() override;
  LinuxFileSystem(const LinuxFileSystem&) = delete;
  LinuxFileSystem& operator=(const LinuxFileSystem&) = delete;

  platform::Result OpenAt(DirHandle at, const std::string& path, platform::OpenOptions options,
                          Handle& out, platform::FileInfo* facts = nullptr) override;
  platform::Result Close(Handle file) override;
  platform::Result ReadAt(Handle file, std::uint64_t offset, std::span<char> buffer,
                          std::size_t& got) override;
  platform::Result WriteAt(Handle file, std::uint64_t offset, std::span<const char> bytes) override;
  platform::Result Truncate(Handle file, std::uint64_t size) override;
  platform::Result Stat(Handle file, platform::FileInfo& out) override;
  platform::Result SyncData(Handle file) override;
  platform::Result StartWriteback(Handle file) override;
  // Side by side, on the pool's threads: each fdatasync and close blocks in the kernel alone.
  void SyncDataOfEach(std::span<const Handle> files, std::span<platform::Result> results) override;
  void CloseEach(std::span<const Handle> files, std::span<platform::Result> results) override;
  platform::Result SetMode(Handle file, std::uint32_t mode) override;
  platform::Result SetOwner(Handle file, std::uint32_t owner, std::uint32_t group) override;
  bool CanChangeOwner() const override;
  std::uint32_t ProcessUser() const override;
  platform::Result TakeLease(Handle file) override;
  bool LeaseBroken(Handle file) override;

  platform::Result StatAt(DirHandle at, const std::string& path, platform::FileInfo& out) override;
  platform::Result RenameAt(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                            const std::string& to) override;
  platform::Result RenameReplacingAt(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                                     const std::string& to) override;
  platform::Result RemoveAt(DirHandle at, const std::string& path) override;

  platform::Result OpenDirectoryAt(DirHandle at, const std::string& path, platform::LastLink last,
                                   DirHandle& out) override;
  platform::Result CloseDirectory(DirHandle dir) override;
  platform::Result ReadDirectory(DirHandle dir,
                                 std::optional<platform::DirectoryItem>& out) override;
  platform::Result SyncDirectoryAt(DirHandle dir) override;
  platform::Result SyncFileSystem(DirHandle dir) override;
  platform::Result MakeDirectoryAt(DirHandle at, const std::string& name) override;
  platform::Result RemoveDirectoryAt(DirHandle at, const std::string& name) override;
  platform::Result LockDirectory(DirHandle dir, platform::Lock lock) override;
  platform::Result MayCreateIn(DirHandle dir) override;
  // From the directory's statfs: its type and the longest name it takes.
  platform::Capabilities CapabilitiesOf(DirHandle dir) override;

  std::uint64_t FreeSpace(const std::string& path) override;
  std::string CurrentDirectory() override;

 private:
  // The process's effective user, which cannot change during a run: asked once.
  std::uint32_t user_ = 0;

  // Open directory handles, each with the stream that lists it once it is listed (made
  // from a copy of the descriptor, so that the handle itself stays a base for *at calls).
  // The stream type stays out of this header.
  std::map<DirHandle, void*> directories_;

  // For the blocking calls of a batch.
  platform::WorkerPool workers_;
};

// The program's code for a system error number from an operation on `path`, relative to
// `at`, by the adapter's one table of them. A missing entry counts as a missing directory on
// the way (err::kPathNotFound) when the directory that should hold it does not exist; a
// plain name in an open directory is a missing file.
platform::ErrorCode MapSystemError(int system_error, platform::FileSystem::DirHandle at,
                                   const std::string& path);
inline platform::ErrorCode MapSystemError(int system_error, const std::string& path) {
  return MapSystemError(system_error, platform::FileSystem::kCurrentDirectory, path);
}

}  // namespace mailmend::posix
