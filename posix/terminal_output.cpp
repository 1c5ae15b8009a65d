#include "posix/terminal_output.h"

#include <langinfo.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <string>

#include "platform/ignore.h"
#include "platform/system.h"
#include "posix/terminal_guard.h"

namespace mailmend::platform {

bool UserLocaleIsUtf8() {
  // The first of these that is set and not empty decides, as for setlocale itself.
  std::string_view chosen;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      chosen = value;
      break;
    }
  }
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  const std::string previous = current != nullptr ? current : "C";
  bool utf8 = false;
  if (std::setlocale(LC_CTYPE, "") != nullptr) {
    const char* codeset = nl_langinfo(CODESET);
    utf8 = codeset != nullptr && display::LocaleNameIsUtf8(codeset);
  } else {
    // The locale is not installed here, but the terminal still speaks what it names.
    utf8 = display::LocaleNameIsUtf8(chosen);
  }
  Ignore(std::setlocale(LC_CTYPE, previous.c_str()),
         "the locale it was set from is one this system had");
  return utf8;
}

}  // namespace mailmend::platform

namespace mailmend::posix {

using display::TerminalSize;
using platform::Ignore;

namespace {

std::atomic<int> resize_pending{0};
struct sigaction previous_winch {};

void OnWindowChange(int) {
  resize_pending.store(1);
}

}  // namespace

FdTerminalOutput::FdTerminalOutput(int fd) : fd_(fd) {
  terminal_guard::InstallOnce();
  struct sigaction action {};
  action.sa_handler = OnWindowChange;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait wakes up and can redraw at once.
  action.sa_flags = 0;
  // Cleared before the handler goes in: a mark left by an earlier terminal is dropped, and a
  // resize arriving right after the installation is kept.
  resize_pending.store(0);
  if (sigaction(SIGWINCH, &action, &previous_winch) != 0) {
    previous_winch = {};
    previous_winch.sa_handler = SIG_DFL;
  }
}

FdTerminalOutput::~FdTerminalOutput() {
  Ignore(sigaction(SIGWINCH, &previous_winch, nullptr),
         "a handler that stays only marks a resize nobody waits for");
}

void FdTerminalOutput::Write(std::string_view bytes) {
  // The first failed write is final, so later output is dropped without touching the descriptor
  // again.
  if (broken_)
    return;
  if (!terminal_guard::WriteAll(fd_, bytes))
    broken_ = true;
}

void FdTerminalOutput::TookOver() {
  terminal_guard::ScreenTakenOver(fd_);
}

void FdTerminalOutput::GaveBack() {
  terminal_guard::ScreenGivenBack();
}

std::optional<TerminalSize> FdTerminalOutput::Resized() {
  // The flag is cleared before the size is read, so a resize during the reading sets it again and
  // is reported by the next call. Several signals between two calls count as one.
  if (resize_pending.exchange(0) == 0)
    return std::nullopt;
  return Size();
}

TerminalSize FdTerminalOutput::Size() const {
  winsize size{};
  if (ioctl(fd_, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
    return {};
  return TerminalSize{size.ws_row, size.ws_col};
}

}  // namespace mailmend::posix
