// The real platform of one run on Windows: every device of this system, built once in
// main() and handed to the core as a Platform bundle.
#pragma once

#include <memory>

#include "platform/platform.h"
#include "platform/screen.h"
#include "windows/change_notices.h"
#include "windows/console_view.h"
#include "windows/devices.h"
#include "windows/file_system.h"
#include "windows/random.h"

namespace mailmend::windows {

class RealPlatform {
 public:
  // Takes the console over when standard output is a console and `may_draw` is set;
  // otherwise nothing is drawn and the console carries the transcript.
  explicit RealPlatform(bool may_draw = true);
  // Restore(), so that the console is back before the held error lines appear.
  ~RealPlatform();
  RealPlatform(const RealPlatform&) = delete;
  RealPlatform& operator=(const RealPlatform&) = delete;

  platform::Platform Bundle();
  // The notices of changes a watch waits on, and the flag file.
  platform::ChangeNoticeSource& Notices() { return notices_; }
  platform::FlagFile& Flags() { return flags_; }
  // Gives the console back (its own screen buffer, cursor, input modes), then writes the
  // error lines held back while the screen was drawn, and lets a closing console end the
  // process. Safe to call more than once.
  void Restore();
  // The stop received (kStopCtrlC, kStopCtrlBreak, kStopClosed), or 0.
  int StopSignalReceived() const { return stop_.Pending(); }

 private:
  void FlushScreen();

  // Declared in the order they are needed; destroyed the other way round.
  WindowsStopSignal stop_;
  StdConsole console_;
  platform::ScreenBuffer screen_;
  std::unique_ptr<ConsoleView> view_;
  SystemClock clock_;
  ConsoleKeyboard keyboard_;
  BeepSpeaker speaker_;
  WindowsFileSystem files_;
  SystemRandom random_;
  DirectoryChangeNotices notices_;
  WindowsFlagFile flags_;
};

}  // namespace mailmend::windows
