#include "posix/terminal_guard.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "display/terminal_sequences.h"
#include "platform/ignore.h"

namespace mailmend::posix::terminal_guard {

using display::kLeaveSequence;
using platform::Ignore;

namespace {

// Everything below is read by signal handlers: plain data, set before the flag that
// publishes it.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> screen_fd{-1};
std::atomic<int> modes_fd{-1};
termios saved_modes{};
std::atomic<void (*)()> after_exit{nullptr};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previous_actions[std::size(kFatalSignals)];

// A stack of its own for the handler, so a stack overflow can still restore the terminal.
alignas(16) char alternate_stack[64 * 1024];

bool IsDefaultOrIgnore(const struct sigaction& action) {
  if ((action.sa_flags & SA_SIGINFO) != 0)
    return false;
  return action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN;
}

void OnFatalSignal(int signal_number) {
  const int saved_errno = errno;
  RestoreNow();
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] != signal_number)
      continue;
    struct sigaction again = previous_actions[i];
    // An ignored fault would only come back forever: die of it instead.
    if (IsDefaultOrIgnore(again)) {
      again = {};
      again.sa_handler = SIG_DFL;
      sigemptyset(&again.sa_mask);
    }
    sigaction(signal_number, &again, nullptr);
  }
  errno = saved_errno;
  // Delivered when this handler returns (the signal is blocked while it runs); a real
  // fault also happens again at the same instruction, now with the old handler.
  raise(signal_number);
}

void OnExit() {
  RestoreNow();
  if (auto hook = after_exit.load(); hook != nullptr)
    hook();
}

}  // namespace

void InstallOnce() {
  static bool installed = false;
  if (installed)
    return;
  installed = true;

  Ignore(std::atexit(OnExit), "without it the normal path (the destructors) still restores");

  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t mine{};
    mine.ss_sp = alternate_stack;
    mine.ss_size = sizeof alternate_stack;
    Ignore(sigaltstack(&mine, nullptr),
           "without an alternate stack the handler still runs, except after a stack overflow");
  }

  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    if (sigaction(kFatalSignals[i], &action, &previous_actions[i]) != 0) {
      previous_actions[i] = {};
      previous_actions[i].sa_handler = SIG_DFL;
    }
  }
}

void ScreenTakenOver(int fd) {
  screen_fd.store(fd);
}

void ScreenGivenBack() {
  screen_fd.store(-1);
}

bool EnterRawMode(int fd) {
  if (modes_fd.load() >= 0)
    return false;
  if (isatty(fd) == 0)
    return false;
  // A background job that changed the modes of its controlling terminal would be stopped.
  const pid_t foreground = tcgetpgrp(fd);
  if (foreground >= 0 && foreground != getpgrp())
    return false;
  termios modes{};
  if (tcgetattr(fd, &modes) != 0)
    return false;
  saved_modes = modes;
  modes_fd.store(fd);

  modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  // Enter arrives as CR, as on the PC; Ctrl-S and Ctrl-Q are keys, not flow control.
  modes.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &modes) != 0) {
    modes_fd.store(-1);
    Ignore(tcsetattr(fd, TCSANOW, &saved_modes), "the failure to enter is the one to report");
    return false;
  }
  return true;
}

void LeaveRawMode() {
  const int fd = modes_fd.exchange(-1);
  if (fd < 0)
    return;
  // Keys typed while the program had the terminal were meant for it: left there, the
  // shell would take them as a command ("q: command not found").
  Ignore(tcflush(fd, TCIFLUSH), "at worst the keys reach the shell, as without the flush");
  Ignore(tcsetattr(fd, TCSANOW, &saved_modes), "on the way out there is nothing else to try");
}

void RestoreNow() {
  const int screen = screen_fd.exchange(-1);
  if (screen >= 0)
    Ignore(WriteAll(screen, kLeaveSequence), "on the way out there is nothing else to try");
  LeaveRawMode();
}

void SetAfterExitRestore(void (*hook)()) {
  after_exit.store(hook);
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      if (poll(&ready, 1, -1) < 0 && errno != EINTR)
        return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace mailmend::posix::terminal_guard
