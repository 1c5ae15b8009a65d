// Start-up: the switches answered at once, then the real platform, the command tail built
// from the arguments, and the run.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ignore.h"
#include "platform/system.h"
#include "platform/text.h"
#include "shell/command_line.h"
#include "shell/exit_status.h"
#include "shell/run_conversion.h"
#include "shell/usage.h"
#include "shell/version.h"

namespace {

// Lines printed before the platform exists; false when standard output refused them.
bool PrintLines(const std::vector<std::string>& lines) {
  bool printed = true;
  for (const std::string& line : lines) {
    printed = std::printf("%s\n", line.c_str()) >= 0 && printed;
  }
  return std::fflush(stdout) == 0 && printed;
}

void PrintError(const std::string& line) {
  mailmend::platform::Ignore(
      std::fprintf(stderr, "mailmend: %s\n", mailmend::platform::EscapeControls(line).c_str()),
      "standard error is all there is to tell it on; the exit status still tells");
}

}  // namespace

int main(int argc, char** argv) {
  namespace shell = mailmend::shell;
  // The system the program is built for, as platform/system.h declares it.
  namespace os = mailmend::platform;
  namespace exit_status = mailmend::shell::exit_status;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const std::string tail = shell::BuildCommandTail(arguments);
  const shell::WordsRead words = shell::ReadWords(tail);

  // The switches win over every option, and then nothing runs: no window, no alert, no file.
  if (words.help) {
    return PrintLines(shell::HelpText(os::UserLocaleIsUtf8(), os::SystemHelp()))
               ? exit_status::kNormal
               : 1;
  }
  if (words.version) {
    return PrintLines({std::string(shell::VersionLine())}) ? exit_status::kNormal : 1;
  }
  if (const std::vector<std::string> refusal = shell::RefusalOf(words); !refusal.empty()) {
    for (const std::string& line : refusal) {
      PrintError(line);
    }
    return exit_status::kUsageError;
  }
  if (!words.bad_value.empty()) {
    PrintError(words.bad_value);
    PrintError("'mailmend --help' tells the options");
    return exit_status::kUsageError;
  }

  // A reader of the transcript that goes away, or a file at the size limit, must not end
  // the run halfway: the failing write says so and the run finishes its files.
  os::IgnoreWriteSignals();
  int status = 0;
  int signal = 0;
  {
    // A preview prints its transcript even on a terminal, so it draws nothing. The screen
    // starts cleared to light grey on black; the run's window opens over it.
    os::RealPlatform real(os::OpenSystem(/*may_draw=*/!words.preview));
    mailmend::platform::Platform platform = real.Bundle();
    shell::RunConversion run(
        platform, tail, words,
        shell::WatchDevices{.notices = &real.Notices(), .flags = &real.Flags()});
    status = run.Run();
    real.Restore();
    signal = real.StopSignalReceived();
  }
  if (signal != 0) {
    // Everything is finished and given back; now end as the signal asked, so that a shell
    // loop that runs the program stops too.
    os::DieOf(signal);
  }
  return status;
}
