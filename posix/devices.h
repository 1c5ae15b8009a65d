// The real clock, stop signals, keyboard and console of a POSIX system.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devices.h"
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

class StdConsole : public platform::Console {
 public:
  // Interactive when standard output is a terminal that can draw and `may_draw` is set.
  explicit StdConsole(bool may_draw = true);
  // For tests: the given descriptors and answers.
  StdConsole(bool interactive, int out_fd, int err_fd, bool utf8 = true);
  ~StdConsole() override;
  StdConsole(const StdConsole&) = delete;
  StdConsole& operator=(const StdConsole&) = delete;

  bool Interactive() const override { return interactive_; }
  bool Utf8() const override { return utf8_; }
  // Lines on both descriptors have their control characters and invalid UTF-8 escaped,
  // so a file name can neither start a line of its own nor reach the terminal as a
  // control sequence. Both are held while interactive, until ReleaseHeld.
  void Out(std::string_view line) override;
  void Err(std::string_view line) override;
  std::string TranscriptLost() const override { return lost_; }
  // Writes the held lines, those for standard output first; from then on lines go out at
  // once. Call it after the terminal has been restored.
  void ReleaseHeld();

 private:
  void WriteOut(const std::string& text);

  bool interactive_;
  int out_fd_;
  bool utf8_;
  int err_fd_;
  bool holding_;
  std::vector<std::string> held_out_;
  std::vector<std::string> held_;
  std::string lost_;
};

// The process goes on when a reader of its output goes away (SIGPIPE) or a file reaches
// the size limit (SIGXFSZ): the failing write reports it, and the run decides what follows.
void IgnoreWriteSignals();

// Ends the process by `signal` with its default action, as a program that did not catch
// it would end: a calling shell then stops too. Returns only when the signal cannot end
// the process.
void DieOf(int signal);

}  // namespace mailmend::posix
