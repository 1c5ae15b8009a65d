// Draws a known screen through the real platform, for the tests that read a real terminal
// back. "mailmend_draw_screen wait" then waits for a stop signal (SIGTERM, or SIGHUP when
// the terminal goes), however long the test takes to read the screen; "mailmend_draw_screen
// key" waits for a key instead. Either way it ends with status 0.
// "mailmend_draw_screen exit" holds an error line, shows the screen for a moment and calls
// std::exit(3) with the screen still up, as a program that ends abruptly would.
// A second argument names a file that receives the process id, so a test can signal it.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "known_screen.h"
#include "platform/ignore.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "wait";
  if (argc > 2) {
    std::ofstream pid_file(argv[2]);
    pid_file << getpid() << '\n';
    if (!pid_file.flush())
      return 2;
  }
  mailmend::platform::RealPlatform real(mailmend::platform::OpenSystem(true));
  mailmend::platform::Platform platform = real.Bundle();
  mailmend::testing::DrawKnownScreen(platform.screen);
  if (mode == "key") {
    mailmend::platform::Ignore(platform.keyboard.WaitKey(), "any key, or none to be had, ends it");
  } else if (mode == "exit") {
    platform.console.Err("held until the terminal is back");
    platform.time.Wait(50);
    std::exit(3);
  } else {
    while (platform.stop.Pending() == 0)
      platform.time.Wait(3000);
  }
  real.Restore();
  return 0;
}
