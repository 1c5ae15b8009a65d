#include "shell/usage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "display/cp437.h"
#include "fakes/fake_devices.h"
#include "fakes/golden_text.h"
#include "platform/text.h"
#include "shell/command_line.h"

namespace mailmend::shell {
namespace {

class UsageTest : public ::testing::Test {
 protected:
  UsageTest() {
    // A start other than zero lets the alert test tell time added to the clock from a clock that
    // was merely set.
    fp.clock.Set(123'456);
    window.Open();
  }

  fakes::FakePlatform fp;
  // Members are initialised in the order they are declared, so fp has to stay above everything
  // built from it.
  platform::Platform platform = fp.Bundle();
  platform::ScreenBuffer& screen = fp.screen;
  report::MainWindow window{fp.screen, fp.clock, fp.files};
};

TEST_F(UsageTest, ShowsTheFormatLineAndTheExplanationInTheList) {
  ShowUsage(window, platform);

  EXPECT_EQ(kFormatLine.size(), 71u);
  EXPECT_EQ(screen.RowText(6),
            std::string(5, ' ') + std::string(kFormatLine) + std::string(4, ' '));
  EXPECT_EQ(window.FieldText(report::Field::MessageLine), screen.RowText(6));
  for (int column = 1; column <= 80; ++column)
    EXPECT_EQ(screen.At(6, column).attr, 0x1D);

  // The list's rows as the golden usage screen has them.
  const std::vector<std::string> golden =
      fakes::GoldenRows(std::string(MAILMEND_TEST_DATA_DIR) + "/" + fakes::kUsageGolden);
  ASSERT_EQ(golden.size(), 25u);
  for (int row = 8; row <= 25; ++row) {
    std::string shown;
    for (int column = 1; column <= 80; ++column)
      shown += display::Cp437ToUtf8(screen.At(row, column).ch);
    EXPECT_EQ(shown, golden[static_cast<std::size_t>(row - 1)]) << row;
  }
  // The text takes the list's colours.
  for (int row = 9; row <= 25; ++row) {
    for (int column = 1; column <= 80; ++column) {
      ASSERT_EQ(screen.At(row, column).attr, 0x3F) << row << "," << column;
    }
  }
}

TEST_F(UsageTest, TheContactLinesHaveTheirBarInOneColumn) {
  ShowUsage(window, platform);
  const std::size_t bar = screen.RowText(21).find('\xB3');
  // Without this stop a missing bar would go unnoticed: npos equals npos in the loop, and bar + 1
  // wraps round to 0.
  ASSERT_NE(bar, std::string::npos);
  for (int row = 21; row <= 24; ++row) {
    const std::string text = screen.RowText(row);
    EXPECT_EQ(text.find('\xB3'), bar) << row;
    // The first and the last bar being in the same place means that the row has exactly one.
    EXPECT_EQ(text.rfind('\xB3'), bar) << row;
    EXPECT_EQ(text[0], ' ') << row;
    EXPECT_NE(text[1], ' ') << row;  // the left column starts at column 2
    EXPECT_NE(platform::Clip(text.substr(bar + 1)), "") << row;
  }
  EXPECT_NE(screen.RowText(21).find("MAILMEND"), std::string::npos);
  // Nothing is cut at the edge of the screen.
  for (const UsageLine& line : kUsageLines)
    EXPECT_LE(line.text.size(), 79u) << line.row;
}

TEST_F(UsageTest, TheAlertIsFiveGroupsOfTonesThenAFiveSecondPause) {
  ShowUsage(window, platform);
  std::vector<fakes::Tone> expected;
  for (int group = 0; group < 5; ++group) {
    // A group lasts 40 + 20 + 20 = 80 hundredths of a second, so five of them make the 400 added
    // to the clock below.
    expected.insert(expected.end(), {{120, 40}, {150, 20}, {0, 20}});
  }
  EXPECT_EQ(fp.speaker.Tones(), expected);
  // The pause starts when the four seconds of tones are over.
  EXPECT_EQ(fp.clock.Waits(), std::vector<std::int32_t>{500});
  EXPECT_EQ(fp.clock.Clock(), 123'456 + 400 + 500);
  // No key is read: the pause is on the clock alone.
  EXPECT_EQ(fp.keyboard.Waits(), 0);
  // The text goes to the console too, which holds it until the screen is given back.
  EXPECT_EQ(fp.console.OutLines(), UsageText(true));
}

// --help keeps the usage text as it is and adds what it does not tell: the switches, the
// exit statuses in brief and where the manual page is.
TEST(HelpText, IsTheUsageTextThenTheSwitchesTheStatusesAndTheManual) {
  for (const bool utf8 : {true, false}) {
    SCOPED_TRACE(utf8 ? "UTF-8" : "ASCII");
    const std::vector<std::string> usage = UsageText(utf8);
    const std::vector<std::string> help = HelpText(utf8);
    ASSERT_GT(help.size(), usage.size());
    EXPECT_TRUE(std::equal(usage.begin(), usage.end(), help.begin()));
    std::string block;
    for (std::size_t i = usage.size(); i < help.size(); ++i) {
      EXPECT_LE(help[i].size(), 80u) << help[i];
      block += help[i] + "\n";
    }
    const std::string range = "0 to " + platform::NumberText(kMaxSettleSeconds);
    for (const std::string told : {"-n, --dry-run", "--settle=SECONDS", range.c_str(), "--version",
                                   "-h, --help", "  --  ", "See mailmend(1).", " 0 ", "2-80", "64 ",
                                   "66 ", "73 ", "100 ", "101 ", "102 ", "103 ", "128+n"}) {
      EXPECT_NE(block.find(told), std::string::npos) << told << " in\n" << block;
    }
  }
}

// The switches in the first column of --help's switch lines, each spelling as listed:
// "-n", "--dry-run", "--settle=SECONDS".
std::set<std::string> ListedSwitches(const std::vector<std::string>& help) {
  std::set<std::string> listed;
  for (const std::string& line : help) {
    if (!line.starts_with("  -")) {
      continue;
    }
    std::string column = line.substr(2, line.find("  ", 2) - 2);
    for (std::size_t comma; (comma = column.find(", ")) != std::string::npos;) {
      listed.insert(column.substr(0, comma));
      column.erase(0, comma + 2);
    }
    listed.insert(column);
  }
  return listed;
}

// A listed spelling as the words a user types: "--settle=SECONDS" as "--settle=1",
// "--name[=VALUE]" as "--name" and "--name=1".
std::vector<std::string> WordsOf(const std::string& spelling) {
  if (const std::size_t optional = spelling.find("[="); optional != std::string::npos) {
    return {spelling.substr(0, optional), spelling.substr(0, optional) + "=1"};
  }
  if (const std::size_t value = spelling.find('='); value != std::string::npos) {
    return {spelling.substr(0, value) + "=1"};
  }
  return {spelling};
}

bool Accepted(const std::string& word) {
  return ReadWords(BuildCommandTail(std::vector<std::string>{word})).unknown_switch.empty();
}

// No switch may be accepted and left out of --help, nor listed and refused: the switches
// --help lists, read back from its text, are those the command line takes, tried word by
// word. The words tried beside the listed ones are every switch of the table (which
// ReadWords alone reads switches by) and every one-letter switch.
TEST(HelpText, ListsEverySwitchTheCommandLineAcceptsAndNoOther) {
  const std::vector<std::string> help = HelpText(true);
  const std::set<std::string> listed = ListedSwitches(help);
  std::set<std::string> listed_names;
  for (const std::string& spelling : listed) {
    SCOPED_TRACE(spelling);
    for (const std::string& word : WordsOf(spelling)) {
      EXPECT_TRUE(Accepted(word)) << word;
      listed_names.insert(word.substr(0, word.find('=')));
    }
  }
  std::set<std::string> tried = listed_names;
  for (const Switch& which : kSwitches) {
    tried.insert(std::string(which.long_name));
    if (!which.short_name.empty()) {
      tried.insert(std::string(which.short_name));
    }
    EXPECT_FALSE(which.help.empty()) << which.long_name;
  }
  for (char c = '!'; c <= '~'; ++c) {
    tried.insert(std::string("-") + c);
  }
  std::set<std::string> accepted;
  for (const std::string& word : tried) {
    if (Accepted(word)) {
      accepted.insert(word);
    }
  }
  EXPECT_EQ(accepted, listed_names);
  EXPECT_EQ(listed.size(), listed_names.size()) << "a switch listed twice";
  // The lines fit an 80-column terminal.
  for (const std::string& line : help) {
    EXPECT_LE(line.size(), 80u) << line;
  }
}

// mailmend.exe's help tells the status a stop ends it with on Windows, and points to the
// manual in its zip; all else is the same text.
TEST(HelpText, OnWindowsTellsTheStatusOfAStopAndTheManualBesideTheProgram) {
  const std::vector<std::string> posix = HelpText(false, kPosixHelp);
  const std::vector<std::string> windows = HelpText(false, kWindowsHelp);
  ASSERT_EQ(windows.size(), posix.size());
  std::string block;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    EXPECT_LE(windows[i].size(), 80u) << windows[i];
    if (windows[i] != posix[i]) {
      block += windows[i] + "\n";
    }
  }
  EXPECT_EQ(block,
            "  103 transcript lost; -1073741510 (0xC000013A) stopped by Ctrl-C.\n"
            "See mailmend.txt, beside mailmend.exe.\n");
}

TEST_F(UsageTest, WithoutAPersonWatchingItPrintsTheTextAndNeitherSoundsNorWaits) {
  fp.console.SetInteractive(false);
  ShowUsage(window, platform);
  EXPECT_TRUE(fp.speaker.Tones().empty());
  EXPECT_TRUE(fp.clock.Waits().empty());
  const std::vector<std::string>& out = fp.console.OutLines();

  ASSERT_EQ(out.size(), 15u);
  // The golden screen's text, leading blanks kept.
  EXPECT_EQ(out, fakes::GoldenUsageText(MAILMEND_TEST_DATA_DIR));
  for (std::size_t i = 11; i < 15; ++i) {
    EXPECT_NE(out[i].find("\xE2\x94\x82"), std::string::npos) << i;  // the bar, in UTF-8
    EXPECT_EQ(out[i].find('\xB3'), std::string::npos) << i;
    EXPECT_NE(out[i].back(), ' ') << i;
  }
  EXPECT_TRUE(fp.console.ErrLines().empty());
}

TEST_F(UsageTest, WithoutAUtf8LocaleThePrintedTextIsAscii) {
  fp.console.SetInteractive(false);
  fp.console.SetUtf8(false);
  ShowUsage(window, platform);
  const std::vector<std::string>& out = fp.console.OutLines();
  ASSERT_EQ(out.size(), 15u);
  for (const std::string& line : out) {
    // The cast matters where char is signed: a byte such as 0xB3 would be negative there and pass
    // as below 0x80.
    for (char c : line)
      EXPECT_LT(static_cast<unsigned char>(c), 0x80) << line;
  }
  EXPECT_EQ(out[11], "MAILMEND                        | the issue tracker of this project");
  EXPECT_EQ(out[14], "Internet                        | welcome there.");
}

}  // namespace
}  // namespace mailmend::shell
