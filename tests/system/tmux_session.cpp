/*
 * Runs a script in a detached tmux server, reads its screen back and can hold a program still at
 * its pause. Scripts are quoted for each shell they pass through, and the waits poll captures
 * until a deadline. To hold a program, the command from PauseHold's Wrap has to be started first;
 * it stops at a named pipe until Catch traces it and opens the pipe. Catch then follows its system
 * calls up to a long wait, and Release lets it go on. The holding rests on Linux's ptrace and
 * /proc.
 */
#include "tmux_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/ignore.h"

namespace mailmend::system_test {

using namespace std::chrono_literals;

// Inside single quotes a shell treats nothing as special but the closing quote. Each quote in the
// text therefore closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. The result can be quoted again for a further shell.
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

// The status is what pclose returns, a wait status and not an exit code: exit 3 arrives as 768.
// Callers compare it with 0 only. The redirection is added as text, so in a list of commands it
// covers just the last.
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

// The process id keeps test programs running at once apart, and the counter keeps apart the names
// made within one of them.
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

// The pen holds the current colours and is copied into each character's cell. It carries over from
// one row to the next until a code changes it. For example, ESC[97;44mD gives a cell D with fg 97
// and bg 44. A newline at the end of the text leaves an empty last row.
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
      // A sequence is taken to run up to the next 'm', as colour codes do. One that is cut off
      // ends the parsing, and the rows read so far are kept.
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
      // ESC[m has no parameters, so the loop above never runs, yet it means a full reset just as
      // ESC[0m does.
      if (!any)
        pen = ShownCell{};
      i = end + 1;
      continue;
    }
    const auto lead = static_cast<unsigned char>(c);
    // The first byte of a UTF-8 character tells its length: 0xE2, which begins the line glyph,
    // lies between 0xE0 and 0xF0 and so means 3 bytes.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ShownCell cell = pen;
    cell.ch = text.substr(i, length);
    rows.back().push_back(cell);
    i += length;
  }
  return rows;
}

// Row and column count from 1, as on a terminal. The pointer leads into the screen passed in and
// is good only while that lives unchanged; a place outside it gives null.
const ShownCell* CellAt(const ShownScreen& screen, int row, int column) {
  if (row < 1 || column < 1 || static_cast<std::size_t>(row) > screen.size())
    return nullptr;
  const auto& cells = screen[static_cast<std::size_t>(row - 1)];
  if (static_cast<std::size_t>(column) > cells.size())
    return nullptr;
  return &cells[static_cast<std::size_t>(column - 1)];
}

std::string MarkedScript(const std::string& command, const std::string& err_file) {
  // The status is saved at once, because the stty test would overwrite it. The redirection and the
  // status belong to the last command when several are passed, so a list has to come in braces.
  // The final sleep keeps the pane open for reading.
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
  // The -L socket keeps this server apart from any other the user runs, and /dev/null as the
  // configuration keeps the user's settings out.
  return "tmux -u -L " + Quoted(socket_) + " -f /dev/null";
}

bool TmuxSession::Start(const std::string& script, int columns, int rows) {
  // The script is quoted twice: once for the sh that tmux is told to run, and once for the shell
  // that starts tmux itself.
  const std::string command =
      Tmux() + " new-session -d -s main -x " + std::to_string(columns) + " -y " +
      std::to_string(rows) +
      " -e LANG=C.UTF-8 -e LC_ALL=C.UTF-8 -e NO_COLOR= " + Quoted("sh -c " + Quoted(script));
  if (RunCommand("LC_ALL=C.UTF-8 " + command).status != 0)
    return false;
  const std::filesystem::path socket_path = Display("#{socket_path}");
  // The destructor deletes this path, so it is kept only if its last part is this session's own
  // socket name. If the query fails, the path stays empty and nothing is deleted.
  if (socket_path.filename() == socket_)
    socket_path_ = socket_path;
  return true;
}

std::string TmuxSession::Capture(bool with_escapes) const {
  // With -e the colours come as escape codes, and -N keeps the blanks at the end of a row, so that
  // coloured empty cells are captured too.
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
  // tmux takes the argument as a key name if it is one, such as C-c, and otherwise types it
  // character by character.
  return RunCommand(Tmux() + " send-keys -t main " + Quoted(keys)).status == 0;
}

// The last capture is stored only when the wait fails, for the caller's message; success leaves
// the older one in place.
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

// The screen counts as still when two captures 100 ms apart are equal, colours included. On
// failure the stored last capture is a plain one, fit for a message.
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

namespace {

// The timeout of a wait at the entry of `info`'s poll or ppoll, in milliseconds; -1 for no
// limit or another call.
long long WaitLimit(int pid, const __ptrace_syscall_info& info) {
#ifdef SYS_poll
  if (info.entry.nr == SYS_poll)
    return static_cast<std::int32_t>(info.entry.args[2] & 0xffffffffu);
#endif
  if (info.entry.nr == SYS_ppoll && info.entry.args[2] != 0) {
    struct timespec limit {};
    // ppoll passes an address in the traced program's memory, not in ours, so the limit is read
    // through /proc. A limit of 2 s and 500,000,000 ns gives 2500.
    std::ifstream memory("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
    memory.seekg(static_cast<std::streamoff>(info.entry.args[2]));
    if (!memory.read(reinterpret_cast<char*>(&limit), sizeof limit))
      return -1;
    return static_cast<long long>(limit.tv_sec) * 1000 + limit.tv_nsec / 1'000'000;
  }
  return -1;
}

}  // namespace

PauseHold::PauseHold(const std::filesystem::path& dir) : base_(dir / "hold") {
  const std::string gate = base_.string() + ".gate";
  if (::mkfifo(gate.c_str(), 0600) != 0)
    why_ = "no gate could be made at " + gate;
}

// The program is started by the tmux server and is no descendant of this process, which Yama's
// level 1 would demand. Without root only level 0 will do, or a kernel that has no such file.
bool PauseHold::Possible() {
  if (::geteuid() == 0)
    return true;
  std::ifstream scope("/proc/sys/kernel/yama/ptrace_scope");
  int level = 0;
  return !(scope >> level) || level == 0;
}

PauseHold::~PauseHold() {
  Release();
}

// The inner shell gets the base path as $0 and the command as "$@". It ends in exec, which keeps
// the process id, so the number it wrote is the program's own. Its read blocks until Catch opens
// the gate.
std::string PauseHold::Wrap(const std::string& command) const {
  // The id is written aside and renamed, so that a reader never sees half a number.
  return "sh -c " +
         Quoted(
             "echo $$ >\"$0.pid.tmp\" && mv \"$0.pid.tmp\" \"$0.pid\" && read go <\"$0.gate\" &&"
             " exec \"$@\"") +
         " " + Quoted(base_.string()) + " " + command;
}

bool PauseHold::Catch(std::chrono::milliseconds limit) {
  if (!why_.empty())
    return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto late = [&] { return std::chrono::steady_clock::now() >= deadline; };
  while (pid_ <= 0 && !late()) {
    std::ifstream file(base_.string() + ".pid");
    if (!(file >> pid_))
      pid_ = -1;
    if (pid_ <= 0)
      std::this_thread::sleep_for(1ms);
  }
  if (pid_ <= 0) {
    why_ = "the gated program did not start";
    return false;
  }
  // Seized and stopped while it waits at the gate: from here on every system call it makes
  // stops it, until the one that matters.
  if (::ptrace(PTRACE_SEIZE, pid_, nullptr, PTRACE_O_TRACESYSGOOD) != 0) {
    why_ = std::string("the program cannot be traced here: ") + std::strerror(errno);
    return false;
  }
  // Set as soon as the seizing works, so that Release detaches the program after a later failure
  // as well.
  traced_ = true;
  // Seizing alone does not stop the program, so it is interrupted here to give the loop a first
  // stop from which to follow its calls.
  if (::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) != 0) {
    why_ = std::string("PTRACE_INTERRUPT: ") + std::strerror(errno);
    return false;
  }
  bool gate_open = false;
  while (!late()) {
    if (!gate_open) {
      // Non-blocking: the gate opens only once the program waits at it, and meanwhile it
      // may stand stopped in one of its calls, which only this loop lets go on.
      const int gate =
          ::open((base_.string() + ".gate").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (gate >= 0) {
        gate_open = ::write(gate, "go\n", 3) == 3;
        platform::Ignore(::close(gate), "the line is in the pipe already");
      }
    }
    int status = 0;
    // It must not block, since the loop also has to try the gate and watch the deadline.
    const pid_t stopped = ::waitpid(pid_, &status, __WALL | WNOHANG);
    if (stopped == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    if (stopped < 0 || WIFEXITED(status) || WIFSIGNALED(status)) {
      traced_ = false;
      why_ = "the program ended before it paused";
      return false;
    }
    // Stays 0 for system call stops and for event stops such as the one PTRACE_INTERRUPT causes.
    // Their SIGTRAP is meant for the tracer and would kill the program if it were passed on.
    int deliver = 0;
    const int stop_signal = WSTOPSIG(status);
    if (stop_signal == (SIGTRAP | 0x80)) {
      // The same stop comes at the entry and the exit of a call; only an entry will do, as the
      // wait has not begun then. A limit of 20 ms or none at all (-1) is not above 1000, so such
      // waits go on.
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY && WaitLimit(pid_, info) > 1000) {
        return true;  // held at the entry of its pause
      }
    } else if ((status >> 16) == 0) {
      deliver = stop_signal;  // a signal for the program: it gets it as it would have
    }
    if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, deliver) != 0) {
      why_ = std::string("PTRACE_SYSCALL: ") + std::strerror(errno);
      return false;
    }
  }
  why_ = "the program did not pause within the limit";
  return false;
}

// The kernel lists pending signals as hexadecimal masks, signal n at bit n - 1: SIGINT, 2, is mask
// 0x2. ShdPnd holds those sent to the whole process, SigPnd those for the thread. The program
// should be held meanwhile, or it could take the signal between two looks.
bool PauseHold::SignalPending(int signal, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(file, line);) {
      if ((line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) &&
          (std::stoull(line.substr(7), nullptr, 16) & bit) != 0)
        return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// May be called repeatedly, and the destructor calls it too; without a traced program it does
// nothing. It has to run on the thread that ran Catch, because ptrace obeys only the tracing
// thread.
void PauseHold::Release() {
  if (!traced_)
    return;
  traced_ = false;
  // Left in a stop, the detach lets it go on; a program that is gone needs nothing.
  platform::Ignore(::ptrace(PTRACE_DETACH, pid_, nullptr, 0), "a program that is gone is let go");
}

bool WaitForTypedKeys(const std::string& tty, int count, std::chrono::milliseconds limit) {
  // Opened only to count: nothing is read, and it does not become anybody's terminal.
  const int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool typed = false;
  while (!typed && std::chrono::steady_clock::now() < deadline) {
    int pending = 0;
    // FIONREAD counts the bytes waiting in the terminal's input. In line mode Linux counts
    // finished lines only, so keys without Enter show up only once the program has turned line
    // mode off.
    typed = ::ioctl(fd, FIONREAD, &pending) == 0 && pending >= count;
    if (!typed)
      std::this_thread::sleep_for(1ms);
  }
  platform::Ignore(::close(fd), "it was only looked at");
  return typed;
}

// Call it only after the END line has shown, since MODES-SAME is printed just before that. The
// marker returning and the drawn text being gone show that the shell's own screen is back.
void ExpectShellScreenBack(const TmuxSession& session, const std::string& gone) {
  const std::string text = session.Capture();
  EXPECT_NE(text.find("SHELL-MARKER\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(gone), std::string::npos) << text;
  EXPECT_NE(text.find("MODES-SAME"), std::string::npos) << text;
  EXPECT_EQ(session.Display("#{alternate_on} #{cursor_flag}"), "0 1");
}

// A file that is missing or empty gives an empty string, so a caller cannot tell the two apart.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace mailmend::system_test
