// Preloaded into the real program (LD_PRELOAD) to stand for a network file system whose
// answer to a removal is lost: unlinkat removes the name and then says it was not there
// (ENOENT), for every name in or below the directory MAILMEND_ENOENT_DIR. Each such removal
// is told as one line, its directory and name, appended to the file MAILMEND_ENOENT_LOG when
// that is set, so that a test can see that the shim was at work. Every other call goes on
// as usual.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ignore.h"

namespace {

using mailmend::platform::Ignore;

long RealUnlinkAt(int dir, const char* path, int flags) {
  return ::syscall(SYS_unlinkat, dir, path, flags);
}

// The directory that `dir` is open on (the current one for AT_FDCWD); empty when unknown.
std::string DirectoryOf(int dir) {
  char buffer[PATH_MAX];
  if (dir == AT_FDCWD) {
    return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
  }
  const std::string link = "/proc/self/fd/" + std::to_string(dir);
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
    return {};
  }
  return std::string(buffer, static_cast<std::size_t>(length));
}

// Whether the entry `path` of `dir` lies in or below `top`.
bool Below(const std::string& top, int dir, const char* path) {
  std::string full = path[0] == '/' ? std::string(path) : DirectoryOf(dir) + "/" + path;
  const std::size_t slash = full.rfind('/');
  if (slash == std::string::npos) {
    return false;
  }
  full.resize(slash);
  return full == top || full.starts_with(top + "/");
}

void Tell(int dir, const char* path) {
  const char* log = std::getenv("MAILMEND_ENOENT_LOG");
  if (log == nullptr || *log == '\0') {
    return;
  }
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  const std::string line = DirectoryOf(dir) + " " + path + "\n";
  // One write with O_APPEND: lines of several processes do not mix.
  Ignore(::write(fd, line.data(), line.size()), "the test finds the line missing");
  Ignore(::close(fd), "a failing close of a file only appended to changes nothing");
}

}  // namespace

extern "C" int unlinkat(int dir, const char* path, int flags) {
  const char* top = std::getenv("MAILMEND_ENOENT_DIR");
  if (top == nullptr || *top == '\0' || !Below(top, dir, path)) {
    return static_cast<int>(RealUnlinkAt(dir, path, flags));
  }
  if (RealUnlinkAt(dir, path, flags) != 0) {
    return -1;  // a removal that failed tells its own error
  }
  Tell(dir, path);
  errno = ENOENT;
  return -1;
}
