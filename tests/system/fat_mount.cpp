#include "fat_mount.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/ignore.h"
#include "stops_support.h"

namespace mailmend::system_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The image. FAT16 with 32 KiB clusters: fusefat breaks a long name whose directory
// entries straddle two clusters when it renames or removes it (a fragment of the name stays
// behind, which fsck.vfat reports), so each directory of the tests must fit in one cluster
// (1,024 entries, a message's name taking two and a temporary file's four). Larger clusters
// crash fusefat. The file is sparse: only what is written takes room.
constexpr std::uintmax_t kImageBytes = 512u << 20;
constexpr const char* kSectorsPerCluster = "64";

constexpr auto kMountLimit = 10s;
constexpr auto kEndLimit = 10s;

// `name` as found in PATH, or in the sbin directories that a user's PATH may lack.
std::string FindTool(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::istringstream parts(path);
    for (std::string dir; std::getline(parts, dir, ':');) {
      dirs.push_back(dir.empty() ? "." : dir);
    }
  }
  for (const char* extra : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    dirs.emplace_back(extra);
  }
  for (const std::string& dir : dirs) {
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// A mount point as /proc/self/mountinfo writes it: blank, TAB, newline and backslash as
// three octal digits after a backslash.
std::string Unescaped(const std::string& field) {
  std::string text;
  for (std::size_t at = 0; at < field.size(); ++at) {
    if (field[at] == '\\' && at + 3 < field.size()) {
      text += static_cast<char>(std::stoi(field.substr(at + 1, 3), nullptr, 8));
      at += 3;
    } else {
      text += field[at];
    }
  }
  return text;
}

// The type of the file system mounted last on `dir` ("fuse.fusefat"), empty when none is.
std::string MountTypeAt(const fs::path& dir) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string type;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) {
      words.push_back(word);
    }
    if (words.size() < 5 || Unescaped(words[4]) != dir.string()) {
      continue;
    }
    for (std::size_t at = 5; at + 1 < words.size(); ++at) {
      if (words[at] == "-") {
        type = words[at + 1];
        break;
      }
    }
  }
  return type;
}

bool IsFuse(const std::string& type) {
  return type == "fuse" || type.starts_with("fuse.");
}

// True once `pid` has ended (and is reaped); `status` tells how.
bool HasEnded(pid_t pid, int& status) {
  const pid_t got = waitpid(pid, &status, WNOHANG);
  return got == pid || (got < 0 && errno == ECHILD);
}

std::string HowItEnded(int status) {
  if (WIFEXITED(status)) {
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "signal " + std::to_string(WTERMSIG(status));
  }
  return "status " + std::to_string(status);
}

}  // namespace

std::string FatMount::Unavailable() {
  std::string missing;
  const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) {
    missing = std::string("/dev/fuse cannot be opened (") + std::strerror(errno) + ")";
  } else {
    platform::Ignore(close(fuse), "only opened to see that it can be");
  }
  std::string tools;
  for (const char* tool : {"fusefat", "fusermount", "mkfs.vfat", "fsck.vfat"}) {
    if (FindTool(tool).empty()) {
      tools += (tools.empty() ? "" : ", ") + std::string(tool);
    }
  }
  if (!tools.empty()) {
    missing += (missing.empty() ? "" : "; ") + ("not installed: " + tools) +
               " (scripts/ensure-tools fusefat mkfs.vfat installs them)";
  }
  return missing;
}

FatMount::FatMount() : dir_("mailmend-fat") {
  Mount();
}

FatMount::~FatMount() {
  if (!Unmount()) {
    ADD_FAILURE() << "the FAT on " << mount_point_ << " stays mounted";
  }
}

void FatMount::Mount() {
  if (dir_.path().empty()) {
    failure_ = "no temporary directory for the image";
    return;
  }
  image_ = dir_.path() / "fat.img";
  log_ = dir_.path() / "fusefat.log";
  std::error_code error;
  { std::ofstream create(image_, std::ios::binary); }
  fs::resize_file(image_, kImageBytes, error);
  if (error) {
    failure_ = "cannot make " + image_.string() + ": " + error.message();
    return;
  }
  const Ended made = RunToEnd({FindTool("mkfs.vfat"), "-F", "16", "-s", kSectorsPerCluster, "-n",
                               "MAILMEND", image_.string()},
                              30s);
  if (!made.exited || made.status != 0) {
    std::ostringstream why;
    why << "mkfs.vfat failed: " << made;
    failure_ = why.str();
    return;
  }
  fs::create_directory(dir_.path() / "mnt", error);
  mount_point_ = fs::canonical(dir_.path() / "mnt", error);
  if (error) {
    failure_ = "cannot make the mount point: " + error.message();
    return;
  }

  // Everything the child needs is made before the fork.
  std::vector<std::string> words = {FindTool("fusefat"),  "-f", "-s", "-o", "rw+", image_.string(),
                                    mount_point_.string()};
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) {
    failure_ = "cannot make " + log_.string() + ": " + std::strerror(errno);
    return;
  }
  const pid_t parent = getpid();
  driver_ = fork();
  if (driver_ == 0) {
    // Only calls that are safe between fork and exec. The driver goes when the test does,
    // even when it dies: on SIGTERM it unmounts.
    platform::Ignore(prctl(PR_SET_PDEATHSIG, SIGTERM),
                     "without it the unmount below still ends the driver");
    if (getppid() != parent) {
      _exit(125);
    }
    // libfuse unmounts on these only when they are at their defaults.
    for (const int stop : {SIGINT, SIGTERM, SIGHUP}) {
      platform::Ignore(signal(stop, SIG_DFL),
                       "libfuse unmounts on these only when they are at their defaults");
    }
    sigset_t none;
    platform::Ignore(sigemptyset(&none), "an empty set cannot fail");
    platform::Ignore(sigprocmask(SIG_SETMASK, &none, nullptr),
                     "a signal left blocked only keeps the driver from unmounting on it");
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(log, STDOUT_FILENO) < 0 ||
        dup2(log, STDERR_FILENO) < 0) {
      _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  platform::Ignore(close(log), "the child has its own copy; ours is not needed");
  if (driver_ < 0) {
    failure_ = std::string("cannot start fusefat: ") + std::strerror(errno);
    return;
  }

  // -f keeps fusefat in the foreground, so the mount is ready only when it shows.
  const auto deadline = std::chrono::steady_clock::now() + kMountLimit;
  while (true) {
    if (IsFuse(MountTypeAt(mount_point_))) {
      mounted_ = true;
      return;
    }
    int status = 0;
    if (HasEnded(driver_, status)) {
      driver_ = -1;
      failure_ =
          "fusefat ended (" + HowItEnded(status) + ") before the mount showed:\n" + LogTail();
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      failure_ = "the mount did not show within 10 s:\n" + LogTail();
      platform::Ignore(Unmount(), "the mount failed already; what is left is cleared away");
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

bool FatMount::Unmount() {
  const std::string fusermount = FindTool("fusermount");
  if (mounted_ && IsFuse(MountTypeAt(mount_point_))) {
    const Ended plain = RunToEnd({fusermount, "-u", mount_point_.string()}, 30s);
    if (!plain.exited || plain.status != 0) {
      // Busy: something of a failed test still holds a file. Detach it from the tree now;
      // the driver is ended below.
      platform::Ignore(RunToEnd({fusermount, "-u", "-z", mount_point_.string()}, 30s),
                       "the driver is ended below either way");
    }
  }
  if (driver_ > 0) {
    int status = 0;
    bool ended = false;
    for (const int signal : {0, SIGTERM, SIGKILL}) {
      if (signal != 0) {
        platform::Ignore(kill(driver_, signal), "a driver that is gone already needs no signal");
      }
      const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
      while (!(ended = HasEnded(driver_, status)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      if (ended) {
        break;
      }
    }
    if (ended) {
      driver_ = -1;
    }
  }
  // A driver killed before it could unmount leaves a dead mount behind.
  if (IsFuse(MountTypeAt(mount_point_))) {
    platform::Ignore(RunToEnd({fusermount, "-u", "-z", mount_point_.string()}, 30s),
                     "what is left is told by the mount check after it");
  }
  mounted_ = IsFuse(MountTypeAt(mount_point_));
  return !mounted_ && driver_ < 0;
}

::testing::AssertionResult FatMount::Released(const fs::path& dir) const {
  const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
  std::string hidden;
  do {
    hidden.clear();
    for (const std::string& name : ListingOrder(dir)) {
      if (name.starts_with(".fuse_hidden")) {
        hidden += " " + name;
      }
    }
    if (hidden.empty()) {
      return ::testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return ::testing::AssertionFailure()
         << "files removed while open are still held after 10 s in " << dir << ":" << hidden;
}

::testing::AssertionResult FatMount::UnmountAndCheck() {
  if (!Unmount()) {
    return ::testing::AssertionFailure() << "cannot unmount the FAT on " << mount_point_;
  }
  const Ended checked = RunToEnd({FindTool("fsck.vfat"), "-n", image_.string()}, 60s);
  if (!checked.exited || checked.status != 0) {
    return ::testing::AssertionFailure()
           << "fsck.vfat finds the image damaged (by the FUSE driver: the program only makes "
              "calls): "
           << checked;
  }
  return ::testing::AssertionSuccess();
}

std::string FatMount::LogTail() const {
  const std::string text = ReadWholeFile(log_.string());
  const std::size_t keep = 2000;
  return text.size() <= keep ? text : "..." + text.substr(text.size() - keep);
}

void OnFat::SetUp() {
  if (const std::string missing = FatMount::Unavailable(); !missing.empty()) {
    GTEST_SKIP() << "no FAT through FUSE on this machine: " << missing;
  }
  fat_.emplace();
  ASSERT_TRUE(fat_->Mounted()) << "cannot mount a FAT through FUSE: " << fat_->Failure();
}

void OnFat::TearDown() {
  if (fat_.has_value() && fat_->Mounted()) {
    EXPECT_TRUE(fat_->UnmountAndCheck());
  }
  fat_.reset();
}

}  // namespace mailmend::system_test
