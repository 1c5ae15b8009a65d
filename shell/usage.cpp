#include "shell/usage.h"

#include <algorithm>
#include <string>

#include "display/cp437.h"
#include "platform/text.h"
#include "shell/command_line.h"

namespace mailmend::shell {

namespace {

// Code page 437 text as the reader's locale expects it: UTF-8, or ASCII stand-ins ("|" for
// the bar) when the locale is not UTF-8.
std::string ToPrinted(std::string_view text, bool utf8) {
  std::string out;
  for (char c : text) {
    const auto code = static_cast<std::uint8_t>(c);
    if (code < 0x80) {
      out += c;
    } else if (utf8) {
      out += display::Cp437ToUtf8(code);
    } else {
      out += display::Cp437ToAscii(code);
    }
  }
  return out;
}

}  // namespace

// Rows 21-24 have two columns divided by a bar (byte 0xB3) in column 34.
const std::array<UsageLine, 14> kUsageLines = {{
    {9, "IMPORT     - Full path of the Import Directory."},
    {10, "         Eg: C:\\BBS\\OUTMSG"},
    {11, "OUTPUT     - Full path of OUTPUT directory. (optional)"},
    {12, "       Note: If omitted, the IMPORT directory will be used."},
    {13, "STRIP      - Full path of the BBS's MHS Import directory."},
    {14, "         Eg: C:\\BBS\\INMSG. This will Strip INTERNET: from the FROM: field."},
    {15, "       Note: This option should be used at the end of your Netrun."},
    {16, "AUDIT FILE - Full path and name of Audit File."},
    {17, "       Note: If omitted, no audit report will we produced."},
    {19, "If any problems are encounted, or features wanted. please contact:"},
    {21, "MAILMEND                        \xB3 the issue tracker of this project"},
    {22, "address repair for BBS mail     \xB3 (its README file tells where to"},
    {23, "between the board and the       \xB3 find it); problems and wishes are"},
    {24, "Internet                        \xB3 welcome there."},
}};

void FiveSecondPause(platform::TimeSource& time) {
  // Waiting a span rather than for a clock reading, so midnight cannot stretch it.
  time.Wait(500);
}

void UsageAlert(platform::Speaker& speaker, platform::TimeSource& time,
                const platform::StopSignal* stop) {
  const auto stopped = [stop] { return stop != nullptr && stop->Pending() != 0; };
  for (int group = 0; group < 5 && !stopped(); ++group) {
    speaker.Beep(120, 40);
    speaker.Beep(150, 20);
    speaker.Beep(0, 20);  // silence: no tone, only the wait
  }
  if (!stopped())
    FiveSecondPause(time);
}

std::vector<std::string> UsageText(bool utf8) {
  std::vector<std::string> lines{std::string(kFormatLine)};
  for (const UsageLine& line : kUsageLines) {
    lines.push_back(ToPrinted(platform::Clip(line.text), utf8));
  }
  return lines;
}

std::vector<std::string> SwitchLines() {
  struct Entry {
    std::string spelling;
    std::string_view help;
  };
  std::vector<Entry> entries;
  entries.reserve(kSwitches.size() + 1);
  for (const Switch& which : kSwitches) {
    entries.push_back({SwitchSpelling(which), which.help});
  }
  entries.push_back(
      {std::string(kEndOfSwitches), "end the switches: every word after it is an option"});
  std::size_t column = 0;
  for (const Entry& entry : entries) {
    column = std::max(column, entry.spelling.size());
  }
  const std::string indent = "  ";
  column += indent.size() + 2;
  std::vector<std::string> lines;
  for (const Entry& entry : entries) {
    std::string line = indent + entry.spelling;
    std::string_view help = entry.help;
    for (;;) {
      const std::size_t end = help.find('\n');
      line.resize(column, ' ');
      line += help.substr(0, end);
      lines.push_back(std::move(line));
      if (end == std::string_view::npos) {
        break;
      }
      help.remove_prefix(end + 1);
      line.clear();
    }
  }
  return lines;
}

std::vector<std::string> StatusLines(const HelpOfSystem& system) {
  return {
      "Exit status: 0 done; 2-80 the audit file's error code (nothing touched);",
      "  64 command line not understood; 66 import or strip directory unreadable;",
      "  73 no message can be moved (O=, nothing touched); 100 disk full;",
      "  101 some messages stayed because of errors; 102 audit line lost;",
      "  103 transcript lost; " + std::string(system.stop_status) + ".",
  };
}

std::vector<std::string> ManualLines(const HelpOfSystem& system) {
  return {std::string(system.manual)};
}

std::vector<std::string> HelpText(bool utf8, const HelpOfSystem& system) {
  std::vector<std::string> lines = UsageText(utf8);
  lines.emplace_back();
  lines.push_back("Switches:");
  for (const std::vector<std::string>& block :
       {SwitchLines(), StatusLines(system), ManualLines(system)}) {
    lines.insert(lines.end(), block.begin(), block.end());
  }
  return lines;
}

void ShowUsage(report::MainWindow& window, platform::Platform& platform) {
  window.SetField(report::Field::MessageLine,
                  platform::Center(kFormatLine, platform::kScreenColumns));
  for (const UsageLine& line : kUsageLines)
    platform.screen.Show(line.row, 2, line.text);

  // Without a terminal the text is all there is; on one, the console holds it back until
  // the screen is given back, where it stays to be read.
  for (const std::string& line : UsageText(platform.console.Utf8())) {
    platform.console.Out(line);
  }
  if (platform.console.Interactive()) {
    UsageAlert(platform.speaker, platform.time, &platform.stop);
  }
}

}  // namespace mailmend::shell
