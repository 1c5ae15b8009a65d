#include "report/stop_window.h"

#include <string>

#include "display/pop_up.h"

namespace mailmend::report {

namespace {

namespace sw = stop_window;
namespace pu = display::pop_up;

// Writes `text` from window column `column` of window row `row` in `attr`.
void Write(platform::ScreenBuffer& screen, int row, int column, std::string_view text,
           std::uint8_t attr) {
  screen.ForceColour(attr);
  screen.Show(sw::kArea.top + row - 1, sw::kArea.left + column - 1, text);
  screen.StopForcingColour();
}

void Draw(platform::ScreenBuffer& screen) {
  const platform::Rect& a = sw::kArea;
  Write(screen, 2, 4, sw::kStoppedText, sw::kStopped);
  Write(screen, 2, 12, sw::kReasonText, pu::kRedFill);
  Write(screen, 4, 11, sw::kPromptText, pu::kRedPrompt);
  screen.Paint(a.top + 3, a.left + 37, pu::kRedPrompt);
}

}  // namespace

void ShowStopWindow(platform::Platform& platform, std::string_view reason) {
  platform.console.Err(reason);
  // Any key ends the wait.
  display::ShowPopUp(platform, {.area = sw::kArea}, Draw);
}

}  // namespace mailmend::report
