// The real file system of Windows: NT calls relative to open directory handles, with the
// system's errors mapped onto the program's error codes.
#pragma once

#include <string>

#include "platform/file_system.h"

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
  platform::Result SetMode(Handle file, std::uint32_t mode) override;
  platform::Result SetOwner(Handle file, std::uint32_t owner, std::uint32_t group) override;
  bool CanChangeOwner() const override;
  std::uint32_t ProcessUser() const override;
  platform::Result SetMark(Handle file, std::string_view value) override;
  platform::Result ReadMark(Handle file, std::string& value) override;
  platform::Result TakeLease(Handle file) override;
  bool LeaseBroken(Handle file) override;

  platform::Result StatAt(DirHandle at, const std::string& path, platform::FileInfo& out) override;
  platform::Result LinkAt(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                          const std::string& to) override;
  platform::Result LinkOpenFile(Handle file, DirHandle to_dir, const std::string& to) override;
  platform::Result RenameAt(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                            const std::string& to) override;
  platform::Result RemoveAt(DirHandle at, const std::string& path) override;
  std::size_t NameMax(DirHandle dir) override;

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

  std::uint64_t FreeSpace(const std::string& path) override;
  std::string CurrentDirectory() override;
};

}  // namespace mailmend::windows
