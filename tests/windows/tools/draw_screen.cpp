// Draws a known screen through the real platform of Windows, for the tests that read the
// console back (wine in a tmux pane). "mailmend_draw_screen wait" then waits for a stop
// (Ctrl-C, Ctrl-Break, the console closing), however long the test takes to read the
// screen, and ends with status 0; "mailmend_draw_screen key" waits for a key instead and
// ends with 0, after printing the key's byte on standard error. "mailmend_draw_screen
// exit" holds an error line, shows the screen for a moment and calls std::exit(3) with the
// screen still up, as a program that ends abruptly would; "abort" calls std::abort().
#include <cstdlib>
#include <string>

#include "../../tools/known_screen.h"
#include "platform/ignore.h"
#include "platform/system.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "wait";
  mailmend::platform::RealPlatform real(mailmend::platform::OpenSystem(true));
  mailmend::platform::Platform platform = real.Bundle();
  mailmend::testing::DrawKnownScreen(platform.screen);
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
