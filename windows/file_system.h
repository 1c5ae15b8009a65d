// The real file system of Windows: NT calls relative to open directory handles (the
// RootDirectory of an NtCreateFile), with the system's errors mapped onto the program's
// error codes and its own number (the Win32 code) and words kept behind them. Names are
// UTF-8 inside the program and UTF-16 at the system; "/" and "\" both part the components.
//
// What POSIX's calls become here:
// - A symbolic link is any reparse point: opened with FILE_OPEN_REPARSE_POINT and refused
//   where POSIX refuses a link (junctions and cloud placeholders too).
// - Locks (OpenOptions::lock) are byte-range locks far beyond any file's end, taken without
//   waiting, so they keep out other lockers alone and never a reader of the data. Locks on
//   directories, which take no range locks, are the sharing of a second handle that asks for
//   DELETE: shared ones allow each other, an exclusive one allows none.
// - The lease is a second handle of the file that shares reading only: while it is held no
//   writer, renamer or deleter gets in (their open fails with a sharing violation, 32), and
//   it is refused while anybody has the file open for writing. It is never broken, so
//   LeaseBroken is always false. Renaming and removing the leased file go through that
//   handle, which alone may.
// - Files keep ACLs, not permission bits: a file reads as 0600 (0400 when read-only), a
//   directory as 0700, every owner as the process's user, and SetMode keeps the file as the
//   directory's ACL made it. No process may give files away.
// - There is no sync of a whole file system: each file and directory is flushed on its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/worker_pool.h"

namespace mailmend::windows {

class WindowsFileSystem : public platform::FileSystem {
 public:
  WindowsFileSystem();
  ~WindowsFileSystem() override;
  WindowsFileSystem(const WindowsFileSystem&) = delete;
  WindowsFileSystem& operator=(const WindowsFileSystem&) = delete;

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
  // Side by side, on the pool's threads: FlushFileBuffers waits for the disk, and so does a
  // close that frees a removed file's clusters.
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
  platform::Capabilities CapabilitiesOf(DirHandle dir) override;

  std::uint64_t FreeSpace(const std::string& path) override;
  std::string CurrentDirectory() override;

  // The system's handles behind the program's (void* is HANDLE, kept out of this header).
  struct OpenFile {
    void* handle = nullptr;
    // The second handle that keeps writers out (TakeLease); null without one.
    void* guard = nullptr;
    platform::Access access = platform::Access::kRead;
    platform::Lock lock = platform::Lock::kNone;
    platform::FileId id;
  };
  struct OpenDirectory {
    void* handle = nullptr;
    // The handle whose sharing is the directory's lock; null without one.
    void* lock_handle = nullptr;
    platform::Lock lock = platform::Lock::kNone;
    platform::FileId id;
    platform::Capabilities capabilities;
    // The listing: entries read but not yet handed out, and whether it has begun or ended.
    std::vector<platform::DirectoryItem> pending;
    bool listing_started = false;
    bool listing_done = false;
  };

 private:
  const OpenFile* FileOf(Handle file) const;
  OpenDirectory* DirectoryOf(DirHandle dir);
  // Where a call on a name begins: the open directory `at` (none for the current directory)
  // and the name of `path` in it; a handle of no open directory fails as not open.
  struct Place;
  platform::Result PlaceOf(DirHandle at, const std::string& path, Place& out);
  // One of this process's handles that may delete the file `id` while others may not: the
  // lease of a file, the lock of a directory. Null when there is none.
  void* DeletingHandleFor(const platform::FileId& id) const;
  // Whether another handle of this file system holds a lock on `id` that `lock` conflicts
  // with (the system itself tells only other processes' locks apart reliably).
  bool LockedByOtherHandle(const platform::FileId& id, platform::Lock lock, Handle self) const;
  // The operations on names, their failures not yet said of the operation and the name.
  platform::Result OpenAtBare(DirHandle at, const std::string& path, platform::OpenOptions options,
                              Handle& out, platform::FileInfo* facts);
  platform::Result StatAtBare(DirHandle at, const std::string& path, platform::FileInfo& out);
  platform::Result RemoveAtBare(DirHandle at, const std::string& path);
  platform::Result OpenDirectoryAtBare(DirHandle at, const std::string& path,
                                       platform::LastLink last, DirHandle& out);
  platform::Result MakeDirectoryAtBare(DirHandle at, const std::string& name);
  platform::Result RemoveDirectoryAtBare(DirHandle at, const std::string& name);
  // RenameAt, or RenameReplacingAt where `replacing`.
  platform::Result Rename(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                          const std::string& to, bool replacing);

  std::int32_t next_number_ = 1;
  std::map<Handle, OpenFile> files_;
  // For the blocking calls of a batch; only they run there, on handles looked up before.
  platform::WorkerPool workers_{16};
  std::map<DirHandle, std::unique_ptr<OpenDirectory>> directories_;
};

}  // namespace mailmend::windows
