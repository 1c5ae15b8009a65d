// The small red window that tells the user the run has stopped because the drive ran short
// of space, and waits for a key before the run ends.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/platform.h"
#include "platform/screen.h"

namespace mailmend::report {

namespace stop_window {
// 5 rows by 47 columns, centred on the screen.
inline constexpr platform::Rect kArea{11, 17, 15, 63};
inline constexpr std::uint8_t kStopped = 0xCF;  // blinking bright white on red
inline constexpr char kStoppedText[] = "STOPPED";
inline constexpr char kReasonText[] = "DUE TO INSUFFICIENT DRIVE STORAGE";
inline constexpr char kPromptText[] = "Hit any key to continue....";
}  // namespace stop_window

// Shows the window and waits for any key, then restores the screen beneath. `reason` (one
// line, such as which file could not be written) goes to standard error, which the platform
// holds back until the screen is restored; without a terminal nothing is drawn and nothing
// waits.
void ShowStopWindow(platform::Platform& platform, std::string_view reason);

}  // namespace mailmend::report
