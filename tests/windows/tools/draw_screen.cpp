// Draws a known screen through the real platform of Windows, for the tests that read the
// console back (wine in a tmux pane). "mailmend_draw_screen wait" then waits for a stop
// (Ctrl-C, Ctrl-Break, the console closing), however long the test takes to read the
// screen, and ends with status 0; "mailmend_draw_screen key" waits for a key instead and
// ends with 0, after printing the key's byte on standard error. "mailmend_draw_screen
// exit" holds an error line, shows the screen for a moment and calls std::exit(3) with the
// screen still up, as a program that ends abruptly would; "abort" calls std::abort().
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ignore.h"
#include "platform/text.h"
#include "windows/real_platform.h"

namespace {

using mailmend::platform::Platform;
using mailmend::platform::Rect;

void DrawKnownScreen(mailmend::platform::ScreenBuffer& screen) {
  // A blue band with bright white text, the title in light green on blue.
  screen.Fill(Rect{1, 1, 7, 80}, ' ', 0x1F);
  screen.ForceColour(0x1A);
  screen.Show(1, 15, "DRAW SCREEN TITLE");
  screen.StopForcingColour();
  screen.Show(3, 2, "Bright white on blue");
  // Box characters: a line, a frame with its corners, solid blocks.
  for (int column = 1; column <= 80; ++column)
    screen.Put(2, column, 0xC4, 0x1F);
  screen.Put(4, 2, 0xDA, 0x1F);
  screen.Put(4, 3, 0xC4, 0x1F);
  screen.Put(4, 4, 0xBF, 0x1F);
  screen.Put(5, 2, 0xB3, 0x1F);
  screen.Put(5, 4, 0xB3, 0x1F);
  for (int column = 10; column <= 14; ++column)
    screen.Put(5, column, 0xDB, 0x1F);
  // The list area with one entry of each kind.
  screen.Fill(Rect{9, 1, 25, 80}, ' ', 0x3F);
  screen.ForceColour(0x1F);
  screen.Show(9, 2, "\xFB CONVERTED.MSG");
  screen.ForceColour(0x4F);
  screen.Show(9, 18, "X FAILED.MSG  ");
  screen.ForceColour(0x3F);
  screen.Show(9, 34, "  LEFT.MSG    ");
  screen.StopForcingColour();
  screen.Show(25, 2, "BOTTOM ROW");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "wait";
  mailmend::windows::RealPlatform real;
  Platform platform = real.Bundle();
  DrawKnownScreen(platform.screen);
  if (mode == "key") {
    const std::optional<int> key = platform.keyboard.WaitKey();
    platform.console.Err("key " + (key ? mailmend::platform::NumberText(*key) : "none"));
  } else if (mode == "exit") {
    platform.console.Err("held until the console is back");
    platform.time.Wait(50);
    std::exit(3);
  } else if (mode == "abort") {
    platform.time.Wait(50);
    std::abort();
  } else {
    while (platform.stop.Pending() == 0)
      platform.time.Wait(3000);
  }
  real.Restore();
  return 0;
}
