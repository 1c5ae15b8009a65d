// The program on a real terminal: tmux runs it from a shell in an 80x25 pane, the pane is
// read back (text and colours) while the program is held still in its final pause (or the
// usage screen's), and again once the program has ended and the shell's screen should be
// back. Holding it keeps the screen there however long a busy machine takes to read it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fakes/golden_text.h"
#include "message_dir.h"
#include "tmux_session.h"

namespace {

using namespace std::chrono_literals;
using mailmend::system_test::CellAt;
using mailmend::system_test::ExpectShellScreenBack;
using mailmend::system_test::ListingOrder;
using mailmend::system_test::LocalMessageText;
using mailmend::system_test::MarkedScript;
using mailmend::system_test::MessageName;
using mailmend::system_test::ParseCapture;
using mailmend::system_test::PauseHold;
using mailmend::system_test::Quoted;
using mailmend::system_test::ReadWholeFile;
using mailmend::system_test::ShownCell;
using mailmend::system_test::ShownScreen;
using mailmend::system_test::SplitLines;
using mailmend::system_test::TempDir;
using mailmend::system_test::TmuxAvailable;
using mailmend::system_test::TmuxSession;
using mailmend::system_test::UniqueName;
namespace fs = std::filesystem;

const std::string kLine = [] {
  std::string line;
  for (int i = 0; i < 80; ++i)
    line += "\xe2\x94\x80";  // ─, byte 0xC4 of the window's rules
  return line;
}();

// The usage text, as the golden usage screen has it: the format line first.
const std::vector<std::string> kUsageText =
    mailmend::fakes::GoldenUsageText(MAILMEND_SOURCE_DIR "/tests");
const std::string kFormatLine = kUsageText.empty() ? "" : kUsageText.front();

std::string Padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text.substr(0, width)
                              : text + std::string(width - text.size(), ' ');
}

// capture-pane leaves the trailing blanks of a row out.
std::string TrailingBlanksDropped(std::string text) {
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text;
}

// `text` centred in the 80 columns of the message line.
std::string Centred(const std::string& text) {
  return std::string((81 - text.size()) / 2, ' ') + text;
}

// Row 3 or 4: the label from column 2, "=" at column 13, the directory from column 15 in
// a 63-character field.
std::string DirectoryRow(const std::string& label, const std::string& directory) {
  return TrailingBlanksDropped(" " + Padded(label, 11) + "= " + directory.substr(0, 63));
}

// Row 5: both counts, each in its 5-character field at columns 19 and 51.
std::string CountsRow(const std::string& found, const std::string& converted) {
  return TrailingBlanksDropped(" Messages Found = " + Padded(found, 5) + std::string(6, ' ') +
                               "Messages Converted = " + converted);
}

// One row of the list: entries of files left alone (a mark of two blanks, then the name,
// 14 characters in all) at columns 2, 18, 34, 50 and 66.
std::string ListRow(const std::vector<std::string>& names) {
  std::string row = " ";
  for (const std::string& name : names)
    row += Padded("  " + name, 14) + "  ";
  return TrailingBlanksDropped(row);
}

// The 1-based row of a capture, or empty text when the capture is shorter.
std::string Row(const std::vector<std::string>& lines, int row) {
  const auto index = static_cast<std::size_t>(row - 1);
  return index < lines.size() ? lines[index] : std::string();
}

// The two figures of row 1 as numbers, never an overflow mark: the rate in 4 characters
// (" 9.9", " 123", " 12k"), the free space in 6 and its unit ("999.99m", "  1.23g").
bool IsRate(const std::string& text) {
  return std::regex_match(text, std::regex(R"( *[0-9]+(\.[0-9]|k)?)")) && text.size() == 4;
}
bool IsFreeSpace(const std::string& text) {
  return std::regex_match(text, std::regex(R"( *[0-9]+\.[0-9]{2}[mgt])")) && text.size() == 7;
}

struct WantedCell {
  int row, column;
  const char* ch;
  int fg, bg;
  const char* what;
};

void ExpectCells(const ShownScreen& cells, const std::vector<WantedCell>& wanted) {
  for (const WantedCell& want : wanted) {
    SCOPED_TRACE(testing::Message()
                 << want.what << " at row " << want.row << " column " << want.column);
    const ShownCell* cell = CellAt(cells, want.row, want.column);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->ch, want.ch);
    EXPECT_EQ(cell->fg, want.fg);
    EXPECT_EQ(cell->bg, want.bg);
    EXPECT_FALSE(cell->blink);
  }
}

class RunOnTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxAvailable())
      GTEST_SKIP() << "tmux is not installed: the program on a real terminal is not tested";
    if (!PauseHold::Possible())
      GTEST_SKIP() << "this process may not trace the program: it cannot be held where the test "
                      "looks";
    temp_ = std::make_unique<TempDir>("mailmend-screen");
    ASSERT_FALSE(temp_->path().empty());
    import_ = temp_->path() / "in";
    output_ = temp_->path() / "out";
    err_file_ = temp_->path() / "stderr";
    hold_ = std::make_unique<PauseHold>(temp_->path());
    ASSERT_TRUE(fs::create_directory(import_));
    ASSERT_TRUE(fs::create_directory(output_));
    session_ = std::make_unique<TmuxSession>(UniqueName("mailmend-run"));
  }

  void TearDown() override {
    hold_.reset();
    session_.reset();
    if (HasFailure() && temp_)
      std::cerr << "Standard error of the program:\n" << ReadWholeFile(err_file_) << '\n';
    temp_.reset();
  }

  // The program with these arguments, in a marked shell (see MarkedScript), on a terminal
  // of the given size; `environment` goes before the command ("NO_COLOR=1 ").
  void Start(const std::string& arguments, int columns = 80, int rows = 25,
             const std::string& environment = "") {
    const std::string command = (environment.empty() ? "" : "env " + environment) +
                                Quoted(MAILMEND_BINARY) + " " + arguments;
    StartScript(hold_->Wrap(command), columns, rows);
  }
  // `command` (which runs the program through the hold's Wrap) in a marked shell.
  void StartScript(const std::string& command, int columns = 80, int rows = 25) {
    ASSERT_TRUE(session_->Start(MarkedScript(command, err_file_.string()), columns, rows));
  }

  // Holds the program in its pause, once it has drawn `shown` and nothing moves on the
  // screen any more; `coloured` receives the capture with colours.
  void HoldWhenShown(const std::string& shown, std::string& coloured) {
    ASSERT_TRUE(hold_->Catch(kLimit)) << hold_->Why() << "\n" << session_->Capture();
    ASSERT_TRUE(session_->WaitForText(shown, kLimit)) << session_->LastCapture();
    ASSERT_TRUE(session_->WaitForStillScreen(kLimit, coloured)) << session_->LastCapture();
  }

  // Lets the program end its pause and waits for the shell's line after it.
  void LetGoAndWaitForTheEnd() {
    hold_->Release();
    ASSERT_TRUE(session_->WaitForText("END status=", kLimit)) << session_->LastCapture();
  }

  // A run of `count` local messages from the import to the output directory, read back
  // while the summary shows.
  void RunLocalMessages(int count, int columns, int rows, std::vector<std::string>& listed,
                        std::vector<std::string>& lines) {
    ASSERT_TRUE(mailmend::system_test::WriteLocalMessages(import_, count));
    listed = ListingOrder(import_);
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(count));
    Start("I=" + Quoted(import_.string()) + " O=" + Quoted(output_.string()), columns, rows);
    std::string coloured;
    HoldWhenShown("There Were", coloured);
    lines = SplitLines(session_->Capture());
  }

  // Only a safety net: the program stands still while it is read.
  static constexpr std::chrono::milliseconds kLimit = 120s;

  std::unique_ptr<TempDir> temp_;
  fs::path import_;
  fs::path output_;
  fs::path err_file_;
  std::unique_ptr<TmuxSession> session_;
  std::unique_ptr<PauseHold> hold_;
};

TEST_F(RunOnTerminal, HundredMessagesFillAndScrollTheListThenTheShellScreenIsBack) {
  constexpr int kMessages = 100;
  ASSERT_TRUE(mailmend::system_test::WriteLocalMessages(import_, kMessages));
  const std::vector<std::string> listed = ListingOrder(import_);
  ASSERT_EQ(listed.size(), static_cast<std::size_t>(kMessages));

  Start("I=" + Quoted(import_.string()) + " O=" + Quoted(output_.string()));
  const std::string summary = "There Were 100 Messages Found And 0 Converted.";
  // The summary is the last thing drawn before the five-second pause.
  std::string coloured;
  HoldWhenShown(summary, coloured);
  EXPECT_EQ(session_->Display("#{alternate_on} #{cursor_flag}"), "1 0");
  const std::vector<std::string> lines = SplitLines(session_->Capture());
  const std::string shown = session_->Capture();
  ASSERT_GE(lines.size(), 25u) << shown;

  const std::string row1 = Row(lines, 1);
  ASSERT_EQ(row1.size(), 80u) << shown;
  EXPECT_TRUE(IsRate(row1.substr(0, 4))) << shown;
  EXPECT_EQ(row1.substr(4, 8), " Msg/Sec") << shown;
  EXPECT_EQ(row1.substr(14, 31), "MAILMEND Conversion Program by ") << shown;
  EXPECT_EQ(row1.substr(60, 5), " v0.4") << shown;
  EXPECT_TRUE(IsFreeSpace(row1.substr(68, 7))) << shown;
  EXPECT_EQ(row1.substr(76, 4), "Left") << shown;
  EXPECT_EQ(Row(lines, 2), kLine);
  EXPECT_EQ(Row(lines, 3), DirectoryRow("Input Dir", import_.string()));
  EXPECT_EQ(Row(lines, 4), DirectoryRow("Output Dir", output_.string()));
  EXPECT_EQ(Row(lines, 5), CountsRow("100", "0"));
  EXPECT_EQ(Row(lines, 6), Centred(summary));
  EXPECT_EQ(Row(lines, 7), kLine);
  EXPECT_EQ(Row(lines, 8), "");

  // 100 entries, five to a row, in 17 rows: the list has scrolled by three rows, so row 9
  // starts with the 16th file listed and row 25 holds the 96th to the 100th.
  for (int row = 9; row <= 25; ++row) {
    const auto first = static_cast<std::size_t>(15 + (row - 9) * 5);
    const std::vector<std::string> names(listed.begin() + static_cast<std::ptrdiff_t>(first),
                                         listed.begin() + static_cast<std::ptrdiff_t>(first + 5));
    EXPECT_EQ(Row(lines, row), ListRow(names)) << "row " << row << "\n" << shown;
  }

  const ShownScreen cells = ParseCapture(coloured);
  const int summary_column = static_cast<int>((81 - summary.size()) / 2) + 1;
  ExpectCells(cells, {
                         {1, 5, " ", 37, 44, "rate label"},
                         {1, 15, "M", 92, 44, "title"},
                         {1, 77, "L", 37, 44, "free-space label"},
                         {2, 1, "\xe2\x94\x80", 97, 44, "rule"},
                         {3, 2, "I", 96, 44, "input label"},
                         {3, 13, "=", 37, 44, "equals sign"},
                         {3, 15, "/", 93, 44, "input directory"},
                         {4, 15, "/", 93, 44, "output directory"},
                         {5, 30, "M", 96, 44, "converted label"},
                         {5, 19, "1", 93, 44, "found count"},
                         {5, 51, "0", 93, 44, "converted count"},
                         {6, summary_column, "T", 95, 44, "summary"},
                         {8, 1, " ", 93, 46, "header band"},
                         {9, 4, "0", 97, 46, "first visible entry"},
                         {25, 68, "0", 97, 46, "last entry"},
                         {9, 1, " ", 97, 46, "list area"},
                         {25, 80, " ", 97, 46, "list area after the scroll"},
                     });

  // The pause ends by itself and the program gives the terminal back.
  LetGoAndWaitForTheEnd();
  EXPECT_NE(session_->Capture().find("END status=0"), std::string::npos) << session_->Capture();
  ExpectShellScreenBack(*session_, "MAILMEND Conversion Program");
  EXPECT_EQ(ReadWholeFile(err_file_.string()), "");
  // The summary stays on the terminal, printed once the window was put back.
  EXPECT_NE(session_->Capture().find("SHELL-MARKER\n" + summary + "\nMODES-SAME\n"),
            std::string::npos)
      << session_->Capture();

  // Local messages stay where they were, as they were.
  for (int number = 1; number <= kMessages; ++number) {
    EXPECT_EQ(ReadWholeFile((import_ / MessageName(number)).string()), LocalMessageText(number))
        << MessageName(number);
  }
  EXPECT_TRUE(ListingOrder(output_).empty());
}

// Once the window is put back, the terminal shows what the run did: the summary, then the
// lines held back for standard error.
TEST_F(RunOnTerminal, TheSummaryAndTheHeldErrorLinesStayOnTheTerminal) {
  ASSERT_TRUE(mailmend::system_test::WriteLocalMessages(import_, 2));
  // Standard error to the terminal too, where an ignored word is told.
  StartScript("{ " +
              hold_->Wrap(Quoted(MAILMEND_BINARY) + " I=" + Quoted(import_.string()) +
                          " extra O=" + Quoted(output_.string())) +
              " 2>&1; }");
  const std::string summary = "There Were 2 Messages Found And 0 Converted.";
  std::string coloured;
  HoldWhenShown(summary, coloured);
  // Nothing of it shows under the window while it is drawn.
  EXPECT_EQ(session_->Capture().find("ignoring"), std::string::npos) << session_->Capture();
  LetGoAndWaitForTheEnd();
  const std::string after = session_->Capture();
  EXPECT_NE(after.find("SHELL-MARKER\n" + summary + "\nmailmend: ignoring 'extra'\nMODES-SAME\n"),
            std::string::npos)
      << after;
  ExpectShellScreenBack(*session_, "MAILMEND Conversion Program");
}

// A watch on a terminal: the window stays as a live view, its message line saying that it
// watches, the counts going on as a message comes; Esc ends it, as a normal end, after the
// pause.
TEST_F(RunOnTerminal, AWatchStaysAsALiveViewUntilEsc) {
  Start("--watch --settle=0 I=" + Quoted(import_.string()) + " O=" + Quoted(output_.string()));
  // Held in its first wait for notices, which is longer than a second.
  std::string coloured;
  HoldWhenShown("Watching (Esc ends)", coloured);
  const std::vector<std::string> lines = SplitLines(session_->Capture());
  EXPECT_EQ(Row(lines, 6),
            Centred("Watching (Esc ends): There Were 0 Messages Found And 0 Converted."));
  hold_->Release();
  ASSERT_TRUE(mailmend::system_test::WriteLocalMessage(import_ / "00001.MSG", 1));
  ASSERT_TRUE(session_->WaitForText("Watching (Esc ends): There Were 1 Messages Found", kLimit))
      << session_->LastCapture();
  ASSERT_TRUE(session_->SendKeys("Escape"));
  ASSERT_TRUE(session_->WaitForText("END status=0", kLimit)) << session_->LastCapture();
}

TEST_F(RunOnTerminal, At80x24TheStatusLineAndTheNewestListRowStayInSight) {
  std::vector<std::string> listed;
  std::vector<std::string> lines;
  RunLocalMessages(100, 80, 24, listed, lines);
  const std::string shown = session_->Capture();
  ASSERT_EQ(lines.size(), 24u) << shown;

  // Row 1 as on 25 rows; the rule under it is left out, so everything below is one row up.
  EXPECT_EQ(Row(lines, 1).substr(4, 8), " Msg/Sec") << shown;
  EXPECT_TRUE(IsFreeSpace(Row(lines, 1).substr(68, 7))) << shown;
  EXPECT_EQ(Row(lines, 1).substr(76, 4), "Left") << shown;
  EXPECT_EQ(Row(lines, 2), DirectoryRow("Input Dir", import_.string())) << shown;
  EXPECT_EQ(Row(lines, 4), CountsRow("100", "0")) << shown;
  EXPECT_EQ(Row(lines, 5), Centred("There Were 100 Messages Found And 0 Converted.")) << shown;
  EXPECT_EQ(Row(lines, 6), kLine) << shown;
  // The list's 17 rows on terminal rows 8 to 24: the 16th to the 100th file, the newest
  // row last.
  for (int row = 8; row <= 24; ++row) {
    const auto first = static_cast<std::size_t>(15 + (row - 8) * 5);
    const std::vector<std::string> names(listed.begin() + static_cast<std::ptrdiff_t>(first),
                                         listed.begin() + static_cast<std::ptrdiff_t>(first + 5));
    EXPECT_EQ(Row(lines, row), ListRow(names)) << "row " << row << "\n" << shown;
  }
  EXPECT_EQ(shown.find("needs"), std::string::npos) << shown;

  LetGoAndWaitForTheEnd();
  EXPECT_NE(session_->Capture().find("END status=0"), std::string::npos) << session_->Capture();
  ExpectShellScreenBack(*session_, "MAILMEND Conversion Program");
}

TEST_F(RunOnTerminal, OnASmallerTerminalWhatFitsIsShownAndTheSizeNeededIsSaid) {
  std::vector<std::string> listed;
  std::vector<std::string> lines;
  RunLocalMessages(100, 60, 20, listed, lines);
  const std::string shown = session_->Capture();
  ASSERT_EQ(lines.size(), 20u) << shown;

  EXPECT_EQ(Row(lines, 1).substr(4, 8), " Msg/Sec") << shown;
  EXPECT_EQ(Row(lines, 1).substr(14), "MAILMEND Conversion Program by MAILMEND Team") << shown;
  EXPECT_EQ(Row(lines, 4), CountsRow("100", "0")) << shown;
  // The summary is cut at the terminal's edge, and the last row says why.
  EXPECT_EQ(Row(lines, 5), Centred("There Were 100 Messages Found And 0 Converted.").substr(0, 60))
      << shown;
  EXPECT_EQ(TrailingBlanksDropped(Row(lines, 20)), "mailmend needs 80x24, this terminal is 60x20")
      << shown;
  // The list from its top, as far as it fits: grid rows 9 to 20 on terminal rows 8 to 19,
  // each cut at column 60.
  for (int row = 8; row <= 19; ++row) {
    const auto first = static_cast<std::size_t>(15 + (row - 8) * 5);
    const std::vector<std::string> names(listed.begin() + static_cast<std::ptrdiff_t>(first),
                                         listed.begin() + static_cast<std::ptrdiff_t>(first + 5));
    EXPECT_EQ(Row(lines, row), TrailingBlanksDropped(ListRow(names).substr(0, 60)))
        << "row " << row << "\n"
        << shown;
  }

  LetGoAndWaitForTheEnd();
  EXPECT_NE(session_->Capture().find("END status=0"), std::string::npos) << session_->Capture();
  ExpectShellScreenBack(*session_, "MAILMEND Conversion Program");
  EXPECT_EQ(ReadWholeFile(err_file_.string()), "");
}

TEST_F(RunOnTerminal, WithNoColourEveryOutcomeHasAMarkOfItsOwn) {
  // One message of each outcome a colour told apart: converted (a check mark on blue),
  // moved unchanged (blue), left alone (cyan).
  const struct {
    const char* name;
    const char* to_line;
    const char* mark;
  } kMessages[] = {
      {"CONVERT.MSG", "TO: Mary Jones mary.jones@example.org", "\xe2\x88\x9a "},
      {"MARKED.MSG", "TO: INTERNET: carol@example.com", "> "},
      {"LOCAL.MSG", "TO: SYSOP", "  "},
  };
  for (const auto& message : kMessages) {
    std::ofstream file(import_ / message.name, std::ios::binary);
    file << message.to_line << "\r\nFROM: Somebody\r\nSUBJ: Hello\r\n\r\nText.\r\n";
    ASSERT_TRUE(file.flush());
  }
  const std::vector<std::string> listed = ListingOrder(import_);
  Start("I=" + Quoted(import_.string()) + " O=" + Quoted(output_.string()), 80, 25, "NO_COLOR=1 ");
  std::string coloured;
  HoldWhenShown("There Were 3 Messages", coloured);
  const std::string shown = session_->Capture();
  const std::vector<std::string> lines = SplitLines(shown);

  std::string row9 = " ";
  for (const std::string& name : listed) {
    for (const auto& message : kMessages) {
      if (name == message.name)
        row9 += message.mark + Padded(name, 12) + "  ";
    }
  }
  EXPECT_EQ(Row(lines, 9), TrailingBlanksDropped(row9)) << shown;
  // No colour reaches the terminal: every cell has the terminal's own colours.
  for (const auto& row : ParseCapture(coloured)) {
    for (const ShownCell& cell : row) {
      ASSERT_EQ(cell.fg, 39) << cell.ch << "\n" << shown;
      ASSERT_EQ(cell.bg, 49) << cell.ch << "\n" << shown;
    }
  }
  LetGoAndWaitForTheEnd();
  EXPECT_NE(session_->Capture().find("END status=0"), std::string::npos) << session_->Capture();
}

TEST_F(RunOnTerminal, UsageScreenExplainsTheCommandLineThenTheShellScreenIsBack) {
  // After the program the shell reads, without waiting, whatever was typed and is left for
  // it on the terminal.
  StartScript("{ " + hold_->Wrap(Quoted(MAILMEND_BINARY)) +
              "; s=$?; saved=$(stty -g); stty -icanon min 0 time 0;"
              " left=$(dd bs=64 count=1 2>/dev/null); stty \"$saved\";"
              " echo \"TYPED-AHEAD[$left]\"; (exit $s); }");
  std::string coloured;
  HoldWhenShown(kFormatLine, coloured);
  const std::vector<std::string> lines = SplitLines(session_->Capture());
  const std::string shown = session_->Capture();
  ASSERT_GE(lines.size(), 25u) << shown;

  // The window keeps its starting state beside the usage text.
  EXPECT_EQ(Row(lines, 1).substr(4, 8), " Msg/Sec") << shown;
  EXPECT_EQ(Row(lines, 3), DirectoryRow("Input Dir", ""));
  EXPECT_EQ(Row(lines, 4), DirectoryRow("Output Dir", ""));
  EXPECT_EQ(Row(lines, 5), CountsRow("0", "0"));
  EXPECT_EQ(Row(lines, 6), Centred(kFormatLine));
  EXPECT_EQ(Row(lines, 6).find("Format:"), 5u);

  // The list's rows as the golden usage screen has them.
  const std::vector<std::string> golden = mailmend::fakes::GoldenRows(
      MAILMEND_SOURCE_DIR "/tests/" + std::string(mailmend::fakes::kUsageGolden));
  ASSERT_EQ(golden.size(), 25u);
  for (int row = 8; row <= 25; ++row) {
    EXPECT_EQ(Row(lines, row), TrailingBlanksDropped(golden[static_cast<std::size_t>(row - 1)]))
        << "row " << row << "\n"
        << shown;
  }

  // Rows 21 to 24: two columns divided by a bar that stands in one column on all four.
  const ShownScreen cells = ParseCapture(coloured);
  std::vector<int> bar_columns;
  for (int row = 21; row <= 24; ++row) {
    for (int column = 2; column <= 80; ++column) {
      const ShownCell* cell = CellAt(cells, row, column);
      if (cell != nullptr && cell->ch == "\xe2\x94\x82") {  // │, byte 0xB3
        bar_columns.push_back(column);
        break;
      }
    }
  }
  ASSERT_EQ(bar_columns.size(), 4u) << shown;
  for (int column : bar_columns)
    EXPECT_EQ(column, bar_columns.front()) << shown;
  EXPECT_GT(TrailingBlanksDropped(Row(lines, 21)).size(), Row(lines, 21).find("\xe2\x94\x82") + 3)
      << "text right of the bar\n"
      << shown;

  // The usage text takes the colours already on the screen: the message line's magenta,
  // the list area's white on cyan.
  ExpectCells(cells, {
                         {6, 6, "F", 95, 44, "format line"},
                         {9, 2, "I", 97, 46, "explanation"},
                         {19, 2, "I", 97, 46, "contact line"},
                         {5, 19, "0", 93, 44, "found count"},
                     });

  // Keys typed while the usage screen stands there were meant for it: they must not reach
  // the shell afterwards ("q: command not found").
  ASSERT_TRUE(session_->SendKeys("qw"));
  ASSERT_TRUE(mailmend::system_test::WaitForTypedKeys(session_->Display("#{pane_tty}"), 2, kLimit));

  // After the pause, the shell's screen, with the usage text printed on it to be read.
  LetGoAndWaitForTheEnd();
  const std::string after = session_->Capture();
  EXPECT_NE(after.find("END status=0"), std::string::npos) << after;
  ExpectShellScreenBack(*session_, "Msg/Sec");
  EXPECT_NE(after.find("TYPED-AHEAD[]"), std::string::npos) << after;
  std::string printed = "SHELL-MARKER\n";
  for (const std::string& line : kUsageText)
    printed += line + "\n";
  EXPECT_NE(after.find(printed), std::string::npos) << after;
  EXPECT_EQ(ReadWholeFile(err_file_.string()), "");
}

}  // namespace
