// The real platform of one run: every device of this system, built once in main() and
// handed to the core as a Platform bundle.
#pragma once

#include <memory>

#include "display/terminal.h"
#include "platform/platform.h"
#include "platform/screen.h"
#include "posix/devices.h"
#include "posix/linux_change_notices.h"
#include "posix/linux_file_system.h"
#include "posix/random.h"
#include "posix/terminal_output.h"

namespace mailmend::posix {

class RealPlatform {
 public:
  // Takes the terminal over when standard output is a terminal that can draw and
  // `may_draw` is set; otherwise nothing is drawn and the console carries the transcript.
  explicit RealPlatform(bool may_draw = true);
  // Restore(), so that the terminal is back before the held error lines appear.
  ~RealPlatform();
  RealPlatform(const RealPlatform&) = delete;
  RealPlatform& operator=(const RealPlatform&) = delete;

  platform::Platform Bundle();
  // The notices of changes a watch waits on, and the flag file.
  platform::ChangeNoticeSource& Notices() { return notices_; }
  platform::FlagFile& Flags() { return flags_; }
  // Gives the terminal back (main screen, cursor, modes), then writes the error lines held
  // back while the screen was drawn. Safe to call more than once.
  void Restore();
  // The stop signal received (SIGINT, SIGTERM, SIGHUP), or 0.
  int StopSignalReceived() const { return stop_.Pending(); }

 private:
  void FlushScreen();

  // Declared in the order they are needed; destroyed the other way round.
  PosixStopSignal stop_;
  StdConsole console_;
  platform::ScreenBuffer screen_;
  std::unique_ptr<FdTerminalOutput> terminal_;
  std::unique_ptr<display::TerminalView> view_;
  SystemClock clock_;
  TerminalKeyboard keyboard_;
  display::TerminalSpeaker speaker_;
  LinuxFileSystem files_;
  SystemRandom random_;
  InotifyNotices notices_;
  PosixFlagFile flags_;
};

}  // namespace mailmend::posix
