// What only the real file system can show: the mapping of system errors, files that are
// not regular, links across file systems, descriptors on failure paths, a deep cwd.
#include "platform/posix_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fs_test_env.h"
#include "platform/error_state.h"

namespace mailmend::platform {
namespace {

using fs_testing::WriteNewFile;

TEST(PosixFileSystem, MapsSystemErrorsOntoTheCodes) {
  struct Mapping {
    int system_error;
    int code;
  };
  const Mapping mappings[] = {
      {ENOTDIR, err::kPathNotFound},
      {EMFILE, err::kTooManyOpenFiles},
      {ENFILE, err::kTooManyOpenFiles},
      {EACCES, err::kAccessDenied},
      {EPERM, err::kAccessDenied},
      {EROFS, err::kAccessDenied},
      {ELOOP, err::kAccessDenied},
      {ENOMEM, err::kInsufficientMemory},
      {EXDEV, err::kNotSameDevice},
      {EEXIST, err::kFileExists},
      {ENOSPC, err::kDiskFull},
      {EDQUOT, err::kDiskFull},
      {EOPNOTSUPP, err::kNotSupported},
      {ENOTSUP, err::kNotSupported},
      {EIO, err::kGeneralFailure},
      {EBUSY, err::kGeneralFailure},
      {EWOULDBLOCK, err::kGeneralFailure},
      // The file-size limit is no full disk: one message too large fails, the run goes on.
      {EFBIG, err::kGeneralFailure},
  };
  for (const auto& [system_error, code] : mappings) {
    EXPECT_EQ(MapSystemError(system_error, "/"), code) << "errno " << system_error;
  }
  // A missing entry is a missing file when its directory exists, else a missing path.
  EXPECT_EQ(MapSystemError(ENOENT, "/no-such-file-here"), err::kFileNotFound);
  EXPECT_EQ(MapSystemError(ENOENT, "/no-such-dir-here/file"), err::kPathNotFound);
  EXPECT_EQ(MapSystemError(ENOENT, "/no-such-dir-here/"), err::kFileNotFound);
}

TEST(PosixFileSystem, OpensRegularFilesOnly) {
  auto env = fs_testing::MakePosixEnv();
  FileSystem& files = env->Files();
  ASSERT_EQ(::mkfifo(env->Path("fifo").c_str(), 0644), 0);
  env->MakeDirectory(env->Path("dir"));
  FileSystem::Handle file = -1;
  // A FIFO with no writer would block a plain open for ever.
  EXPECT_EQ(files.Open(env->Path("fifo"), {}, file), err::kAccessDenied);
  EXPECT_EQ(files.Open(env->Path("dir"), {}, file), err::kAccessDenied);
  OpenOptions write;
  write.access = Access::kReadWrite;
  EXPECT_EQ(files.Open(env->Path("dir"), write, file), err::kAccessDenied);
}

TEST(PosixFileSystem, KeepsTheSystemsErrorOfTheLastFailure) {
  auto env = fs_testing::MakePosixEnv();
  FileSystem& files = env->Files();
  EXPECT_EQ(files.LastSystemError(), 0);
  FileSystem::DirHandle dir = -1;
  WriteNewFile(files, env->Path("msg"), "x");
  EXPECT_EQ(files.OpenDirectory(env->Path("msg"), dir), err::kPathNotFound);
  EXPECT_EQ(files.LastSystemError(), ENOTDIR);
  // A success after it leaves it, so that cleaning up cannot hide why something failed.
  FileInfo info;
  EXPECT_EQ(files.StatPath(env->Path("msg"), info), err::kNone);
  EXPECT_EQ(files.LastSystemError(), ENOTDIR);
  EXPECT_EQ(files.Remove(env->Path("none")), err::kFileNotFound);
  EXPECT_EQ(files.LastSystemError(), ENOENT);
  // A failure that no errno stands behind says so.
  ASSERT_EQ(::mkfifo(env->Path("fifo").c_str(), 0644), 0);
  FileSystem::Handle file = -1;
  EXPECT_EQ(files.Open(env->Path("fifo"), {}, file), err::kAccessDenied);
  EXPECT_EQ(files.LastSystemError(), 0);
}

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(PosixFileSystem, FailedOpensLeaveNoDescriptorBehind) {
  auto env = fs_testing::MakePosixEnv();
  FileSystem& files = env->Files();
  WriteNewFile(files, env->Path("msg"), "x");
  OpenOptions locked;
  locked.access = Access::kReadWrite;
  locked.lock = Lock::kExclusive;
  FileSystem::Handle holder = -1;
  ASSERT_EQ(files.Open(env->Path("msg"), locked, holder), err::kNone);
  ASSERT_EQ(::mkfifo(env->Path("fifo").c_str(), 0644), 0);
  const int before = OpenDescriptors();
  for (int i = 0; i < 20; ++i) {
    FileSystem::Handle file = -1;
    EXPECT_EQ(files.Open(env->Path("msg"), locked, file), err::kLocked);
    EXPECT_EQ(files.Open(env->Path("fifo"), {}, file), err::kAccessDenied);
    FileSystem::DirHandle dir = -1;
    EXPECT_EQ(files.OpenDirectory(env->Path("msg"), dir), err::kPathNotFound);
    EXPECT_EQ(files.SyncDirectory(env->Path("msg")), err::kPathNotFound);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(files.Close(holder), err::kNone);
}

TEST(PosixFileSystem, LinkAcrossFileSystemsIsNotSameDevice) {
  auto env = fs_testing::MakePosixEnv();
  FileSystem& files = env->Files();
  WriteNewFile(files, env->Path("msg"), "x");
  FileInfo here;
  FileInfo shm;
  ASSERT_EQ(files.StatPath(env->Root(), here), err::kNone);
  if (files.StatPath("/dev/shm", shm) != err::kNone || shm.id.device == here.id.device) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const std::string there = "/dev/shm/mailmend-link-test-" + std::to_string(::getpid());
  EXPECT_EQ(files.Link(env->Path("msg"), there), err::kNotSameDevice);
  EXPECT_EQ(files.RenameNoReplace(env->Path("msg"), there), err::kNotSameDevice);
  EXPECT_EQ(files.StatPath(there, shm), err::kFileNotFound);
}

TEST(PosixFileSystem, FreeSpaceIsWhatTheUserMayUse) {
  auto env = fs_testing::MakePosixEnv();
  struct statvfs facts {};
  ASSERT_EQ(::statvfs(env->Root().c_str(), &facts), 0);
  const std::uint64_t expected = static_cast<std::uint64_t>(facts.f_bavail) * facts.f_frsize;
  const std::uint64_t got = env->Files().FreeSpace(env->Root());
  // Other processes write meanwhile; the figure must be of the same order, not the total.
  EXPECT_GT(got, expected / 2);
  EXPECT_LT(got, expected * 2);
}

TEST(PosixFileSystem, CurrentDirectoryHasNoLengthLimit) {
  auto env = fs_testing::MakePosixEnv();
  const std::string root = env->Root();
  const pid_t child = ::fork();
  if (child == 0) {
    // Deeper than PATH_MAX, reached one step at a time.
    if (::chdir(root.c_str()) != 0) {
      ::_exit(2);
    }
    const std::string step(200, 'd');
    for (int i = 0; i < 30; ++i) {
      if (::mkdir(step.c_str(), 0755) != 0 || ::chdir(step.c_str()) != 0) {
        ::_exit(2);
      }
    }
    PosixFileSystem files;
    const std::string current = files.CurrentDirectory();
    const bool right = current.size() > 6000 && current.starts_with("/") &&
                       current.ends_with("/" + step) && ::access(current.c_str(), F_OK) != 0 &&
                       errno == ENAMETOOLONG;
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace mailmend::platform
