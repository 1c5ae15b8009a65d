// The screen on a real terminal: tmux runs the drawing tool in a detached 80x25 pane, and
// the pane is read back with capture-pane, text and colours, during the run and after it.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tmux_session.h"

namespace {

using namespace std::chrono_literals;
using mailmend::system_test::CellAt;
using mailmend::system_test::ExpectShellScreenBack;
using mailmend::system_test::MarkedScript;
using mailmend::system_test::ParseCapture;
using mailmend::system_test::Quoted;
using mailmend::system_test::ReadWholeFile;
using mailmend::system_test::RunCommand;
using mailmend::system_test::ShownCell;
using mailmend::system_test::SplitLines;
using mailmend::system_test::TmuxAvailable;
using mailmend::system_test::TmuxSession;
using mailmend::system_test::UniqueName;

// Each test gets a tmux server of its own, and one unique name yields its socket, the tool's pid
// file and its error file, so tests running at once do not meet. A test calls Start, waits for
// drawn text, acts on the tool by key or signal, then waits for the shell's END line before it
// checks the terminal.
class TmuxTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxAvailable())
      GTEST_SKIP() << "tmux is not installed: the real terminal is not tested";
    const std::string unique = UniqueName("mailmend");
    session_ = std::make_unique<TmuxSession>(unique);
    pid_file_ = std::filesystem::temp_directory_path() / (unique + ".pid");
    // The tool's standard error (a sanitizer's report of a fatal signal) would scroll the
    // shell's screen; it is kept aside and shown when a test fails.
    err_file_ = std::filesystem::temp_directory_path() / (unique + ".err");
  }

  void TearDown() override {
    // Ends the tmux server before the files are read and removed. This also runs after a skip in
    // SetUp, when the pointer is still null and both paths are empty.
    session_.reset();
    if (HasFailure())
      std::cerr << "Standard error of the drawing tool:\n" << ReadWholeFile(err_file_) << '\n';
    std::error_code ignored;
    std::filesystem::remove(pid_file_, ignored);
    std::filesystem::remove(err_file_, ignored);
  }

  // Runs the tool in the given mode in a marked shell (see MarkedScript).
  void Start(const std::string& mode, int columns = 80, int rows = 25) {
    const std::string command =
        Quoted(MAILMEND_DRAW_SCREEN) + " " + mode + " " + Quoted(pid_file_.string());
    // A failed ASSERT leaves only this helper. The test goes on to its own first wait, which then
    // fails and ends it.
    ASSERT_TRUE(session_->Start(MarkedScript(command, err_file_.string()), columns, rows));
  }

  std::string Capture(bool with_escapes = false) { return session_->Capture(with_escapes); }
  std::string Display(const std::string& format) { return session_->Display(format); }

  bool WaitForText(const std::string& wanted, std::chrono::milliseconds limit = 5s) {
    return session_->WaitForText(wanted, limit);
  }
  const std::string& last_capture() const { return session_->LastCapture(); }

  // Gives 0 when the file is missing or holds no number. Callers wait for the drawing first and
  // then insist on a value above 0, because kill with 0 would signal the test's own process group.
  pid_t ToolPid() {
    std::ifstream file(pid_file_);
    long pid = 0;
    file >> pid;
    return static_cast<pid_t>(pid);
  }

  void ExpectTerminalRestored() { ExpectShellScreenBack(*session_, "DRAW SCREEN TITLE"); }

  std::unique_ptr<TmuxSession> session_;
  std::filesystem::path pid_file_;
  std::filesystem::path err_file_;
};

TEST_F(TmuxTerminal, DrawsGlyphsAndColoursThenRestoresAfterSigterm) {
  Start("wait");
  // The last row is drawn last: once it shows, the whole screen is there.
  ASSERT_TRUE(WaitForText("BOTTOM ROW")) << last_capture();
  // The tool is on the alternate screen with the cursor hidden. Once the terminal is restored the
  // same query has to give "0 1".
  EXPECT_EQ(Display("#{alternate_on} #{cursor_flag}"), "1 0");

  const std::string text = Capture();
  const std::vector<std::string> lines = SplitLines(text);
  ASSERT_GE(lines.size(), 9u) << text;
  std::string line_of_80;
  for (int i = 0; i < 80; ++i)
    line_of_80 += "\xe2\x94\x80";  // ─
  EXPECT_EQ(lines[1], line_of_80);
  // Whole lines can be compared because a capture without escapes drops the blanks at the end of
  // each row.
  EXPECT_EQ(lines[2], " Bright white on blue");
  EXPECT_EQ(lines[3], " \xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90");  // ┌─┐
  EXPECT_EQ(lines[4],
            " \xe2\x94\x82 \xe2\x94\x82     "
            "\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88");  // │ │  █████
  // The 18 are bytes, not columns: a space, three bytes for the check mark, a space and the 13 of
  // CONVERTED.MSG.
  EXPECT_EQ(lines[8].substr(0, 18), " \xe2\x88\x9a CONVERTED.MSG");           // √
  EXPECT_NE(lines[8].find("X FAILED.MSG"), std::string::npos);

  const auto cells = ParseCapture(Capture(true));
  ASSERT_GE(cells.size(), 10u);
  // These sizes reach the farthest cells the table names in rows 1 and 9, columns 15 and 18.
  // Elsewhere CellAt gives null for a cell that is not there.
  ASSERT_GE(cells[0].size(), 15u);
  ASSERT_GE(cells[8].size(), 18u);
  // Rows and columns count from 1 and columns count characters, so row 9 here is lines[8] above.
  // The colours are the SGR numbers found in the capture, such as 92 for a bright foreground and
  // 44 for a background.
  const struct {
    int row, column;
    const char* ch;
    int fg, bg;
  } kExpected[] = {
      {1, 15, "D", 92, 44},            // light green on blue
      {3, 2, "B", 97, 44},             // bright white on blue
      {2, 1, "\xe2\x94\x80", 97, 44},  // the line
      {9, 2, "\xe2\x88\x9a", 97, 44},  // the check mark on blue
      {9, 18, "X", 97, 41},            // a failure on red
      {9, 1, " ", 97, 46},             // the list's own cyan
  };
  for (const auto& want : kExpected) {
    SCOPED_TRACE(testing::Message() << "row " << want.row << " column " << want.column);
    const ShownCell* cell = CellAt(cells, want.row, want.column);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->ch, want.ch);
    EXPECT_EQ(cell->fg, want.fg);
    EXPECT_EQ(cell->bg, want.bg);
    EXPECT_FALSE(cell->blink);
  }

  const pid_t tool = ToolPid();
  ASSERT_GT(tool, 0);
  ASSERT_EQ(kill(tool, SIGTERM), 0);
  // The shell prints this line only after the tool has ended, so whatever the tool does to restore
  // the terminal is over by the time the screen is checked.
  ASSERT_TRUE(WaitForText("END status=0")) << last_capture();
  ExpectTerminalRestored();
}

TEST_F(TmuxTerminal, KeyPressEndsTheToolAndRestoresTheTerminal) {
  Start("key");
  ASSERT_TRUE(WaitForText("DRAW SCREEN TITLE")) << last_capture();
  ASSERT_TRUE(session_->SendKeys("x"));
  ASSERT_TRUE(WaitForText("END status=0")) << last_capture();
  ExpectTerminalRestored();
}

TEST_F(TmuxTerminal, StdExitRestoresTheTerminalAndThenWritesTheHeldErrorLines) {
  Start("exit");
  ASSERT_TRUE(WaitForText("END status=3")) << last_capture();
  ExpectTerminalRestored();
  // The comparison is exact, so anything more on standard error fails the test too.
  EXPECT_EQ(ReadWholeFile(err_file_), "mailmend: held until the terminal is back\n");
}

// Adds a signal number as the parameter; the fixture's set-up and clean-up run anew for each
// signal.
class TmuxFatalSignal : public TmuxTerminal, public ::testing::WithParamInterface<int> {};

TEST_P(TmuxFatalSignal, RestoresTheTerminalBeforeTheProgramDies) {
  Start("wait");
  ASSERT_TRUE(WaitForText("DRAW SCREEN TITLE")) << last_capture();
  const pid_t tool = ToolPid();
  ASSERT_GT(tool, 0);
  ASSERT_EQ(kill(tool, GetParam()), 0);
  ASSERT_TRUE(WaitForText("END status=")) << last_capture();
  // Any status but 0 will do. A shell reports death by a signal as 128 plus its number, 134 for
  // SIGABRT, but a handler that writes a report may end the program with another code.
  EXPECT_EQ(Capture().find("END status=0"), std::string::npos);
  ExpectTerminalRestored();
}

INSTANTIATE_TEST_SUITE_P(Signals, TmuxFatalSignal, ::testing::Values(SIGABRT, SIGSEGV, SIGBUS),
                         [](const auto& param_info) {
                           // The text becomes the end of the test's name. Whatever is neither
                           // SIGABRT nor SIGSEGV is called "Bus", so a signal added to the list
                           // needs a branch here, or two tests would share a name.
                           return std::string(param_info.param == SIGABRT   ? "Abort"
                                              : param_info.param == SIGSEGV ? "Segv"
                                                                            : "Bus");
                         });

TEST_F(TmuxTerminal, SmallTerminalShowsWhatFitsWithANoticeAndAResizeRedrawsEverything) {
  Start("wait", 60, 20);
  ASSERT_TRUE(WaitForText("DRAW SCREEN TITLE")) << last_capture();
  ASSERT_TRUE(WaitForText("mailmend needs 80x24, this terminal is 60x20")) << last_capture();
  std::string text = Capture();
  EXPECT_EQ(text.find("BOTTOM ROW"), std::string::npos) << text;
  const std::vector<std::string> lines = SplitLines(text);
  // The capture holds one line for each of the terminal's 20 rows, and the newline after the last
  // adds no further line.
  ASSERT_EQ(lines.size(), 20u) << text;
  // Fewer than 25 rows: the rule on row 2 makes room, the rows below move up by one, and
  // each is cut at the terminal's 60 columns.
  EXPECT_EQ(lines[1], " Bright white on blue") << text;
  // The same row stood at lines[8] on the full screen, one lower.
  EXPECT_EQ(lines[7].substr(0, 18), " \xe2\x88\x9a CONVERTED.MSG") << text;
  // A search backwards from position 0 can match only there, so this asks whether the bottom row
  // begins with the notice.
  EXPECT_EQ(lines[19].rfind("mailmend needs 80x24, this terminal is 60x20", 0), 0u) << text;

  // The size changes from outside while the same tool keeps running, so the bottom row can appear
  // only if the tool notices and draws again.
  ASSERT_EQ(RunCommand(session_->Tmux() + " resize-window -t main -x 80 -y 25").status, 0);
  ASSERT_TRUE(WaitForText("BOTTOM ROW")) << last_capture();
  std::string line_of_80;
  for (int i = 0; i < 80; ++i)
    line_of_80 += "\xe2\x94\x80";
  text = Capture();
  // With the newline the rule has to reach the end of its row, all 80 columns of it, which a
  // leftover of the 60-column drawing could not do.
  EXPECT_NE(text.find(line_of_80 + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("mailmend needs"), std::string::npos) << text;

  const pid_t tool = ToolPid();
  ASSERT_GT(tool, 0);
  ASSERT_EQ(kill(tool, SIGTERM), 0);
  ASSERT_TRUE(WaitForText("END status=0")) << last_capture();
  ExpectTerminalRestored();
}

}  // namespace
