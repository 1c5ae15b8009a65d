#include "fs_test_env.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/error_state.h"
#include "platform/ignore.h"
#include "posix/linux_file_system.h"

namespace mailmend::fs_testing {
namespace {

using platform::err::kNone;

class PosixEnv : public FsEnv {
 public:
  PosixEnv() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mailmend-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed for " << pattern;
    }
    root_ = pattern;
  }
  ~PosixEnv() override {
    CloseWritersElsewhere();
    std::error_code ignored;
    // Tests may leave a directory without permissions behind; give them back first.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
      }
    }
    std::filesystem::remove_all(root_, ignored);
    if (!other_.empty()) {
      std::filesystem::remove_all(other_, ignored);
    }
  }

  platform::FileSystem& Files() override { return files_; }
  const std::string& Root() const override { return root_; }
  void MakeDirectory(const std::string& path) override {
    ASSERT_EQ(::mkdir(path.c_str(), 0777), 0) << path;
  }
  void MakeSymlink(const std::string& target, const std::string& path) override {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  }
  void LinkByOther(const std::string& from, const std::string& to) override {
    ASSERT_EQ(::link(from.c_str(), to.c_str()), 0) << from << " -> " << to;
  }
  void RenameByOther(const std::string& from, const std::string& to) override {
    ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
  }
  void MakeReadOnlyByOther(const std::string& path) override {
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0) << path;
  }
  // A directory in /dev/shm, where that is a file system of its own (a tmpfs).
  std::string DirectoryOnAnotherFileSystem() override {
    struct stat here {};
    struct stat shm {};
    if (other_.empty() && ::stat(root_.c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
        here.st_dev != shm.st_dev) {
      std::string pattern = "/dev/shm/mailmend-test-XXXXXX";
      if (::mkdtemp(pattern.data()) != nullptr) {
        other_ = pattern;
      }
    }
    return other_;
  }
  void OpenForWritingElsewhere(const std::string& path) override {
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      // A plain blocking open, as a writer that knows nothing of leases makes it.
      const int fd = ::open(path.c_str(), O_WRONLY);
      const char opened = fd >= 0 ? '1' : '0';
      platform::Ignore(::write(ready[1], &opened, 1),
                       "a lost answer reads as a failed open, and the test says so");
      // Held until the other end is closed.
      char byte = 0;
      while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char opened = 0;
    ssize_t got = 0;
    do {
      got = ::read(ready[0], &opened, 1);
    } while (got < 0 && errno == EINTR);
    ::close(ready[0]);
    writers_.push_back(Writer{child, hold[1]});
    ASSERT_EQ(opened, '1') << "the other process could not open " << path;
  }
  void CloseWritersElsewhere() override {
    for (const Writer& writer : writers_) {
      ::close(writer.hold);
      int status = 0;
      while (::waitpid(writer.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    writers_.clear();
  }
  std::optional<int> AsOtherUser(const std::function<int(platform::FileSystem&)>& body) override {
    if (::geteuid() != 0) {
      return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) {
        ::_exit(255);
      }
      // A process of its own knows its own user: the file system is made anew after the
      // change of user (the open handles are inherited).
      posix::LinuxFileSystem as_other;
      ::_exit(body(as_other) & 0xff);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
      ADD_FAILURE() << "the other user's process did not end normally";
      return std::nullopt;
    }
    return WEXITSTATUS(status);
  }

 private:
  static constexpr uid_t kOtherUser = 65534;
  struct Writer {
    pid_t pid;
    int hold;  // closed to let the writer go
  };
  posix::LinuxFileSystem files_;
  std::string root_;
  std::string other_;
  std::vector<Writer> writers_;
};

}  // namespace

std::unique_ptr<FsEnv> MakePosixEnv() {
  return std::make_unique<PosixEnv>();
}

// The names become the first part of the test names, so they must differ and keep to letters,
// digits and underscores.
std::vector<FsFactory> FileSystemFactories() {
  return {
      {"Posix", [] { return MakePosixEnv(); }},
      {"Fake", [] { return MakeFakeEnv(); }},
  };
}

}  // namespace mailmend::fs_testing
