// The sequences that take the terminal over and give it back. They stand apart from the
// display (terminal.h) because the system's guard (posix/terminal_guard.h), which gives the
// terminal back at an abnormal end, needs them too, and nothing else of the display.
#pragma once

#include <string_view>

namespace mailmend::display {

// The alternate screen (the user's own screen is kept aside) with the cursor hidden.
inline constexpr std::string_view kEnterSequence = "\x1b[?1049h\x1b[?25l";
// Plain attributes, the cursor shown again, the user's own screen back.
inline constexpr std::string_view kLeaveSequence = "\x1b[0m\x1b[?25h\x1b[?1049l";

}  // namespace mailmend::display
