// The usage screen: what is shown, sounded and printed when the command line names neither
// an import nor a strip directory. It writes into the main window, which the run has
// already opened with its starting state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/system.h"
#include "report/main_window.h"

namespace mailmend::shell {

inline constexpr std::string_view kFormatLine =
    "Format: MAILMEND [I=<Import>] [O=<OutPut>] [S=<Strip>] [A=<Audit File>]";

struct UsageLine {
  int row;
  std::string_view text;  // written from column 2; code page 437
};

// The explanation lines in the order they are written, rows 9 to 24.
extern const std::array<UsageLine, 14> kUsageLines;

// A pause of five seconds on the clock.
void FiveSecondPause(platform::TimeSource& time);

// The pause after a run's summary, which any key ends early.
inline constexpr std::int32_t kFinalPauseHundredths = 500;

// Five groups of two tones and a silence, then a five-second pause. No key shortens it; a
// stop signal (`stop`, when given) ends it at once.
void UsageAlert(platform::Speaker& speaker, platform::TimeSource& time,
                const platform::StopSignal* stop = nullptr);

// The format line and the explanation lines as plain lines of text, as a run prints them
// beside the screen: in UTF-8 when `utf8`, else in ASCII.
std::vector<std::string> UsageText(bool utf8);

// What the help text tells that differs by the system the program is built for.
using platform::HelpOfSystem;
using platform::kPosixHelp;
using platform::kWindowsHelp;

// What --help prints: the usage text, unchanged, then a short block of what it does not
// tell, in three parts that each may be changed alone: the switches (one entry for each
// row of kSwitches, shell/command_line.h), the exit statuses in brief and where the manual
// page is.
std::vector<std::string> SwitchLines();
std::vector<std::string> StatusLines(const HelpOfSystem& system = kPosixHelp);
std::vector<std::string> ManualLines(const HelpOfSystem& system = kPosixHelp);
std::vector<std::string> HelpText(bool utf8, const HelpOfSystem& system = kPosixHelp);

// The format line centred in the message line, the explanation lines in the list area,
// then the alert. The format line and the explanation lines are printed too: without a
// person watching, in place of the alert and the pause; on a terminal, once the screen has
// been given back, so that they can still be read.
void ShowUsage(report::MainWindow& window, platform::Platform& platform);

}  // namespace mailmend::shell
