#include "posix/real_platform.h"

#include <unistd.h>

#include <cstdlib>

#include "posix/terminal_guard.h"

namespace mailmend::posix {

using display::TerminalOptions;
using display::TerminalView;
using platform::ScreenBuffer;

namespace {

// The console whose held lines std::exit must still write out.
StdConsole* exit_console = nullptr;

void ReleaseHeldAtExit() {
  if (exit_console != nullptr)
    exit_console->ReleaseHeld();
}

bool NoColourWanted() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && *value != '\0';
}

std::unique_ptr<TerminalView> ViewOn(ScreenBuffer& screen, FdTerminalOutput* terminal) {
  if (terminal == nullptr)
    return nullptr;
  TerminalOptions options;
  options.colour = !NoColourWanted();
  options.utf8 = UserLocaleIsUtf8();
  options.size = terminal->Size();
  screen.SetColourShown(options.colour);
  return std::make_unique<TerminalView>(screen, *terminal, options);
}

}  // namespace

RealPlatform::RealPlatform(bool may_draw)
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
  if (console_.Interactive()) {
    exit_console = &console_;
    terminal_guard::SetAfterExitRestore(ReleaseHeldAtExit);
  }
}

RealPlatform::~RealPlatform() {
  Restore();
}

platform::Platform RealPlatform::Bundle() {
  return platform::Platform{files_, clock_, screen_, keyboard_, speaker_, console_, random_, stop_};
}

void RealPlatform::FlushScreen() {
  if (view_)
    view_->Flush();
}

void RealPlatform::Restore() {
  if (view_)
    view_->Restore();
  keyboard_.Restore();
  console_.ReleaseHeld();
  // Left registered, the hook would reach a destroyed console at exit. A second call finds
  // `exit_console` null and skips this block.
  if (exit_console == &console_) {
    terminal_guard::SetAfterExitRestore(nullptr);
    exit_console = nullptr;
  }
}

}  // namespace mailmend::posix
