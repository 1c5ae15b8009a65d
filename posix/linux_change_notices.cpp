#include "posix/linux_change_notices.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>

#include "platform/ignore.h"
#include "posix/linux_file_system.h"

namespace mailmend::posix {

using platform::Ignore;
using platform::Result;
namespace err = platform::err;

namespace {

Result SystemFailure(int system_error, const std::string& path) {
  const char* words = std::strerror(system_error);
  return Result(MapSystemError(system_error, path),
                platform::SystemError{system_error, words != nullptr ? words : ""});
}

// statfs's f_type of the file systems whose changes by other machines (or by a FUSE
// daemon's own backing store) reach no inotify watch: NFS, SMB/CIFS (both versions), Ceph,
// 9p, AFS, Coda and every FUSE file system.
constexpr std::array<long, 9> kUnnoticedFileSystems = {0x6969,
                                                       0x517B,
                                                       static_cast<long>(0xFF534D42),
                                                       static_cast<long>(0xFE534D42),
                                                       0x00C36400,
                                                       0x01021997,
                                                       0x5346414F,
                                                       0x73757245,
                                                       0x65735546};

constexpr std::uint32_t kWatched = IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_UNMOUNT | IN_ONLYDIR | IN_EXCL_UNLINK;

std::chrono::steady_clock::time_point Now() {
  return std::chrono::steady_clock::now();
}

}  // namespace

InotifyNotices::InotifyNotices(const PosixStopSignal& stop, FlushHook flush)
    : stop_(stop), flush_(std::move(flush)) {}

InotifyNotices::~InotifyNotices() {
  if (fd_ >= 0) {
    Ignore(::close(fd_), "the watch is only let go of");
  }
}

Result InotifyNotices::Watch(const std::string& path) {
  struct statfs facts {};
  if (::statfs(path.c_str(), &facts) != 0) {
    return SystemFailure(errno, path);
  }
  const long type = static_cast<long>(facts.f_type);
  if (std::find(kUnnoticedFileSystems.begin(), kUnnoticedFileSystems.end(), type) !=
      kUnnoticedFileSystems.end()) {
    return Result(err::kNotSupported);
  }
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return SystemFailure(errno, path);
  }
  if (::inotify_add_watch(fd, path.c_str(), kWatched) < 0) {
    const int error = errno;
    Ignore(::close(fd), "the failure of the watch is what is told");
    return SystemFailure(error, path);
  }
  if (fd_ >= 0) {
    Ignore(::close(fd_), "the earlier watch is replaced");
  }
  fd_ = fd;
  return Result();
}

platform::Notices InotifyNotices::Wait(std::int32_t hundredths) {
  if (flush_) {
    flush_();
  }
  platform::Notices notices;
  const auto deadline = Now() + std::chrono::milliseconds(std::max(hundredths, 0)) * 10;
  while (stop_.Pending() == 0) {
    // Queued notices are taken at once, so a wait of 0 still reads them.
    Drain(notices);
    if (!notices.names.empty() || notices.overflowed || notices.directory_gone) {
      return notices;
    }
    const auto left = deadline - Now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return notices;
    }
    // Rounded up, so that the wait never ends before its time.
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    std::array<pollfd, 3> watched{pollfd{stop_.WakeDescriptor(), POLLIN, 0}, pollfd{fd_, POLLIN, 0},
                                  pollfd{key_fd_, POLLIN, 0}};
    // poll passes over a descriptor of -1 (no pipe, no watch, no terminal).
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(millis));
    if (ready < 0 && errno == EINTR && flush_) {
      flush_();  // a resize may need drawing
    }
    if (ready > 0 && (watched[2].revents & POLLIN) != 0) {
      notices.key_waiting = true;
      Drain(notices);
      return notices;
    }
  }
  return notices;
}

void InotifyNotices::Drain(platform::Notices& out) {
  if (fd_ < 0) {
    return;
  }
  alignas(inotify_event) std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got <= 0) {
      // EAGAIN: nothing more queued. Any other failure leaves the notices to the full scans,
      // which a lost notice would also need.
      if (got < 0 && errno != EAGAIN && errno != EINTR) {
        out.overflowed = true;
      }
      return;
    }
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const char* name = buffer.data() + at + sizeof event;
      at += sizeof event + event.len;
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        out.overflowed = true;
      } else if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) != 0) {
        out.directory_gone = true;
      } else if ((event.mask & IN_ISDIR) == 0 && event.len != 0) {
        std::string told(name, ::strnlen(name, event.len));
        if (std::find(out.names.begin(), out.names.end(), told) == out.names.end()) {
          out.names.push_back(std::move(told));
        }
      }
    }
  }
}

Result PosixFlagFile::Raise(const std::string& path) {
  // Its times set where it exists; made where it does not; set again if somebody made it
  // in the instant between.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0) {
      return Result();
    }
    if (errno != ENOENT) {
      return SystemFailure(errno, path);
    }
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd >= 0) {
      if (::close(fd) != 0) {
        return SystemFailure(errno, path);
      }
      return Result();
    }
    if (errno != EEXIST) {
      return SystemFailure(errno, path);
    }
  }
  return SystemFailure(EEXIST, path);
}

}  // namespace mailmend::posix
