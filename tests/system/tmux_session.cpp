#include "tmux_session.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ignore.h"

namespace mailmend::system_test {

using namespace std::chrono_literals;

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

std::string UniqueName(const std::string& prefix) {
  static int counter = 0;
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream split(text);
  for (std::string line; std::getline(split, line);)
    lines.push_back(line);
  return lines;
}

ShownScreen ParseCapture(const std::string& text) {
  ShownScreen rows(1);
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

const ShownCell* CellAt(const ShownScreen& screen, int row, int column) {
  if (row < 1 || column < 1 || static_cast<std::size_t>(row) > screen.size())
    return nullptr;
  const auto& cells = screen[static_cast<std::size_t>(row - 1)];
  if (static_cast<std::size_t>(column) > cells.size())
    return nullptr;
  return &cells[static_cast<std::size_t>(column - 1)];
}

std::string MarkedScript(const std::string& command, const std::string& err_file) {
  return "echo SHELL-MARKER; before=$(stty -g); " + command + " 2>" + Quoted(err_file) +
         "; status=$?; [ \"$(stty -g)\" = \"$before\" ] && echo MODES-SAME;"
         " echo END status=$status; exec sleep 60";
}

TmuxSession::TmuxSession(std::string socket) : socket_(std::move(socket)) {}

TmuxSession::~TmuxSession() {
  platform::Ignore(RunCommand(Tmux() + " kill-server"),
                   "nothing to do when no server was ever started on the socket");
  // The server leaves its socket file behind.
  if (!socket_path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(socket_path_, ignored);
  }
}

std::string TmuxSession::Tmux() const {
  return "tmux -u -L " + Quoted(socket_) + " -f /dev/null";
}

bool TmuxSession::Start(const std::string& script, int columns, int rows) {
  const std::string command =
      Tmux() + " new-session -d -s main -x " + std::to_string(columns) + " -y " +
      std::to_string(rows) +
      " -e LANG=C.UTF-8 -e LC_ALL=C.UTF-8 -e NO_COLOR= " + Quoted("sh -c " + Quoted(script));
  if (RunCommand("LC_ALL=C.UTF-8 " + command).status != 0)
    return false;
  const std::filesystem::path socket_path = Display("#{socket_path}");
  if (socket_path.filename() == socket_)
    socket_path_ = socket_path;
  return true;
}

std::string TmuxSession::Capture(bool with_escapes) const {
  return RunCommand(Tmux() + " capture-pane -p " + (with_escapes ? "-e -N " : "") + "-t main")
      .output;
}

std::string TmuxSession::Display(const std::string& format) const {
  std::string shown = RunCommand(Tmux() + " display -p -t main " + Quoted(format)).output;
  while (!shown.empty() && shown.back() == '\n')
    shown.pop_back();
  return shown;
}

bool TmuxSession::SendKeys(const std::string& keys) const {
  return RunCommand(Tmux() + " send-keys -t main " + Quoted(keys)).status == 0;
}

bool TmuxSession::WaitForText(const std::string& wanted, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Capture().find(wanted) != std::string::npos)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  last_capture_ = Capture();
  return false;
}

bool TmuxSession::WaitForStillScreen(std::chrono::milliseconds limit, std::string& capture) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  capture = Capture(true);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    std::string again = Capture(true);
    if (again == capture)
      return true;
    capture = std::move(again);
  }
  last_capture_ = Capture();
  return false;
}

void ExpectShellScreenBack(const TmuxSession& session, const std::string& gone) {
  const std::string text = session.Capture();
  EXPECT_NE(text.find("SHELL-MARKER\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(gone), std::string::npos) << text;
  EXPECT_NE(text.find("MODES-SAME"), std::string::npos) << text;
  EXPECT_EQ(session.Display("#{alternate_on} #{cursor_flag}"), "0 1");
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace mailmend::system_test
