// The change notices of Windows (ReadDirectoryChangesW) and its flag file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/change_notices.h"
#include "windows/devices.h"

namespace mailmend::windows {

// ReadDirectoryChangesW on the one watched directory, overlapped: names added, renamed to,
// written or given new attributes. Windows tells no close, so each write of a message is a
// notice, and the settle timer waits for the last. A buffer the system could not fill (too
// many changes at once) is told as an overflow.
class DirectoryChangeNotices : public platform::ChangeNoticeSource {
 public:
  DirectoryChangeNotices(const WindowsStopSignal& stop, FlushHook flush);
  ~DirectoryChangeNotices() override;
  DirectoryChangeNotices(const DirectoryChangeNotices&) = delete;
  DirectoryChangeNotices& operator=(const DirectoryChangeNotices&) = delete;

  // Refuses (err::kNotSupported) a directory on a network drive: the changes that other
  // machines make there may come without notices.
  platform::Result Watch(const std::string& path) override;
  platform::Notices Wait(std::int32_t hundredths) override;
  // Wakes a wait also when a key goes down on the console that `keys` reads: the live view's
  // Esc.
  void WakeOnKeys(const ConsoleKeyboard* keys) { keys_ = keys; }

 private:
  // Asks for the next notices; false when the directory no longer gives any.
  bool Ask();
  void Release();
  // Reads what the finished read of notices brought.
  void Take(platform::Notices& notices);
  // Whether a key that went down waits to be read on the console `input`.
  bool KeyWaiting(SystemHandle input);

  const WindowsStopSignal& stop_;
  const ConsoleKeyboard* keys_ = nullptr;
  FlushHook flush_;
  SystemHandle directory_ = nullptr;
  SystemHandle event_ = nullptr;
  // The OVERLAPPED of the read in progress, kept as bytes so that this header names no
  // system type.
  std::vector<unsigned char> overlapped_;
  std::vector<unsigned long> buffer_;
  bool asked_ = false;
};

// Creates the flag file, or sets its time of last write to now.
class WindowsFlagFile : public platform::FlagFile {
 public:
  platform::Result Raise(const std::string& path) override;
};

}  // namespace mailmend::windows
