// The screen on a real terminal: tmux runs the drawing tool in a detached 80x25 pane, and
// the pane is read back with capture-pane, text and colours, during the run and after it.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct CommandResult {
  int status = -1;
  std::string output;
};

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr)
    return result;
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), got);
  }
  result.status = pclose(pipe);
  return result;
}

bool TmuxAvailable() {
  return RunCommand("command -v tmux").status == 0;
}

// One cell as capture-pane -e shows it: the character (UTF-8) and its SGR colours.
struct ShownCell {
  std::string ch;
  int fg = 39;  // 39 and 49 are the terminal's defaults
  int bg = 49;
  bool blink = false;
};

// The rows of a capture with escapes, each as its cells. tmux carries the attributes over
// from one line to the next and leaves trailing blanks out.
std::vector<std::vector<ShownCell>> ParseCapture(const std::string& text) {
  std::vector<std::vector<ShownCell>> rows(1);
  ShownCell pen;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\n') {
      rows.emplace_back();
      ++i;
      continue;
    }
    if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      const std::size_t end = text.find('m', i);
      if (end == std::string::npos)
        break;
      std::stringstream params(text.substr(i + 2, end - i - 2));
      std::string item;
      bool any = false;
      while (std::getline(params, item, ';')) {
        any = true;
        const int code = item.empty() ? 0 : std::stoi(item);
        if (code == 0) {
          pen = ShownCell{};
        } else if (code == 5) {
          pen.blink = true;
        } else if ((code >= 30 && code <= 39) || (code >= 90 && code <= 97)) {
          pen.fg = code;
        } else if (code >= 40 && code <= 49) {
          pen.bg = code;
        }
      }
      if (!any)
        pen = ShownCell{};
      i = end + 1;
      continue;
    }
    const auto lead = static_cast<unsigned char>(c);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ShownCell cell = pen;
    cell.ch = text.substr(i, length);
    rows.back().push_back(cell);
    i += length;
  }
  return rows;
}

class TmuxTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxAvailable())
      GTEST_SKIP() << "tmux is not installed: the real terminal is not tested";
    static int counter = 0;
    const std::string unique =
        "mailmend-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    socket_ = unique;
    pid_file_ = std::filesystem::temp_directory_path() / (unique + ".pid");
    // The tool's standard error (a sanitizer's report of a fatal signal) would scroll the
    // shell's screen; it is kept aside and shown when a test fails.
    err_file_ = std::filesystem::temp_directory_path() / (unique + ".err");
  }

  void TearDown() override {
    if (!socket_.empty())
      (void)RunCommand(Tmux() + " kill-server");
    std::error_code ignored;
    if (HasFailure()) {
      std::ifstream errors(err_file_);
      std::stringstream text;
      text << errors.rdbuf();
      std::cerr << "Standard error of the drawing tool:\n" << text.str() << '\n';
    }
    std::filesystem::remove(pid_file_, ignored);
    std::filesystem::remove(err_file_, ignored);
  }

  std::string Tmux() const { return "tmux -u -L " + Quoted(socket_) + " -f /dev/null"; }

  // Starts a shell in a detached pane that prints a marker, runs the tool in the given
  // mode, tells whether the terminal modes came back unchanged, prints the tool's exit
  // status and stays, so that the pane shows what the tool left behind.
  void Start(const std::string& mode, int columns = 80, int rows = 25) {
    const std::string script = "echo SHELL-MARKER; before=$(stty -g); " +
                               Quoted(MAILMEND_DRAW_SCREEN) + " " + mode + " " +
                               Quoted(pid_file_.string()) + " 2>" + Quoted(err_file_.string()) +
                               "; status=$?; [ \"$(stty -g)\" = \"$before\" ] && echo MODES-SAME;"
                               " echo END status=$status; exec sleep 60";
    const std::string command =
        Tmux() + " new-session -d -s draw -x " + std::to_string(columns) + " -y " +
        std::to_string(rows) +
        " -e LANG=C.UTF-8 -e LC_ALL=C.UTF-8 -e NO_COLOR= " + Quoted("sh -c " + Quoted(script));
    ASSERT_EQ(RunCommand("LC_ALL=C.UTF-8 " + command).status, 0) << command;
  }

  std::string Capture(bool with_escapes = false) {
    return RunCommand(Tmux() + " capture-pane -p " + (with_escapes ? "-e " : "") + "-t draw")
        .output;
  }

  std::string Display(const std::string& format) {
    std::string shown = RunCommand(Tmux() + " display -p -t draw " + Quoted(format)).output;
    while (!shown.empty() && shown.back() == '\n')
      shown.pop_back();
    return shown;
  }

  // Polls the pane until `wanted` appears in its text; false at the deadline.
  bool WaitForText(const std::string& wanted, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Capture().find(wanted) != std::string::npos)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    last_capture_ = Capture();
    return false;
  }

  pid_t ToolPid() {
    std::ifstream file(pid_file_);
    long pid = 0;
    file >> pid;
    return static_cast<pid_t>(pid);
  }

  // After the tool has ended: the shell's own screen is back with its marker, the
  // alternate screen is off and the cursor is visible.
  void ExpectTerminalRestored() {
    const std::string text = Capture();
    EXPECT_NE(text.find("SHELL-MARKER\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("DRAW SCREEN TITLE"), std::string::npos) << text;
    EXPECT_NE(text.find("MODES-SAME"), std::string::npos) << text;
    EXPECT_EQ(Display("#{alternate_on} #{cursor_flag}"), "0 1");
  }

  std::string socket_;
  std::filesystem::path pid_file_;
  std::filesystem::path err_file_;
  std::string last_capture_;
};

TEST_F(TmuxTerminal, DrawsGlyphsAndColoursThenRestoresAfterSigterm) {
  Start("wait");
  // The last row is drawn last: once it shows, the whole screen is there.
  ASSERT_TRUE(WaitForText("BOTTOM ROW")) << last_capture_;
  EXPECT_EQ(Display("#{alternate_on} #{cursor_flag}"), "1 0");

  const std::string text = Capture();
  std::vector<std::string> lines;
  std::stringstream split(text);
  for (std::string line; std::getline(split, line);)
    lines.push_back(line);
  ASSERT_GE(lines.size(), 9u) << text;
  std::string line_of_80;
  for (int i = 0; i < 80; ++i)
    line_of_80 += "\xe2\x94\x80";  // ─
  EXPECT_EQ(lines[1], line_of_80);
  EXPECT_EQ(lines[2], " Bright white on blue");
  EXPECT_EQ(lines[3], " \xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90");  // ┌─┐
  EXPECT_EQ(lines[4],
            " \xe2\x94\x82 \xe2\x94\x82     "
            "\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88");  // │ │  █████
  EXPECT_EQ(lines[8].substr(0, 18), " \xe2\x88\x9a CONVERTED.MSG");           // √
  EXPECT_NE(lines[8].find("X FAILED.MSG"), std::string::npos);

  const auto cells = ParseCapture(Capture(true));
  ASSERT_GE(cells.size(), 10u);
  ASSERT_GE(cells[0].size(), 15u);
  ASSERT_GE(cells[8].size(), 18u);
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
    const auto& row = cells[static_cast<std::size_t>(want.row - 1)];
    ASSERT_GE(row.size(), static_cast<std::size_t>(want.column));
    const ShownCell& cell = row[static_cast<std::size_t>(want.column - 1)];
    EXPECT_EQ(cell.ch, want.ch);
    EXPECT_EQ(cell.fg, want.fg);
    EXPECT_EQ(cell.bg, want.bg);
    EXPECT_FALSE(cell.blink);
  }

  const pid_t tool = ToolPid();
  ASSERT_GT(tool, 0);
  ASSERT_EQ(kill(tool, SIGTERM), 0);
  ASSERT_TRUE(WaitForText("END status=0")) << last_capture_;
  ExpectTerminalRestored();
}

TEST_F(TmuxTerminal, KeyPressEndsTheToolAndRestoresTheTerminal) {
  Start("key");
  ASSERT_TRUE(WaitForText("DRAW SCREEN TITLE")) << last_capture_;
  ASSERT_EQ(RunCommand(Tmux() + " send-keys -t draw x").status, 0);
  ASSERT_TRUE(WaitForText("END status=0")) << last_capture_;
  ExpectTerminalRestored();
}

TEST_F(TmuxTerminal, StdExitRestoresTheTerminalAndThenWritesTheHeldErrorLines) {
  Start("exit");
  ASSERT_TRUE(WaitForText("END status=3")) << last_capture_;
  ExpectTerminalRestored();
  std::ifstream errors(err_file_);
  std::stringstream text;
  text << errors.rdbuf();
  EXPECT_EQ(text.str(), "held until the terminal is back\n");
}

class TmuxFatalSignal : public TmuxTerminal, public ::testing::WithParamInterface<int> {};

TEST_P(TmuxFatalSignal, RestoresTheTerminalBeforeTheProgramDies) {
  Start("wait");
  ASSERT_TRUE(WaitForText("DRAW SCREEN TITLE")) << last_capture_;
  const pid_t tool = ToolPid();
  ASSERT_GT(tool, 0);
  ASSERT_EQ(kill(tool, GetParam()), 0);
  ASSERT_TRUE(WaitForText("END status=")) << last_capture_;
  EXPECT_EQ(Capture().find("END status=0"), std::string::npos);
  ExpectTerminalRestored();
}

INSTANTIATE_TEST_SUITE_P(Signals, TmuxFatalSignal, ::testing::Values(SIGABRT, SIGSEGV, SIGBUS),
                         [](const auto& param_info) {
                           return std::string(param_info.param == SIGABRT   ? "Abort"
                                              : param_info.param == SIGSEGV ? "Segv"
                                                                            : "Bus");
                         });

TEST_F(TmuxTerminal, SmallTerminalShowsWhatFitsAndAResizeRedrawsEverything) {
  Start("wait", 60, 20);
  ASSERT_TRUE(WaitForText("DRAW SCREEN TITLE")) << last_capture_;
  std::string text = Capture();
  EXPECT_EQ(text.find("BOTTOM ROW"), std::string::npos) << text;
  std::string line_of_60;
  for (int i = 0; i < 60; ++i)
    line_of_60 += "\xe2\x94\x80";
  EXPECT_NE(text.find(line_of_60 + "\n"), std::string::npos) << text;

  ASSERT_EQ(RunCommand(Tmux() + " resize-window -t draw -x 80 -y 25").status, 0);
  ASSERT_TRUE(WaitForText("BOTTOM ROW")) << last_capture_;
  std::string line_of_80;
  for (int i = 0; i < 80; ++i)
    line_of_80 += "\xe2\x94\x80";
  EXPECT_NE(Capture().find(line_of_80 + "\n"), std::string::npos);

  const pid_t tool = ToolPid();
  ASSERT_GT(tool, 0);
  ASSERT_EQ(kill(tool, SIGTERM), 0);
  ASSERT_TRUE(WaitForText("END status=0")) << last_capture_;
  ExpectTerminalRestored();
}

}  // namespace
