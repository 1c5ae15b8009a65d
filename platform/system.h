// The seam between the program and the system it runs on: everything main() needs of a
// system, declared once. Each system's folder of adapters (posix/, windows/) implements it,
// and the build links the one MAILMEND_SYSTEM names; RealPlatform, the part every system
// shares, is portable.
#pragma once

#include <memory>
#include <string_view>

#include "platform/change_notices.h"
#include "platform/platform.h"

namespace mailmend::platform {

class StdConsole;

// What the help text tells that differs by the system the program is built for: how a stop
// ends the program, and where its manual is.
struct HelpOfSystem {
  std::string_view stop_status;
  std::string_view manual;
};
inline constexpr HelpOfSystem kPosixHelp{"128+n interrupted by signal n", "See mailmend(1)."};
// A stop ends mailmend.exe with STATUS_CONTROL_C_EXIT, which %ERRORLEVEL% reads as a
// negative number; the manual comes as mailmend.txt in the zip.
inline constexpr HelpOfSystem kWindowsHelp{"-1073741510 (0xC000013A) stopped by Ctrl-C",
                                           "See mailmend.txt, beside mailmend.exe."};

// The help this system's users need.
const HelpOfSystem& SystemHelp();

// Whether the user's locale encodes UTF-8. The process's own locale is left as it was.
bool UserLocaleIsUtf8();

// The process goes on when a reader of its output goes away or a file reaches the size
// limit: the failing write reports it, and the run decides what follows.
void IgnoreWriteSignals();

// Ends the process as the stop `signal` (StopSignal::Pending) ends a program that did not
// catch it, so that a calling shell or batch file stops too. Returns only when the stop
// cannot end the process.
void DieOf(int signal);

// The devices and file system of one run as a system makes them, in the order each needs
// the others: what RealPlatform holds of the system.
class SystemDevices {
 public:
  virtual ~SystemDevices() = default;

  // Every device and the file system, for the core.
  virtual Platform Bundle() = 0;
  // The notices of changes a watch waits on, and the flag file.
  virtual ChangeNoticeSource& Notices() = 0;
  virtual FlagFile& Flags() = 0;
  // The console, whose lines are held while the screen is drawn.
  virtual StdConsole& Transcript() = 0;
  // The stop received, or 0.
  virtual int StopSignalReceived() const = 0;
  // Gives the terminal back: its own screen, cursor and modes, the keys not read dropped.
  virtual void RestoreTerminal() = 0;
  // The run is over, the terminal back and the held lines written.
  virtual void Finished() {}
  // Has `release` called when std::exit ends the process with the screen still drawn,
  // once the terminal is back; nullptr calls nothing.
  virtual void SetAfterExitRestore(void (*release)()) = 0;
};

// The system's devices of a run. The terminal is taken over when standard output is one
// that can draw and `may_draw` is set; otherwise nothing is drawn and the console carries
// the transcript.
std::unique_ptr<SystemDevices> OpenSystem(bool may_draw);

// The real platform of one run, built once in main() and handed to the core as a Platform
// bundle.
class RealPlatform {
 public:
  explicit RealPlatform(std::unique_ptr<SystemDevices> devices);
  // Restore(), so that the terminal is back before the held error lines appear.
  ~RealPlatform();
  RealPlatform(const RealPlatform&) = delete;
  RealPlatform& operator=(const RealPlatform&) = delete;

  Platform Bundle() { return devices_->Bundle(); }
  ChangeNoticeSource& Notices() { return devices_->Notices(); }
  FlagFile& Flags() { return devices_->Flags(); }
  // Gives the terminal back, then writes the error lines held back while the screen was
  // drawn, then tells the system the run is over. Safe to call more than once.
  void Restore();
  // The stop received (a signal's number, or the console's event), or 0.
  int StopSignalReceived() const { return devices_->StopSignalReceived(); }

 private:
  std::unique_ptr<SystemDevices> devices_;
};

// Whether the screen may be drawn in colour: NO_COLOR is unset or empty.
bool ColourWanted();

}  // namespace mailmend::platform
