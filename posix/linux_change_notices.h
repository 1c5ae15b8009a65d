// The change notices of Linux (inotify) and the flag file of a POSIX system.
#pragma once

#include <cstdint>
#include <string>

#include "platform/change_notices.h"
#include "posix/devices.h"

namespace mailmend::posix {

// inotify on the one watched directory: a close after writing, a name moved in, a change of
// attributes; and the directory's own removal, move or unmount. The kernel's queue holds the
// notices between waits, so none is lost while a pass goes on, unless it overflows (told).
class InotifyNotices : public platform::ChangeNoticeSource {
 public:
  InotifyNotices(const PosixStopSignal& stop, FlushHook flush);
  ~InotifyNotices() override;
  InotifyNotices(const InotifyNotices&) = delete;
  InotifyNotices& operator=(const InotifyNotices&) = delete;

  // Refuses (err::kNotSupported) network and FUSE file systems: their other writers' changes
  // come without notices.
  platform::Result Watch(const std::string& path) override;
  // Blocks in poll on the notices and the stop signal's pipe, nothing else: an idle watch
  // wakes only when its time is up.
  platform::Notices Wait(std::int32_t hundredths) override;
  // Wakes a wait also when the terminal `fd` has a key to read: the live view's Esc.
  void WakeOnKeys(int fd) { key_fd_ = fd; }

 private:
  // Reads every notice queued into `out`.
  void Drain(platform::Notices& out);

  const PosixStopSignal& stop_;
  FlushHook flush_;
  int fd_ = -1;
  int key_fd_ = -1;
};

// Creates the flag file, or sets its times to now (utimensat): a gateway that waits for it
// sees it at once.
class PosixFlagFile : public platform::FlagFile {
 public:
  platform::Result Raise(const std::string& path) override;
};

}  // namespace mailmend::posix
