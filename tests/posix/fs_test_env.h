// File systems for tests that must hold for every implementation: each factory gives a
// file system and an empty root directory in it. Set-up that the FileSystem interface has
// no call for (directories, symbolic links) goes through the environment.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace mailmend::fs_testing {

class FsEnv {
 public:
  virtual ~FsEnv() = default;
  virtual platform::FileSystem& Files() = 0;
  // An existing, empty directory, without a trailing "/".
  virtual const std::string& Root() const = 0;
  virtual void MakeDirectory(const std::string& path) = 0;
  virtual void MakeSymlink(const std::string& target, const std::string& path) = 0;
  // Another process, taking no lock, renames `from` to `to`, replacing what is there.
  virtual void RenameByOther(const std::string& from, const std::string& to) = 0;
  // Another process opens the file for writing and keeps it open until
  // CloseWritersElsewhere().
  virtual void OpenForWritingElsewhere(const std::string& path) = 0;
  virtual void CloseWritersElsewhere() = 0;
  // Runs `body` as another process of an unprivileged user (uid and gid 65534) that shares
  // the open handles, and gives its result (0 to 255); none where no such process can be
  // had (the tests themselves run unprivileged).
  virtual std::optional<int> AsOtherUser(const std::function<int(platform::FileSystem&)>& body) = 0;

  std::string Path(const std::string& relative) const { return Root() + "/" + relative; }
};

struct FsFactory {
  std::string name;
  std::function<std::unique_ptr<FsEnv>()> make;
};

inline void PrintTo(const FsFactory& factory, std::ostream* out) {
  *out << factory.name;
}

// The real file system in a fresh temporary directory (removed afterwards).
std::unique_ptr<FsEnv> MakePosixEnv();
// Every file system the contract holds for.
std::vector<FsFactory> FileSystemFactories();

// Set-up and inspection through the FileSystem interface only (gtest assertions inside).
void WriteNewFile(platform::FileSystem& files, const std::string& path, const std::string& bytes);
std::string ReadWholeFile(platform::FileSystem& files, const std::string& path);

}  // namespace mailmend::fs_testing
