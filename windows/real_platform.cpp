#include "windows/real_platform.h"

#include <cstdlib>

#include "windows/console_guard.h"

namespace mailmend::windows {

using platform::ScreenBuffer;

namespace {

// The console whose held lines std::exit must still write out.
StdConsole* exit_console = nullptr;

void ReleaseHeldAtExit() {
  if (exit_console != nullptr)
    exit_console->ReleaseHeld();
}

bool NoColourWanted() {
  // Any non-empty value counts, so NO_COLOR=0 also turns colour off.
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && *value != '\0';
}

std::unique_ptr<ConsoleView> ViewOn(ScreenBuffer& screen, bool interactive) {
  if (!interactive)
    return nullptr;
  const bool colour = !NoColourWanted();
  screen.SetColourShown(colour);
  return ConsoleView::Open(screen, colour);
}

}  // namespace

RealPlatform::RealPlatform(bool may_draw)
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
    console_guard::InstallOnce();
    exit_console = &console_;
    console_guard::SetAfterExitRestore(ReleaseHeldAtExit);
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
  // Only the platform that registered itself clears the hook, so exit can't reach a destroyed
  // console; a second call skips this.
  if (exit_console == &console_) {
    console_guard::SetAfterExitRestore(nullptr);
    exit_console = nullptr;
  }
  // Comes last, since a closing console may end the process from here on.
  stop_.Finished();
}

}  // namespace mailmend::windows
