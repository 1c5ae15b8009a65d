// What only the real file system can show: the mapping of system errors, files that are
// not regular, renames across file systems, descriptors on failure paths, a deep cwd.
#include "posix/linux_file_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs_test_env.h"
#include "platform/error_state.h"
#include "platform/ignore.h"

namespace mailmend::posix {
namespace {

using platform::Access;
using platform::FileInfo;
using platform::FileSystem;
using platform::Ignore;
using platform::Lock;
using platform::OpenOptions;
using platform::Result;
namespace err = platform::err;

using fs_testing::WriteNewFile;

TEST(LinuxFileSystem, MapsSystemErrorsOntoTheCodes) {
  struct Mapping {
    int system_error;
    platform::ErrorCode code;
  };
  const Mapping mappings[] = {
      {ENOTDIR, err::kPathNotFound},
      {EBADF, err::kFileNotOpen},
      {ENAMETOOLONG, err::kNameTooLong},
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
      // Somebody else holds the lock or the lease that a call asked for without waiting.
      {EWOULDBLOCK, err::kLocked},
      // A directory that still holds entries is refused, as Windows refuses it.
      {ENOTEMPTY, err::kAccessDenied},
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

TEST(LinuxFileSystem, OpensRegularFilesOnly) {
  auto env = fs_testing::MakePosixEnv();
  FileSystem& files = env->Files();
  ASSERT_EQ(::mkfifo(env->Path("fifo").c_str(), 0644), 0);
  env->MakeDirectory(env->Path("dir"));
  FileSystem::Handle file;
  // A FIFO with no writer would block a plain open for ever.
  EXPECT_EQ(files.Open(env->Path("fifo"), {}, file), err::kAccessDenied);
  EXPECT_EQ(files.Open(env->Path("dir"), {}, file), err::kAccessDenied);
  OpenOptions write;
  write.access = Access::kReadWrite;
  EXPECT_EQ(files.Open(env->Path("dir"), write, file), err::kAccessDenied);
}

// A failure carries the system's error of the very call that failed, taken then; a
// failure of the adapter's own reading carries none.
TEST(LinuxFileSystem, AFailureCarriesTheSystemsErrorOfItsOwnCall) {
  auto env = fs_testing::MakePosixEnv();
  FileSystem& files = env->Files();
  FileSystem::DirHandle dir;
  WriteNewFile(files, env->Path("msg"), "x");
  const Result not_a_directory = files.OpenDirectory(env->Path("msg"), dir);
  EXPECT_EQ(not_a_directory, err::kPathNotFound);
  EXPECT_EQ(not_a_directory.System(), (platform::SystemError{ENOTDIR, "Not a directory"}));
  const Result missing = files.Remove(env->Path("none"));
  EXPECT_EQ(missing, err::kFileNotFound);
  EXPECT_EQ(missing.System(), (platform::SystemError{ENOENT, "No such file or directory"}));
  EXPECT_EQ(platform::Describe(missing), "2 - File Not Found (No such file or directory)");
  // A FIFO is refused by what it is, not by a failed call.
  ASSERT_EQ(::mkfifo(env->Path("fifo").c_str(), 0644), 0);
  FileSystem::Handle file;
  const Result fifo = files.Open(env->Path("fifo"), {}, file);
  EXPECT_EQ(fifo, err::kAccessDenied);
  EXPECT_EQ(fifo.System(), platform::SystemError{});
  // A lock somebody holds is told by its code alone, whatever errno said it.
  FileSystem::Handle holder;
  ASSERT_EQ(files.Open(env->Path("msg"), {.lock = Lock::kExclusive}, holder), err::kNone);
  const Result locked = files.Open(env->Path("msg"), {.lock = Lock::kExclusive}, file);
  EXPECT_EQ(locked, err::kLocked);
  EXPECT_EQ(platform::Describe(locked), "32 - File Is Already Locked");
  EXPECT_EQ(files.Close(holder), err::kNone);
}

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(LinuxFileSystem, FailedOpensLeaveNoDescriptorBehind) {
  auto env = fs_testing::MakePosixEnv();
  FileSystem& files = env->Files();
  WriteNewFile(files, env->Path("msg"), "x");
  OpenOptions locked;
  locked.access = Access::kReadWrite;
  locked.lock = Lock::kExclusive;
  FileSystem::Handle holder;
  ASSERT_EQ(files.Open(env->Path("msg"), locked, holder), err::kNone);
  ASSERT_EQ(::mkfifo(env->Path("fifo").c_str(), 0644), 0);
  const int before = OpenDescriptors();
  for (int i = 0; i < 20; ++i) {
    FileSystem::Handle file;
    EXPECT_EQ(files.Open(env->Path("msg"), locked, file), err::kLocked);
    EXPECT_EQ(files.Open(env->Path("fifo"), {}, file), err::kAccessDenied);
    FileSystem::DirHandle dir;
    EXPECT_EQ(files.OpenDirectory(env->Path("msg"), dir), err::kPathNotFound);
    EXPECT_EQ(files.SyncDirectory(env->Path("msg")), err::kPathNotFound);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(files.Close(holder), err::kNone);
}

TEST(LinuxFileSystem, RenameAcrossFileSystemsIsNotSameDevice) {
  auto env = fs_testing::MakePosixEnv();
  FileSystem& files = env->Files();
  WriteNewFile(files, env->Path("msg"), "x");
  FileInfo here;
  FileInfo shm;
  ASSERT_EQ(files.StatPath(env->Root(), here), err::kNone);
  if (files.StatPath("/dev/shm", shm) != err::kNone || shm.id.device == here.id.device) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const std::string there = "/dev/shm/mailmend-rename-test-" + std::to_string(::getpid());
  EXPECT_EQ(files.RenameNoReplace(env->Path("msg"), there), err::kNotSameDevice);
  EXPECT_EQ(files.StatPath(there, shm), err::kFileNotFound);
}

TEST(LinuxFileSystem, FreeSpaceIsWhatTheUserMayUse) {
  auto env = fs_testing::MakePosixEnv();
  struct statvfs facts {};
  ASSERT_EQ(::statvfs(env->Root().c_str(), &facts), 0);
  const std::uint64_t expected = static_cast<std::uint64_t>(facts.f_bavail) * facts.f_frsize;
  const std::uint64_t got = env->Files().FreeSpace(env->Root());
  // Other processes write meanwhile; the figure must be of the same order, not the total.
  EXPECT_GT(got, expected / 2);
  EXPECT_LT(got, expected * 2);
}

TEST(LinuxFileSystem, CurrentDirectoryHasNoLengthLimit) {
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
    LinuxFileSystem files;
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

// Runs `body` in a child process and gives its exit status (-1 when it did not exit).
int InChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ReadByte(int fd, char& byte) {
  for (;;) {
    const ssize_t got = ::read(fd, &byte, 1);
    if (got >= 0 || errno != EINTR) {
      return got == 1;
    }
  }
}

// Another process opens the leased file for writing, twice, without waiting. The first
// open finds the lease and starts its break; by the time it has said so, the lease must
// have been noticed and given up, so that the second open gets in at once: a writer that
// waits (as one normally does) is not kept waiting. 0 when all of that held.
int BreakLeaseFromAnotherProcess(FileSystem& files, FileSystem::Handle reader,
                                 const std::string& path) {
  int told[2];
  int go[2];
  if (::pipe(told) != 0 || ::pipe(go) != 0) {
    return 10;
  }
  const pid_t writer = ::fork();
  if (writer == 0) {
    // Without its own copy of the go's other end, a writer whose parent died sees the end.
    Ignore(::close(go[1]), "a writer that keeps it waits for a go that may never come");
    const int first = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    const char found_lease = first < 0 && errno == EWOULDBLOCK ? '1' : '0';
    Ignore(::write(told[1], &found_lease, 1), "a lost answer fails the test in the parent");
    char byte = 0;
    Ignore(ReadByte(go[0], byte), "without the go the second open still tells");
    const int second = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ::_exit(found_lease == '1' && second >= 0 ? 0 : 1);
  }
  char found_lease = 0;
  const bool heard = ReadByte(told[0], found_lease);
  const bool broken = files.LeaseBroken(reader);
  Ignore(::write(go[1], "g", 1), "a writer that waits in vain ends with the pipe");
  int status = 0;
  while (::waitpid(writer, &status, 0) < 0 && errno == EINTR) {
  }
  for (const int fd : {told[0], told[1], go[0], go[1]}) {
    ::close(fd);
  }
  if (!heard || found_lease != '1') {
    return 11;  // the writer found no lease
  }
  if (!broken) {
    return 12;  // the break went unnoticed
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 13;  // 13: still held
}

TEST(LinuxFileSystem, ALeaseBreakIsNoticedAndTheLeaseGivenUpAtOnce) {
  auto env = fs_testing::MakePosixEnv();
  FileSystem& files = env->Files();
  WriteNewFile(files, env->Path("msg"), "x");
  FileSystem::Handle reader;
  ASSERT_EQ(files.Open(env->Path("msg"), {}, reader), err::kNone);
  ASSERT_EQ(files.TakeLease(reader), err::kNone);
  EXPECT_EQ(BreakLeaseFromAnotherProcess(files, reader, env->Path("msg")), 0);
  EXPECT_TRUE(files.LeaseBroken(reader));
  EXPECT_EQ(files.Close(reader), err::kNone);
  // A later file with the same descriptor number starts without a broken lease.
  ASSERT_EQ(files.Open(env->Path("msg"), {}, reader), err::kNone);
  EXPECT_FALSE(files.LeaseBroken(reader));
  EXPECT_EQ(files.Close(reader), err::kNone);
}

// Opens each of `paths` for writing without waiting, as a writer in another process does,
// and says on `told` whether every open found a lease in its way ('1') or not ('0'); then,
// once `go` says so, opens each again and exits with 0 when every one got in at once: the
// lease was given up, the writer is not kept waiting.
pid_t StartWriter(const std::vector<std::string>& paths, const int (&told)[2], const int (&go)[2]) {
  const pid_t writer = ::fork();
  if (writer == 0) {
    Ignore(::close(go[1]), "a writer that keeps it waits for a go that may never come");
    bool found_leases = true;
    for (const std::string& path : paths) {
      const int first = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      found_leases = found_leases && first < 0 && errno == EWOULDBLOCK;
    }
    const char answer = found_leases ? '1' : '0';
    Ignore(::write(told[1], &answer, 1), "a lost answer fails the test in the parent");
    char byte = 0;
    Ignore(ReadByte(go[0], byte), "without the go the second opens still tell");
    bool got_in = true;
    for (const std::string& path : paths) {
      got_in = got_in && ::open(path.c_str(), O_WRONLY | O_NONBLOCK) >= 0;
    }
    ::_exit(found_leases && got_in ? 0 : 1);
  }
  return writer;
}

// No room for the lease's own signal (no signal may be queued): Linux sends a plain SIGIO
// instead, which names no descriptor and by default ends the process. The process lives on,
// and the break is told for the leased file that was broken, not for the other.
TEST(LinuxFileSystem, ALeaseBreakSentAsPlainSigioIsNoticedForItsFile) {
  auto env = fs_testing::MakePosixEnv();
  FileSystem& files = env->Files();
  WriteNewFile(files, env->Path("broken"), "x");
  WriteNewFile(files, env->Path("kept"), "x");
  const int status = InChild([&] {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_SIGPENDING, &none) != 0) {
      return 40;
    }
    FileSystem::Handle broken;
    FileSystem::Handle kept;
    if (files.Open(env->Path("broken"), {}, broken) != err::kNone ||
        files.Open(env->Path("kept"), {}, kept) != err::kNone ||
        files.TakeLease(broken) != err::kNone || files.TakeLease(kept) != err::kNone) {
      return 41;
    }
    if (const int result = BreakLeaseFromAnotherProcess(files, broken, env->Path("broken"));
        result != 0) {
      return result;
    }
    if (files.LeaseBroken(kept)) {
      return 42;  // told for the wrong file
    }
    // The other lease still holds, and its own break is told in turn.
    if (const int result = BreakLeaseFromAnotherProcess(files, kept, env->Path("kept"));
        result != 0) {
      return result + 20;
    }
    return files.Close(broken) == err::kNone && files.Close(kept) == err::kNone ? 0 : 43;
  });
  // -1: the process was ended by a signal (SIGIO).
  EXPECT_EQ(status, 0);
}

// Breaks that come while SIGIO is blocked arrive as one SIGIO: every broken lease is told
// by it, and given up, and the lease nobody broke is kept.
TEST(LinuxFileSystem, BreaksMergedIntoOneSigioAreEachNoticed) {
  auto env = fs_testing::MakePosixEnv();
  FileSystem& files = env->Files();
  for (const char* name : {"first", "second", "kept"}) {
    WriteNewFile(files, env->Path(name), "x");
  }
  const int status = InChild([&] {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_SIGPENDING, &none) != 0) {
      return 50;
    }
    FileSystem::Handle first;
    FileSystem::Handle second;
    FileSystem::Handle kept;
    if (files.Open(env->Path("first"), {}, first) != err::kNone ||
        files.Open(env->Path("second"), {}, second) != err::kNone ||
        files.Open(env->Path("kept"), {}, kept) != err::kNone ||
        files.TakeLease(first) != err::kNone || files.TakeLease(second) != err::kNone ||
        files.TakeLease(kept) != err::kNone) {
      return 51;
    }
    sigset_t sigio;
    sigemptyset(&sigio);
    sigaddset(&sigio, SIGIO);
    if (::sigprocmask(SIG_BLOCK, &sigio, nullptr) != 0) {
      return 52;
    }
    int told[2];
    int go[2];
    if (::pipe(told) != 0 || ::pipe(go) != 0) {
      return 53;
    }
    const pid_t writer = StartWriter({env->Path("first"), env->Path("second")}, told, go);
    char found_leases = 0;
    const bool heard = ReadByte(told[0], found_leases);
    sigset_t pending;
    const bool sigio_pending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGIO) == 1;
    // Delivered here, once.
    if (::sigprocmask(SIG_UNBLOCK, &sigio, nullptr) != 0) {
      return 54;
    }
    const bool told_right =
        files.LeaseBroken(first) && files.LeaseBroken(second) && !files.LeaseBroken(kept);
    Ignore(::write(go[1], "g", 1), "a writer that waits in vain ends with the pipe");
    int writer_status = 0;
    while (::waitpid(writer, &writer_status, 0) < 0 && errno == EINTR) {
    }
    if (!heard || found_leases != '1') {
      return 55;  // the writer found no lease
    }
    if (!sigio_pending) {
      return 77;  // the system found room for the lease's own signal after all
    }
    if (!told_right) {
      return 56;
    }
    if (!WIFEXITED(writer_status) || WEXITSTATUS(writer_status) != 0) {
      return 57;  // a broken lease still held
    }
    return 0;
  });
  if (status == 77) {
    GTEST_SKIP() << "this system queued the lease's signal without room for it";
  }
  // -1: the process was ended by a signal (SIGIO).
  EXPECT_EQ(status, 0);
}

// Not root: a lease only on one's own files. The process that is told of the break by its
// signal lives on (by default that signal would end it).
TEST(LinuxFileSystem, AnUnprivilegedOwnerLeasesItsOwnFileOnly) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  auto env = fs_testing::MakePosixEnv();
  LinuxFileSystem files;
  ASSERT_EQ(::chmod(env->Root().c_str(), 0755), 0);
  WriteNewFile(files, env->Path("theirs"), "x");
  WriteNewFile(files, env->Path("mine"), "x");
  ASSERT_EQ(::chmod(env->Path("theirs").c_str(), 0644), 0);
  ASSERT_EQ(::chown(env->Path("mine").c_str(), 65534, 65534), 0);
  const int status = InChild([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      return 20;
    }
    FileSystem::Handle theirs;
    FileSystem::Handle mine;
    if (files.Open(env->Path("theirs"), {}, theirs) != err::kNone ||
        files.Open(env->Path("mine"), {}, mine) != err::kNone) {
      return 21;
    }
    if (files.TakeLease(theirs) != err::kAccessDenied) {
      return 22;
    }
    if (files.TakeLease(mine) != err::kNone) {
      return 23;
    }
    return BreakLeaseFromAnotherProcess(files, mine, env->Path("mine"));
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace mailmend::posix
