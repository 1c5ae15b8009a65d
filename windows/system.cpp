// This system's side of platform/system.h: the devices of a run on a Windows console, and
// what the seam asks besides (the locale, the write signals and the end by a stop, in
// devices.cpp).
#include "platform/system.h"

#include <memory>

#include "platform/screen.h"
#include "windows/change_notices.h"
#include "windows/console_guard.h"
#include "windows/console_view.h"
#include "windows/devices.h"
#include "windows/file_system.h"
#include "windows/random.h"

namespace mailmend::platform {

namespace {

using windows::ConsoleView;

std::unique_ptr<ConsoleView> ViewOn(ScreenBuffer& screen, bool interactive) {
  if (!interactive)
    return nullptr;
  const bool colour = ColourWanted();
  screen.SetColourShown(colour);
  return ConsoleView::Open(screen, colour);
}

class WindowsDevices : public SystemDevices {
 public:
  explicit WindowsDevices(bool may_draw)
      : console_(may_draw),
        view_(ViewOn(screen_, console_.Interactive())),
        clock_(stop_, [this] { FlushScreen(); }),
        keyboard_(console_.Interactive(), stop_, [this] { FlushScreen(); }),
        speaker_(clock_, console_.Interactive()),
        notices_(stop_, [this] { FlushScreen(); }) {
    if (keyboard_.Reading()) {
      notices_.WakeOnKeys(&keyboard_);
    }
    if (console_.Interactive()) {
      windows::console_guard::InstallOnce();
    }
  }

  Platform Bundle() override {
    return Platform{files_, clock_, screen_, keyboard_, speaker_, console_, random_, stop_};
  }
  ChangeNoticeSource& Notices() override { return notices_; }
  FlagFile& Flags() override { return flags_; }
  StdConsole& Transcript() override { return console_; }
  // kStopCtrlC, kStopCtrlBreak or kStopClosed.
  int StopSignalReceived() const override { return stop_.Pending(); }
  // The console's own screen buffer, cursor and input modes.
  void RestoreTerminal() override {
    if (view_)
      view_->Restore();
    keyboard_.Restore();
  }
  // Lets a closing console end the process.
  void Finished() override { stop_.Finished(); }
  void SetAfterExitRestore(void (*release)()) override {
    windows::console_guard::SetAfterExitRestore(release);
  }

 private:
  void FlushScreen() {
    if (view_)
      view_->Flush();
  }

  // Declared in the order they are needed; destroyed the other way round.
  windows::WindowsStopSignal stop_;
  windows::StdConsole console_;
  ScreenBuffer screen_;
  std::unique_ptr<ConsoleView> view_;
  windows::SystemClock clock_;
  windows::ConsoleKeyboard keyboard_;
  windows::BeepSpeaker speaker_;
  windows::WindowsFileSystem files_;
  windows::SystemRandom random_;
  windows::DirectoryChangeNotices notices_;
  windows::WindowsFlagFile flags_;
};

}  // namespace

std::unique_ptr<SystemDevices> OpenSystem(bool may_draw) {
  return std::make_unique<WindowsDevices>(may_draw);
}

const HelpOfSystem& SystemHelp() {
  return kWindowsHelp;
}

}  // namespace mailmend::platform
