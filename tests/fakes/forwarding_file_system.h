// A FileSystem that passes every call on to another one, for tests that count calls or
// change one answer.
#pragma once

#include "platform/file_system.h"

namespace mailmend::fs_testing {

class ForwardingFileSystem : public platform::FileSystem {
 public:
  // Binds to the inner file system without owning it, so that object must outlive this one.
  explicit ForwardingFileSystem(platform::FileSystem& inner) : inner_(inner) {}

  platform::Result OpenAt(DirHandle at, const std::string& path, platform::OpenOptions options,
                          Handle& out, platform::FileInfo* facts = nullptr) override {
    return inner_.OpenAt(at, path, options, out, facts);
  }
  platform::Result Close(Handle file) override { return inner_.Close(file); }
  platform::Result ReadAt(Handle file, std::uint64_t offset, std::span<char> buffer,
                          std::size_t& got) override {
    return inner_.ReadAt(file, offset, buffer, got);
  }
  platform::Result WriteAt(Handle file, std::uint64_t offset,
                           std::span<const char> bytes) override {
    return inner_.WriteAt(file, offset, bytes);
  }
  platform::Result Truncate(Handle file, std::uint64_t size) override {
    return inner_.Truncate(file, size);
  }
  platform::Result Stat(Handle file, platform::FileInfo& out) override {
    return inner_.Stat(file, out);
  }
  platform::Result SyncData(Handle file) override { return inner_.SyncData(file); }
  platform::Result StartWriteback(Handle file) override { return inner_.StartWriteback(file); }
  platform::Result SetMode(Handle file, std::uint32_t mode) override {
    return inner_.SetMode(file, mode);
  }
  platform::Result SetOwner(Handle file, std::uint32_t owner, std::uint32_t group) override {
    return inner_.SetOwner(file, owner, group);
  }
  bool CanChangeOwner() const override { return inner_.CanChangeOwner(); }
  std::uint32_t ProcessUser() const override { return inner_.ProcessUser(); }
  platform::Result TakeLease(Handle file) override { return inner_.TakeLease(file); }
  bool LeaseBroken(Handle file) override { return inner_.LeaseBroken(file); }
  platform::Result StatAt(DirHandle at, const std::string& path, platform::FileInfo& out) override {
    return inner_.StatAt(at, path, out);
  }
  platform::Result RenameAt(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                            const std::string& to) override {
    return inner_.RenameAt(from_dir, from, to_dir, to);
  }
  platform::Result RenameReplacingAt(DirHandle from_dir, const std::string& from, DirHandle to_dir,
                                     const std::string& to) override {
    return inner_.RenameReplacingAt(from_dir, from, to_dir, to);
  }
  platform::Result RemoveAt(DirHandle at, const std::string& path) override {
    return inner_.RemoveAt(at, path);
  }
  platform::Result OpenDirectoryAt(DirHandle at, const std::string& path, platform::LastLink last,
                                   DirHandle& out) override {
    return inner_.OpenDirectoryAt(at, path, last, out);
  }
  platform::Result CloseDirectory(DirHandle dir) override { return inner_.CloseDirectory(dir); }
  platform::Result ReadDirectory(DirHandle dir,
                                 std::optional<platform::DirectoryItem>& out) override {
    return inner_.ReadDirectory(dir, out);
  }
  platform::Result SyncDirectoryAt(DirHandle dir) override { return inner_.SyncDirectoryAt(dir); }
  platform::Result SyncFileSystem(DirHandle dir) override { return inner_.SyncFileSystem(dir); }
  platform::Result MakeDirectoryAt(DirHandle at, const std::string& name) override {
    return inner_.MakeDirectoryAt(at, name);
  }
  platform::Result RemoveDirectoryAt(DirHandle at, const std::string& name) override {
    return inner_.RemoveDirectoryAt(at, name);
  }
  platform::Result LockDirectory(DirHandle dir, platform::Lock lock) override {
    return inner_.LockDirectory(dir, lock);
  }
  platform::Result MayCreateIn(DirHandle dir) override { return inner_.MayCreateIn(dir); }
  platform::Capabilities CapabilitiesOf(DirHandle dir) override {
    return inner_.CapabilitiesOf(dir);
  }
  std::uint64_t FreeSpace(const std::string& path) override { return inner_.FreeSpace(path); }
  std::string CurrentDirectory() override { return inner_.CurrentDirectory(); }

 protected:
  // Protected so that overrides can reach the wrapped object directly. Being a reference, it can't
  // be null or pointed at another file system later.
  platform::FileSystem& inner_;
};

}  // namespace mailmend::fs_testing
