// A FileSystem that passes every call on to another one, for tests that count calls or
// change one answer.
#pragma once

#include "platform/file_system.h"

namespace mailmend::fs_testing {

// Each override hands its arguments to the wrapped file system unchanged and returns that call's
// result as it is, so out-parameters are filled by the inner object. A test derives from it and
// overrides just the calls it wants to count or alter, and the rest keep the inner behaviour. The
// class holds no state beyond the reference, so handles opened here are the inner system's own and
// can be used on either object.
class ForwardingFileSystem : public platform::FileSystem {
 public:
  // Keeps a reference and takes no ownership, so the inner file system must outlive this object.
  explicit ForwardingFileSystem(platform::FileSystem& inner) : inner_(inner) {}

  int Open(const std::string& path, platform::OpenOptions options, Handle& out) override {
    return inner_.Open(path, options, out);
  }
  int Close(Handle file) override { return inner_.Close(file); }
  int ReadAt(Handle file, std::uint64_t offset, std::span<char> buffer, std::size_t& got) override {
    return inner_.ReadAt(file, offset, buffer, got);
  }
  int WriteAt(Handle file, std::uint64_t offset, std::span<const char> bytes) override {
    return inner_.WriteAt(file, offset, bytes);
  }
  int Truncate(Handle file, std::uint64_t size) override { return inner_.Truncate(file, size); }
  int Stat(Handle file, platform::FileInfo& out) override { return inner_.Stat(file, out); }
  int SyncData(Handle file) override { return inner_.SyncData(file); }
  int StartWriteback(Handle file) override { return inner_.StartWriteback(file); }
  int StatPath(const std::string& path, platform::FileInfo& out) override {
    return inner_.StatPath(path, out);
  }
  int Link(const std::string& from, const std::string& to) override {
    return inner_.Link(from, to);
  }
  int RenameNoReplace(const std::string& from, const std::string& to) override {
    return inner_.RenameNoReplace(from, to);
  }
  int Remove(const std::string& path) override { return inner_.Remove(path); }
  int SyncDirectory(const std::string& path) override { return inner_.SyncDirectory(path); }
  int OpenDirectory(const std::string& path, DirHandle& out) override {
    return inner_.OpenDirectory(path, out);
  }
  int ReadDirectory(DirHandle dir, std::optional<platform::DirectoryItem>& out) override {
    return inner_.ReadDirectory(dir, out);
  }
  int CloseDirectory(DirHandle dir) override { return inner_.CloseDirectory(dir); }
  std::uint64_t FreeSpace(const std::string& path) override { return inner_.FreeSpace(path); }
  std::string CurrentDirectory() override { return inner_.CurrentDirectory(); }
  [[nodiscard]] int LastSystemError() const override { return inner_.LastSystemError(); }

 protected:
  // Protected so that an override in a subclass can still reach the real call after counting it or
  // changing its arguments.
  platform::FileSystem& inner_;
};

}  // namespace mailmend::fs_testing
