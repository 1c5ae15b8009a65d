// The real clock, stop events, keyboard, speaker and console of Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/devices.h"
#include "platform/std_console.h"
#include "platform/time_source.h"

namespace mailmend::windows {

// What the system hands the program for a console handle or an event, kept out of the
// headers' users: a HANDLE.
using SystemHandle = void*;

// Called before every wait, so that the screen is on the console during each pause.
using FlushHook = std::function<void()>;

// The numbers the stop is told by, as the C runtime names the console's events: Ctrl-C is
// SIGINT, Ctrl-Break SIGBREAK, and the console's closing, the user's logoff or the
// system's shutdown end the session as SIGHUP does on POSIX systems.
inline constexpr int kStopCtrlC = 2;
inline constexpr int kStopCtrlBreak = 21;
inline constexpr int kStopClosed = 1;

// What a process ends with when Ctrl-C ended it (STATUS_CONTROL_C_EXIT): a calling batch
// file or scheduler sees a stop, not a failure of its own kind.
inline constexpr std::uint32_t kStoppedExitCode = 0xC000013A;

// Records the first Ctrl-C, Ctrl-Break, or closing of the console, logoff or shutdown; the
// run notices it and ends itself, so the console is given back on the normal path. A
// closing console gives the process a few seconds after its handler returns: the handler
// waits until Finished() (or that time is nearly up) so the summary and audit line are
// written. One may exist at a time.
class WindowsStopSignal : public platform::StopSignal {
 public:
  WindowsStopSignal();
  ~WindowsStopSignal() override;
  WindowsStopSignal(const WindowsStopSignal&) = delete;
  WindowsStopSignal& operator=(const WindowsStopSignal&) = delete;

  int Pending() const override;
  // Set (and kept so) when a stop has arrived, so a wait can watch it beside its own
  // handle; nullptr when it could not be made.
  SystemHandle WakeEvent() const;
  // The run is over and the console given back: a closing console may now end the process.
  void Finished();
};

// The reading of Clock at a time of day: hundredths since midnight plus 1, except the
// single instant 00:00:00.00, which reads 0.
std::int32_t ClockReading(int hour, int minute, int second, int hundredth);

// Nanoseconds since 1 January 1970 of a FILETIME count (100 ns units since 1601).
std::int64_t UnixNsOfFileTime(std::uint64_t file_time);

class SystemClock : public platform::TimeSource {
 public:
  SystemClock(const WindowsStopSignal& stop, FlushHook flush);

  std::int32_t Clock() override;
  // The system time that the file system stamps file times from.
  std::int64_t FileClockNs() override;
  platform::Date Today() override;
  // Waits on the system's tick count, so that a change of the time of day does not stretch
  // or cut the pause; returns early once a stop is pending.
  void Wait(std::int32_t hundredths) override;

 private:
  const WindowsStopSignal& stop_;
  FlushHook flush_;
};

// The byte of a key that went down: its character where it has one of a single byte, 0
// for the keys without one (arrows, function keys), as the PC's BIOS gives them; nothing
// for a shift, control, alt or lock key alone.
std::optional<int> KeyByte(std::uint16_t virtual_key, char16_t character);

class ConsoleKeyboard : public platform::Keyboard {
 public:
  // Reads keys from the console's input when `use_console` is set and standard input is a
  // console; otherwise every wait for a key ends at once.
  ConsoleKeyboard(bool use_console, const WindowsStopSignal& stop, FlushHook flush);
  ~ConsoleKeyboard() override;
  ConsoleKeyboard(const ConsoleKeyboard&) = delete;
  ConsoleKeyboard& operator=(const ConsoleKeyboard&) = delete;

  std::optional<int> WaitKey() override;
  std::optional<int> WaitFreshKey(std::int32_t hundredths) override;
  // Gives the console its own input modes back, with the keys typed and not read dropped,
  // so that they do not reach the command prompt; later waits end at once.
  void Restore();
  bool Reading() const { return input_ != nullptr; }
  // The console's input while keys are read from it, else none.
  SystemHandle Input() const { return input_; }

 private:
  // A key, or nothing when the wait ended (its time, a stop, or the input gone).
  std::optional<int> NextKey(std::optional<std::uint64_t> deadline_ms);

  SystemHandle input_ = nullptr;
  const WindowsStopSignal& stop_;
  FlushHook flush_;
};

// Beep's tones, heard where the machine has a speaker or sound; without a person at the
// console (`audible` false) only their time is waited.
class BeepSpeaker : public platform::Speaker {
 public:
  BeepSpeaker(platform::TimeSource& time, bool audible) : time_(time), audible_(audible) {}
  void Beep(int frequency, int hundredths) override;

 private:
  platform::TimeSource& time_;
  bool audible_;
};

// Whether a standard handle is a console rather than a pipe, a file or nothing.
bool IsConsole(SystemHandle handle);

// The system's words for an error number (GetLastError), without the trailing line end.
std::string SystemMessage(std::uint32_t error);

// Standard output and error as the process's standard handles.
class StdHandles : public platform::StdStreams {
 public:
  std::string WriteOut(std::string_view bytes) override;
  bool WriteErr(std::string_view bytes) override;
};

// The console on the standard handles (platform/std_console.h): lines end in CR LF, as a log
// on Windows does. The handles come first, so that they outlive the lines it still holds.
class StdConsole : private StdHandles, public platform::StdConsole {
 public:
  // Interactive when standard output is a console and `may_draw` is set. A console is
  // written in UTF-16, a pipe or file in UTF-8: every text can be shown.
  explicit StdConsole(bool may_draw = true);
};

// Writes all of `bytes` (UTF-8) to a standard handle: as UTF-16 to a console, as they are to
// a pipe or file. False, with GetLastError telling why, when the handle refuses them.
bool WriteAll(SystemHandle handle, std::string_view bytes);

}  // namespace mailmend::windows
