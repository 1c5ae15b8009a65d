// The real clock, stop signals, keyboard and console of a POSIX system.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/devices.h"
#include "platform/std_console.h"
#include "platform/time_source.h"

namespace mailmend::posix {

// Called before every wait, so that the screen is on the terminal during each pause.
using FlushHook = std::function<void()>;

// Records the first SIGINT, SIGTERM or SIGHUP; the run notices it and ends itself, so the
// terminal is given back on the normal path. Signals that were ignored when the program
// started (nohup, a background job) stay ignored. One may exist at a time.
class PosixStopSignal : public platform::StopSignal {
 public:
  PosixStopSignal();
  ~PosixStopSignal() override;
  PosixStopSignal(const PosixStopSignal&) = delete;
  PosixStopSignal& operator=(const PosixStopSignal&) = delete;

  int Pending() const override;
  // Becomes readable when a stop signal has arrived (and stays so), so a wait can watch it
  // next to its own descriptor; -1 when it could not be made.
  int WakeDescriptor() const;
};

// The reading of Clock at a time of day: hundredths since midnight plus 1, except the
// single instant 00:00:00.00, which reads 0.
std::int32_t ClockReading(int hour, int minute, int second, int hundredth);

class SystemClock : public platform::TimeSource {
 public:
  SystemClock(const PosixStopSignal& stop, FlushHook flush);

  std::int32_t Clock() override;
  // The real-time clock, which the kernel stamps file times from.
  std::int64_t FileClockNs() override;
  platform::Date Today() override;
  // Sleeps on the monotonic clock, so that a change of the time of day does not stretch or
  // cut the pause; returns early once a stop signal is pending.
  void Wait(std::int32_t hundredths) override;

 private:
  const PosixStopSignal& stop_;
  FlushHook flush_;
};

class TerminalKeyboard : public platform::Keyboard {
 public:
  // Reads keys from `fd` in raw mode when `use_terminal` is set and `fd` is a terminal in
  // the foreground; otherwise every wait for a key ends at once.
  TerminalKeyboard(int fd, bool use_terminal, const PosixStopSignal& stop, FlushHook flush);
  ~TerminalKeyboard() override;
  TerminalKeyboard(const TerminalKeyboard&) = delete;
  TerminalKeyboard& operator=(const TerminalKeyboard&) = delete;

  std::optional<int> WaitKey() override;
  std::optional<int> WaitFreshKey(std::int32_t hundredths) override;
  // Gives the terminal its own modes back, with the keys typed and not read dropped, so
  // that they do not reach the shell as a command; later waits end at once.
  void Restore();
  bool Reading() const { return reading_; }

 private:
  int fd_;
  bool reading_ = false;
  const PosixStopSignal& stop_;
  FlushHook flush_;
};

// True when a terminal can draw the screen: it is a terminal and TERM names one that can.
bool IsDrawingTerminal(bool is_tty, const char* term);

// Standard output and error on descriptors.
class FdStreams : public platform::StdStreams {
 public:
  FdStreams(int out_fd, int err_fd) : out_fd_(out_fd), err_fd_(err_fd) {}
  std::string WriteOut(std::string_view bytes) override;
  bool WriteErr(std::string_view bytes) override;

 private:
  int out_fd_;
  int err_fd_;
};

// The console on standard output and error (platform/std_console.h); the descriptors come
// first, so that they outlive the lines it still holds.
class StdConsole : private FdStreams, public platform::StdConsole {
 public:
  // Interactive when standard output is a terminal that can draw and `may_draw` is set.
  explicit StdConsole(bool may_draw = true);
  // For tests: the given descriptors and answers.
  StdConsole(bool interactive, int out_fd, int err_fd, bool utf8 = true);
};

}  // namespace mailmend::posix
