// This system's side of platform/system.h: the devices of a run on a POSIX terminal, and
// what the seam asks besides (the locale, in terminal_output.cpp; the write signals and
// the end by a signal, in devices.cpp).
#include "platform/system.h"

#include <unistd.h>

#include <memory>

#include "display/terminal.h"
#include "platform/screen.h"
#include "posix/devices.h"
#include "posix/linux_change_notices.h"
#include "posix/linux_file_system.h"
#include "posix/random.h"
#include "posix/terminal_guard.h"
#include "posix/terminal_output.h"

namespace mailmend::platform {

namespace {

using display::TerminalOptions;
using display::TerminalView;
using posix::FdTerminalOutput;

std::unique_ptr<TerminalView> ViewOn(ScreenBuffer& screen, FdTerminalOutput* terminal) {
  if (terminal == nullptr)
    return nullptr;
  TerminalOptions options;
  options.colour = ColourWanted();
  options.utf8 = UserLocaleIsUtf8();
  options.size = terminal->Size();
  screen.SetColourShown(options.colour);
  return std::make_unique<TerminalView>(screen, *terminal, options);
}

class PosixDevices : public SystemDevices {
 public:
  explicit PosixDevices(bool may_draw)
      : console_(may_draw),
        terminal_(console_.Interactive() ? std::make_unique<FdTerminalOutput>(STDOUT_FILENO)
                                         : nullptr),
        view_(ViewOn(screen_, terminal_.get())),
        clock_(stop_, [this] { FlushScreen(); }),
        keyboard_(STDIN_FILENO, console_.Interactive(), stop_, [this] { FlushScreen(); }),
        speaker_(clock_, terminal_.get()),
        notices_(stop_, [this] { FlushScreen(); }) {
    if (keyboard_.Reading()) {
      notices_.WakeOnKeys(STDIN_FILENO);
    }
  }

  Platform Bundle() override {
    return Platform{files_, clock_, screen_, keyboard_, speaker_, console_, random_, stop_};
  }
  ChangeNoticeSource& Notices() override { return notices_; }
  FlagFile& Flags() override { return flags_; }
  StdConsole& Transcript() override { return console_; }
  // SIGINT, SIGTERM or SIGHUP.
  int StopSignalReceived() const override { return stop_.Pending(); }
  void RestoreTerminal() override {
    if (view_)
      view_->Restore();
    keyboard_.Restore();
  }
  void SetAfterExitRestore(void (*release)()) override {
    posix::terminal_guard::SetAfterExitRestore(release);
  }

 private:
  void FlushScreen() {
    if (view_)
      view_->Flush();
  }

  // Declared in the order they are needed; destroyed the other way round.
  posix::PosixStopSignal stop_;
  posix::StdConsole console_;
  ScreenBuffer screen_;
  std::unique_ptr<FdTerminalOutput> terminal_;
  std::unique_ptr<TerminalView> view_;
  posix::SystemClock clock_;
  posix::TerminalKeyboard keyboard_;
  display::TerminalSpeaker speaker_;
  posix::LinuxFileSystem files_;
  posix::SystemRandom random_;
  posix::InotifyNotices notices_;
  posix::PosixFlagFile flags_;
};

}  // namespace

std::unique_ptr<SystemDevices> OpenSystem(bool may_draw) {
  return std::make_unique<PosixDevices>(may_draw);
}

const HelpOfSystem& SystemHelp() {
  return kPosixHelp;
}

}  // namespace mailmend::platform
