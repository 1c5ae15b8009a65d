// File systems for tests that must hold for every implementation: each factory gives a
// file system and an empty root directory in it. Set-up that the FileSystem interface has
// no call for (directories, symbolic links, second names) goes through the environment, and
// so does what sets one system apart from another that the file system does not declare
// itself (Capabilities): which system numbers its errors carry, and what the machine the
// tests run on cannot show of it.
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
  // Another process gives the file `from` a second name `to`, as ln does.
  virtual void LinkByOther(const std::string& from, const std::string& to) = 0;
  // Another process, taking no lock, renames `from` to `to`, replacing what is there.
  virtual void RenameByOther(const std::string& from, const std::string& to) = 0;
  // Another program marks the file read-only, as a sysop does: `attrib +r` on Windows,
  // `chmod a-w` on a POSIX system.
  virtual void MakeReadOnlyByOther(const std::string& path) = 0;
  // Whether a read-only file refuses the removal of its names (Windows) rather than leaving
  // that to its directory (POSIX).
  virtual bool ReadOnlyRefusesRemoval() const { return false; }
  // Another process opens the file for writing and keeps it open until
  // CloseWritersElsewhere().
  virtual void OpenForWritingElsewhere(const std::string& path) = 0;
  virtual void CloseWritersElsewhere() = 0;
  // Runs `body` as another process of an unprivileged user (uid and gid 65534) that shares
  // the open handles, and gives its result (0 to 255); none where no such process can be
  // had (the tests themselves run unprivileged).
  virtual std::optional<int> AsOtherUser(const std::function<int(platform::FileSystem&)>& body) = 0;

  // Another process opens the file for writing and closes it again: the result code of its
  // open (0 when it got in); none where the environment has no such process.
  virtual std::optional<int> TryWritingElsewhere(const std::string& /*path*/) {
    return std::nullopt;
  }

  // An empty directory on another file system than Root()'s, for as long as the environment
  // lives; empty where the environment has none.
  virtual std::string DirectoryOnAnotherFileSystem() { return {}; }

  // The system's own number behind a failure that POSIX reports as `posix_errno`.
  virtual int SystemNumber(int posix_errno) const { return posix_errno; }

  // What the machine the tests run on cannot show of this file system (an emulator's gaps):
  // why not, and what the system itself does; empty where it can be shown.
  enum class Shows {
    kReparsePoints,     // symbolic links seen and refused as such
    kRemovalWhileOpen,  // a name removed while the file is open is gone at once
    kBirthTimes,        // a file's birth time stays as it was
    // names are made, renamed and removed in an open directory renamed since
    kNamesInRenamedDirectories,
    kReplacingAnOpenFile,  // a rename replaces a file that is open, which stays readable
  };
  virtual std::string CannotShow(Shows /*what*/) const { return {}; }

  std::string Path(const std::string& relative) const { return Root() + "/" + relative; }
};

struct FsFactory {
  std::string name;
  std::function<std::unique_ptr<FsEnv>()> make;
};

inline void PrintTo(const FsFactory& factory, std::ostream* out) {
  *out << factory.name;
}

// A declaration as one line, for the tests' output and their failures.
inline std::string CapabilitiesText(const platform::Capabilities& can) {
  const char* const leases[] = {"none", "broken by writers", "keep writers out"};
  auto yes = [](bool b) { return b ? "yes" : "no"; };
  return "name_max " + std::to_string(can.name_max) + ", rename without replacing " +
         yes(can.renames_without_replacing) + ", hard links " + yes(can.hard_links) + ", leases " +
         leases[static_cast<int>(can.leases)] + ", whole-file-system sync " +
         yes(can.syncs_whole_file_system) + ", modes and owners kept " +
         yes(can.keeps_modes_and_owners);
}

// The real file system in a fresh temporary directory (removed afterwards).
std::unique_ptr<FsEnv> MakePosixEnv();
// The in-memory fake.
std::unique_ptr<FsEnv> MakeFakeEnv();
// Every file system the contract holds for.
std::vector<FsFactory> FileSystemFactories();

// Set-up and inspection through the FileSystem interface only (gtest assertions inside).
void WriteNewFile(platform::FileSystem& files, const std::string& path, const std::string& bytes);
std::string ReadWholeFile(platform::FileSystem& files, const std::string& path);

}  // namespace mailmend::fs_testing
