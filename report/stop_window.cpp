#include "report/stop_window.h"

#include <string>

namespace mailmend::report {

namespace {

namespace sw = stop_window;

constexpr std::uint8_t kUpperHalfBlock = 0xDF;
constexpr std::uint8_t kLowerHalfBlock = 0xDC;

// Writes `text` from window column `column` of window row `row` in `attr`.
void Write(platform::ScreenBuffer& screen, int row, int column, std::string_view text,
           std::uint8_t attr) {
  screen.ForceColour(attr);
  screen.Show(sw::kArea.top + row - 1, sw::kArea.left + column - 1, text);
  screen.StopForcingColour();
}

void Draw(platform::ScreenBuffer& screen) {
  const platform::Rect& a = sw::kArea;
  screen.Fill(a, ' ', sw::kFill);
  screen.BlockFrame(a, kUpperHalfBlock, kLowerHalfBlock, sw::kFrame);
  Write(screen, 2, 4, sw::kStoppedText, sw::kStopped);
  Write(screen, 2, 12, sw::kReasonText, sw::kFill);
  Write(screen, 4, 11, sw::kPromptText, sw::kPrompt);
  screen.Paint(a.top + 3, a.left + 37, sw::kPrompt);
}

}  // namespace

void ShowStopWindow(platform::Platform& platform, std::string_view reason) {
  platform.console.Err(reason);
  if (!platform.console.Interactive()) {
    return;
  }
  platform::ScreenBuffer& screen = platform.screen;
  screen.OpenWindow(sw::kArea);
  Draw(screen);
  // Any key, or none to be had (no key source, or a stop signal), ends the wait.
  (void)platform.keyboard.WaitKey();
  screen.CloseWindow();
}

}  // namespace mailmend::report
