// The stop message: a report of several lines put before the user before the program ends.
// On a terminal it is a framed box that waits for a key; its lines also go to standard
// error, which the platform holds back until the screen is restored, so the report outlives
// the display. Without a terminal only standard error gets them and nothing waits.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace mailmend::errors {

namespace stop_message {
inline constexpr char kPromptText[] = "Hit any key to end the program....";
// Text starts two columns inside the frame and may fill the screen's width but for that.
inline constexpr int kTextWidth = platform::kScreenColumns - 2 * 3;
}  // namespace stop_message

void ShowStopMessage(const std::vector<std::string>& lines, platform::Platform& platform);

}  // namespace mailmend::errors
