// Helpers of the tests that drive a real terminal: shell commands, a tmux server of the
// test's own with one detached pane, and the pane read back as text and as coloured cells.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace mailmend::system_test {

struct CommandResult {
  int status = -1;
  std::string output;
};

// `text` as one single-quoted word of the shell.
std::string Quoted(const std::string& text);

// Runs `command` with the shell and returns its standard output (standard error is
// dropped) and its status as pclose gives it.
CommandResult RunCommand(const std::string& command);

bool TmuxAvailable();

// A name no other test, in this process or another, is using: prefix-pid-counter.
std::string UniqueName(const std::string& prefix);

// The lines of `text`, without their line ends.
std::vector<std::string> SplitLines(const std::string& text);

// One cell as capture-pane -e shows it: the character (UTF-8) and its SGR colours.
struct ShownCell {
  std::string ch;
  int fg = 39;  // 39 and 49 are the terminal's defaults
  int bg = 49;
  bool blink = false;
};

using ShownScreen = std::vector<std::vector<ShownCell>>;

// The rows of a capture with escapes, each as its cells. tmux carries the attributes over
// from one line to the next; cells never written are left out.
ShownScreen ParseCapture(const std::string& text);

// The cell at 1-based `row` and `column`, or nullptr when the capture has no such cell.
const ShownCell* CellAt(const ShownScreen& screen, int row, int column);

// A shell script that prints SHELL-MARKER, runs `command` with its standard error in
// `err_file`, prints MODES-SAME when the terminal modes came back unchanged, then
// "END status=N" with the command's exit status, and stays, so that the pane keeps showing
// what the command left behind.
std::string MarkedScript(const std::string& command, const std::string& err_file);

// One tmux server on a socket of its own, with one session in a detached pane. The server
// is killed when the object goes, whatever the test did.
class TmuxSession {
 public:
  explicit TmuxSession(std::string socket);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // Runs `sh -c script` in a pane of the given size, with a UTF-8 locale and colours
  // allowed (NO_COLOR empty).
  [[nodiscard]] bool Start(const std::string& script, int columns = 80, int rows = 25);

  // The pane's text, trailing blanks of each row left out; with escapes, the colours too
  // and the written blanks kept, so that blank cells show their colours.
  std::string Capture(bool with_escapes = false) const;
  std::vector<std::string> CaptureLines() const { return SplitLines(Capture()); }
  // A tmux format (e.g. "#{alternate_on}") evaluated for the pane.
  std::string Display(const std::string& format) const;
  [[nodiscard]] bool SendKeys(const std::string& keys) const;

  // Polls the pane until `wanted` appears in its text; false at the deadline, with the
  // last capture kept for the failure message.
  bool WaitForText(const std::string& wanted, std::chrono::milliseconds limit);
  // Polls until two captures with colours (trailing blanks kept), a short while apart, are the
  // same, so that a screen still being drawn is not read half done. Returns the capture; false at
  // the deadline.
  bool WaitForStillScreen(std::chrono::milliseconds limit, std::string& capture);
  const std::string& LastCapture() const { return last_capture_; }

  // The tmux command line that reaches this server.
  std::string Tmux() const;

 private:
  std::string socket_;
  // Known once the server runs; removed with the server.
  std::filesystem::path socket_path_;
  std::string last_capture_;
};

// The program of a pane held still where the test looks: at the start of one of its timed
// pauses (the pause after a run's summary, the usage screen's), so that the screen can be
// read, and keys or signals sent, however long a busy machine takes, and the pause cannot
// end first. The program is started gated (Wrap): it waits before it begins until the hold
// is watching it, so there is no moment the hold must catch in time. The hold traces its
// system calls and keeps it at the entry of the first wait of more than a second; Release
// lets it go on into that wait.
class PauseHold {
 public:
  // The hold's files (the gate, the process id) are made in `dir`.
  explicit PauseHold(const std::filesystem::path& dir);
  ~PauseHold();
  PauseHold(const PauseHold&) = delete;
  PauseHold& operator=(const PauseHold&) = delete;

  // A command of the shell that runs `command` (words of the shell) gated by this hold: it
  // waits for the hold, then the words are exec'd. A second run of it (in a loop) waits
  // for good, so only the first is held.
  std::string Wrap(const std::string& command) const;

  // Waits for the gated program, lets it start and holds it at its first timed pause.
  // False with `Why` when that failed. `limit` is only a safety net.
  bool Catch(std::chrono::milliseconds limit);
  // Whether this process may trace a program that is not its own child: as root, or where
  // no Yama policy keeps it to its descendants. Without it the test should be skipped.
  static bool Possible();
  const std::string& Why() const { return why_; }
  // Waits until `signal` (sent meanwhile, as Ctrl-C sends SIGINT) is pending for the held
  // program, so that it is what the program meets first once it goes on.
  bool SignalPending(int signal, std::chrono::milliseconds limit) const;
  // Lets the program go on into its pause.
  void Release();

 private:
  std::filesystem::path base_;
  int pid_ = -1;
  bool traced_ = false;
  std::string why_;
};

// Waits until the terminal `tty` (a pane's, #{pane_tty}) holds at least `count` bytes typed
// and not yet read; false at the deadline. As the program reads it in raw mode, every byte
// typed counts.
bool WaitForTypedKeys(const std::string& tty, int count, std::chrono::milliseconds limit);

// After the command of a MarkedScript has ended: the shell's screen is back with its
// marker, `gone` (a text of the program's screen) no longer shows, the terminal modes are
// the same as before, the alternate screen is off and the cursor is visible.
void ExpectShellScreenBack(const TmuxSession& session, const std::string& gone);

// The whole content of a small text file, or empty text when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace mailmend::system_test
