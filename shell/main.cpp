// Start-up: the real platform, the command tail built from the arguments, and the run.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/real_platform.h"
#include "shell/command_line.h"
#include "shell/run_conversion.h"
#include "shell/version.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // The one word no DOS option can be: asked alone, the version is printed and nothing runs.
  if (arguments.size() == 1 && arguments[0] == "--version") {
    const std::string_view version = mailmend::shell::VersionLine();
    return std::printf("%.*s\n", static_cast<int>(version.size()), version.data()) < 0 ? 1 : 0;
  }

  // The screen starts cleared to light grey on black; the run's window opens over it.
  mailmend::platform::RealPlatform real;
  mailmend::platform::Platform platform = real.Bundle();
  mailmend::shell::RunConversion run(platform, mailmend::shell::BuildCommandTail(arguments));
  const int status = run.Run();
  real.Restore();
  return status;
}
