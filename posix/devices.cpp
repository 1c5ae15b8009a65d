#include "posix/devices.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/ignore.h"
#include "platform/system.h"
#include "posix/terminal_guard.h"
#include "posix/terminal_output.h"

namespace mailmend::posix {

using platform::Ignore;
using platform::kHundredthsPerDay;

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler receives nothing but the signal's number, so what it needs lives at namespace scope;
// 0 means that no stop has arrived.
std::atomic<int> stop_pending{0};
int wake_pipe[2] = {-1, -1};
struct sigaction previous_stop_actions[std::size(kStopSignals)];
bool stop_installed[std::size(kStopSignals)] = {};

// Runs between any two instructions of the program, so it keeps to an atomic, a write and errno,
// which it puts back for the interrupted code. The exchange succeeds only from 0, so a second
// signal does not replace the first. The waits here poll the pipe without reading the byte, which
// keeps it readable for later waits.
void OnStopSignal(int signal_number) {
  const int saved_errno = errno;
  int expected = 0;
  stop_pending.compare_exchange_strong(expected, signal_number);
  if (wake_pipe[1] >= 0) {
    const char byte = 1;
    Ignore(write(wake_pipe[1], &byte, 1), "a full pipe is already readable: all a waiter needs");
  }
  errno = saved_errno;
}

bool WasIgnored(const struct sigaction& action) {
  // sa_handler and sa_sigaction may share storage, so sa_handler has a meaning only when
  // SA_SIGINFO is not set.
  if ((action.sa_flags & SA_SIGINFO) != 0)
    return false;
  return action.sa_handler == SIG_IGN;
}

std::chrono::steady_clock::time_point MonotonicNow() {
  // steady_clock is CLOCK_MONOTONIC on this system; read it directly to be sure.
  timespec now{};
  Ignore(clock_gettime(CLOCK_MONOTONIC, &now), "CLOCK_MONOTONIC is always there on Linux");
  return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                               std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace

// The pending signal is cleared and the pipe made before the first handler goes in, so a signal
// that arrives during the set-up is neither wiped out nor left without its wake-up byte.
PosixStopSignal::PosixStopSignal() {
  stop_pending.store(0);
  // Non-blocking, because a handler stuck on a full pipe would hang the program.
  if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_pipe[0] = -1;
    wake_pipe[1] = -1;
  }
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    struct sigaction previous {};
    if (sigaction(kStopSignals[i], nullptr, &previous) != 0 || WasIgnored(previous))
      continue;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: sleeps and reads return at once with EINTR.
    action.sa_flags = 0;
    if (sigaction(kStopSignals[i], &action, &previous_stop_actions[i]) == 0) {
      stop_installed[i] = true;
    }
  }
}

// The old actions go back before the pipe is closed; otherwise a late signal could write its byte
// to a closed descriptor, or to a file that had since been given the same number.
PosixStopSignal::~PosixStopSignal() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (!stop_installed[i])
      continue;
    Ignore(sigaction(kStopSignals[i], &previous_stop_actions[i], nullptr),
           "a handler that stays only notes a stop that nobody asks for");
    stop_installed[i] = false;
  }
  for (int& fd : wake_pipe) {
    if (fd >= 0)
      Ignore(close(fd), "the pipe is only released");
    fd = -1;
  }
}

int PosixStopSignal::Pending() const {
  return stop_pending.load();
}

int PosixStopSignal::WakeDescriptor() const {
  return wake_pipe[0];
}

// 00:00:00.01 reads 2, and 23:59:59.99 reads 8,639,999 + 1 = 8,640,000, the largest value.
// 23:59:60.50 would reach 8,640,051 and is held at that limit.
std::int32_t ClockReading(int hour, int minute, int second, int hundredth) {
  const std::int32_t since_midnight = ((hour * 60 + minute) * 60 + second) * 100 + hundredth;
  if (since_midnight == 0)
    return 0;
  // A leap second must not read past the end of the day.
  return std::min(since_midnight + 1, kHundredthsPerDay);
}

SystemClock::SystemClock(const PosixStopSignal& stop, FlushHook flush)
    : stop_(stop), flush_(std::move(flush)) {}

std::int32_t SystemClock::Clock() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0)
    return 0;
  tm local{};
  if (localtime_r(&now.tv_sec, &local) == nullptr)
    return 0;
  // Dividing nanoseconds by ten million leaves whole hundredths, 0 to 99.
  return ClockReading(local.tm_hour, local.tm_min, local.tm_sec,
                      static_cast<int>(now.tv_nsec / 10'000'000));
}

std::int64_t SystemClock::FileClockNs() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0)
    return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

platform::Date SystemClock::Today() {
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) == nullptr)
    return platform::Date{};
  // tm counts months from 0 and years from 1900, hence the two corrections.
  return platform::Date{local.tm_mday, local.tm_mon + 1, local.tm_year + 1900};
}

void SystemClock::Wait(std::int32_t hundredths) {
  if (flush_)
    flush_();
  if (hundredths <= 0)
    return;
  // The deadline is fixed once, after the flush, so neither the drawing before it nor an
  // interrupted poll lengthens or shortens the pause; 50 hundredths become 500 ms.
  const auto deadline = MonotonicNow() + std::chrono::milliseconds(hundredths) * 10;
  while (stop_.Pending() == 0) {
    const auto left = deadline - MonotonicNow();
    if (left <= std::chrono::steady_clock::duration::zero())
      return;
    // Rounded up, so the wait never ends before its time.
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd wake{stop_.WakeDescriptor(), POLLIN, 0};
    // With no wake pipe the count is 0, and poll serves as a plain sleep that a signal can still
    // interrupt.
    const int ready = poll(&wake, wake.fd >= 0 ? 1 : 0, static_cast<int>(millis));
    if (ready > 0)
      return;  // a stop signal
    if (ready < 0 && errno == EINTR && flush_)
      flush_();  // a resize may need drawing
  }
}

TerminalKeyboard::TerminalKeyboard(int fd, bool use_terminal, const PosixStopSignal& stop,
                                   FlushHook flush)
    : fd_(fd), stop_(stop), flush_(std::move(flush)) {
  if (use_terminal) {
    terminal_guard::InstallOnce();
    reading_ = terminal_guard::EnterRawMode(fd_);
  }
}

TerminalKeyboard::~TerminalKeyboard() {
  Restore();
}

void TerminalKeyboard::Restore() {
  // The flag lets the raw mode be left once, though both a failed read and the destructor may come
  // here.
  if (!reading_)
    return;
  reading_ = false;
  terminal_guard::LeaveRawMode();
}

// Returns the first key typed after the call, or nothing when the time runs out or a stop is
// pending. Without a keyboard to read, the full time is still waited, unlike in WaitKey, which
// returns at once.
std::optional<int> TerminalKeyboard::WaitFreshKey(std::int32_t hundredths) {
  if (flush_)
    flush_();
  if (reading_) {
    Ignore(tcflush(fd_, TCIFLUSH), "keys typed ahead then only end the wait early");
  }
  const auto deadline = MonotonicNow() + std::chrono::milliseconds(hundredths) * 10;
  while (stop_.Pending() == 0) {
    const auto left = deadline - MonotonicNow();
    if (left <= std::chrono::steady_clock::duration::zero())
      return std::nullopt;
    // Rounded up, so the wait never ends before its time.
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // poll passes over a descriptor that is -1 (no wake pipe could be made).
    pollfd watched[2] = {{stop_.WakeDescriptor(), POLLIN, 0}, {fd_, POLLIN, 0}};
    // The keyboard stands last in the array so that a smaller count drops it while the wake pipe
    // is still watched.
    const nfds_t count = reading_ ? 2 : 1;
    const int ready = poll(watched, count, static_cast<int>(millis));
    if (ready < 0) {
      if (errno == EINTR && flush_)
        flush_();  // a resize may need drawing
      continue;
    }
    if (ready == 0 || watched[0].revents != 0)
      continue;  // the time, checked above; or a stop signal, which ends the loop
    if (count == 2 && watched[1].revents != 0) {
      unsigned char key = 0;
      const ssize_t got = read(fd_, &key, 1);
      if (got == 1)
        return key;
      if (got < 0 && (errno == EINTR || errno == EAGAIN))
        continue;
      // The terminal is gone: the rest of the time is waited without it.
      Restore();
    }
  }
  return std::nullopt;
}

// Has no deadline: it blocks until a key, a stop signal or the loss of the terminal. Keys typed
// ahead are kept and returned, since nothing is flushed from the input here.
std::optional<int> TerminalKeyboard::WaitKey() {
  if (flush_)
    flush_();
  while (reading_ && stop_.Pending() == 0) {
    pollfd watched[2] = {{fd_, POLLIN, 0}, {stop_.WakeDescriptor(), POLLIN, 0}};
    // The order is the reverse of WaitFreshKey's, because here the wake pipe is the entry that may
    // have to be dropped.
    const nfds_t count = watched[1].fd >= 0 ? 2 : 1;
    if (poll(watched, count, -1) < 0) {
      if (errno != EINTR)
        return std::nullopt;
      if (flush_)
        flush_();
      continue;
    }
    // Looked at before the keyboard, so a stop wins over a key that arrives at the same moment.
    if (count == 2 && watched[1].revents != 0)
      return std::nullopt;
    if (watched[0].revents == 0)
      continue;
    unsigned char key = 0;
    const ssize_t got = read(fd_, &key, 1);
    if (got == 1)
      return key;
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    // The terminal is gone: there will be no more keys.
    Restore();
    return std::nullopt;
  }
  return std::nullopt;
}

bool IsDrawingTerminal(bool is_tty, const char* term) {
  return is_tty && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

StdConsole::StdConsole(bool may_draw)
    : StdConsole(may_draw && IsDrawingTerminal(isatty(STDOUT_FILENO) != 0, std::getenv("TERM")),
                 STDOUT_FILENO, STDERR_FILENO, platform::UserLocaleIsUtf8()) {}

StdConsole::StdConsole(bool interactive, int out_fd, int err_fd, bool utf8)
    : FdStreams(out_fd, err_fd), platform::StdConsole(*this, interactive, utf8, "\n") {}

std::string FdStreams::WriteOut(std::string_view bytes) {
  if (terminal_guard::WriteAll(out_fd_, bytes))
    return {};
  const char* why = std::strerror(errno);
  return why != nullptr && *why != '\0' ? why : "write error";
}

bool FdStreams::WriteErr(std::string_view bytes) {
  return terminal_guard::WriteAll(err_fd_, bytes);
}

}  // namespace mailmend::posix

namespace mailmend::platform {

void IgnoreWriteSignals() {
  for (const int signal_number : {SIGPIPE, SIGXFSZ}) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    Ignore(sigaction(signal_number, &ignore, nullptr),
           "the signal then keeps its default action: the run may end at a write");
  }
}

// The default action is set before the signal is unblocked, so one already waiting ends the
// process too. Without the unblocking, raise would merely leave a blocked signal pending and
// return.
void DieOf(int signal_number) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  if (sigaction(signal_number, &fallback, nullptr) != 0)
    return;
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  Ignore(sigprocmask(SIG_UNBLOCK, &only, nullptr), "the signal is unblocked where it was taken");
  Ignore(raise(signal_number),
         "when it cannot end the process, DieOf returns and the caller exits");
}

}  // namespace mailmend::platform
