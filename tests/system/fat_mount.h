// A real FAT file system for the tests of the real binary: an image made by mkfs.vfat and
// mounted read-write through FUSE by fusefat, the FAT driver a machine without the kernel's
// vfat module has. What that mount can and cannot do is listed at the top of
// fat_system_test.cpp.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "message_dir.h"

namespace mailmend::system_test {

class FatMount {
 public:
  // What this machine lacks for such a mount: empty when /dev/fuse can be opened and
  // fusefat, fusermount, mkfs.vfat and fsck.vfat are installed.
  static std::string Unavailable();

  // Makes a fresh image and mounts it; Mounted() tells whether that worked.
  FatMount();
  // Unmounts (lazily when something still holds the mount) and ends fusefat.
  ~FatMount();
  FatMount(const FatMount&) = delete;
  FatMount& operator=(const FatMount&) = delete;

  bool Mounted() const { return mounted_; }
  // Why the mount failed, with the end of fusefat's own log.
  const std::string& Failure() const { return failure_; }
  // The mount point: the FAT's root directory.
  const std::filesystem::path& Root() const { return mount_point_; }

  // FUSE keeps a file that was removed while open under a ".fuse_hidden" name until its
  // last handle is released, which it learns of only after the holder has ended. Waits
  // until no such name is left in `dir`; a failure names those that stayed.
  ::testing::AssertionResult Released(const std::filesystem::path& dir) const;

  // Unmounts, ends fusefat and checks the image with fsck.vfat, which finds what the FUSE
  // driver (not the program) may have broken. Safe to call more than once.
  ::testing::AssertionResult UnmountAndCheck();

 private:
  void Mount();
  bool Unmount();
  std::string LogTail() const;

  TempDir dir_;
  std::filesystem::path image_;
  std::filesystem::path mount_point_;
  std::filesystem::path log_;
  pid_t driver_ = -1;  // the fusefat process, running in the foreground
  bool mounted_ = false;
  std::string failure_;
};

// A test with a FAT of its own: skipped, saying why, where the machine lacks FUSE or the
// tools; failed, with fusefat's log, where they are there and the mount fails all the same.
// The image is checked after the test.
class OnFat : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& Fat() const { return fat_->Root(); }
  FatMount& fat() { return *fat_; }

 private:
  std::optional<FatMount> fat_;
};

}  // namespace mailmend::system_test
