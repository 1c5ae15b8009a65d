#include "display/pop_up.h"

#include <optional>

namespace mailmend::display {

void ShowPopUp(Platform& platform, const PopUp& window,
               const std::function<void(ScreenBuffer&)>& draw,
               const std::function<bool(int key)>& closes) {
  if (!platform.console.Interactive()) {
    return;
  }
  ScreenBuffer& screen = platform.screen;
  screen.OpenWindow(window.area);
  screen.Fill(window.area, ' ', window.fill);
  screen.BlockFrame(window.area, window.top, window.bottom, window.frame);
  draw(screen);
  for (;;) {
    const std::optional<int> key = platform.keyboard.WaitKey();
    if (!key || !closes || closes(*key)) {
      break;
    }
  }
  screen.CloseWindow();
}

}  // namespace mailmend::display
