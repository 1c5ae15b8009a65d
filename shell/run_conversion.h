// The program's main procedure: it opens the window, reads the options, and either shows
// the usage screen or has one pass over one directory made (run/message_run.h), which its
// view shows (shell/run_view.h), then ends with the summary, the audit line and a pause.
#pragma once

#include <optional>
#include <string>

#include "platform/change_notices.h"
#include "platform/platform.h"
#include "report/audit_log.h"
#include "report/main_window.h"
#include "run/message_run.h"
#include "shell/command_line.h"
#include "shell/run_state.h"
#include "shell/watch_loop.h"

namespace mailmend::shell {

class RunView;

// What only a watching run, or one that raises a flag file, reaches of the system.
struct WatchDevices {
  platform::ChangeNoticeSource* notices = nullptr;
  platform::FlagFile* flags = nullptr;
};

// The main procedure: set-up, the audit file, the pass, the summary and audit line, the
// pause and the exit status. How the pass is shown is RunView's (shell/run_view.h).
class RunConversion {
 public:
  // `command_tail` is the DOS-style tail built from the arguments (BuildCommandTail), and
  // `words` what ReadWords read in it.
  // `watch` serves --watch and --flag=; without its devices they do nothing.
  RunConversion(platform::Platform& platform, std::string command_tail, WordsRead words,
                WatchDevices watch = {});

  // The whole run, from opening the window to closing it; returns the exit status.
  int Run();

  // The counts of the pass, once Run is over.
  const run::Counts& Counts() const { return ending_.counts; }

 private:
  void SetUp();
  // The usage screen, for a command line that names no directory; returns the exit status.
  int ShowUsageScreen();
  // Where the audit file named by A= is opened before anything is scanned. Returns the
  // exit status when the run cannot go on; nothing when it can.
  std::optional<int> OpenAuditFile();
  // The pass over the directory that `course` scans, shown by a RunView as it goes, then
  // FinishRun; with --watch, the watch that follows.
  void RunPass(run::Course course);
  class WatchedPasses;
  // One pass, over `names` or the whole directory, then FinishRun and the flag; what the
  // watch needs of it.
  PassReport OnePass(RunView& view, run::Course course,
                     const std::optional<std::vector<std::string>>& names, bool first);
  // The end of every pass of a run that got past the usage check: the summary, and with an
  // audit file its line, synced to disk; a line that is lost is told on standard error. The
  // first pass writes to the audit file opened before it; a watch's later passes only when
  // they found a message, each to the file opened anew, so that a rotated log needs no signal.
  void FinishRun(RunView& view, const run::RunEnding& ending, bool first);
  // The flag file raised after a pass that delivered a message.
  void RaiseFlag();
  // Adds a pass's ending to the run's.
  void Accumulate(const run::RunEnding& pass);
  void Pause();
  // Gives the screen back, says what is still to be said, and returns the exit status.
  int Ending();
  // What is said on standard error about a stop signal, once the window is closed.
  void TellStopSignal(int signal) const;

  platform::Platform& platform_;
  std::string command_tail_;
  const WordsRead words_;
  WatchDevices watch_;
  Settings settings_;
  RunState state_;
  report::MainWindow window_;
  // The audit file, held open from the start of the run until FinishRun.
  report::AuditLog audit_;
  // What the pass reported at its end; for a watch, what all its passes reported together.
  run::RunEnding ending_;
  bool audit_line_lost_ = false;
  bool watching_ = false;
  // The watch ended because the scanned directory went away.
  bool watched_directory_gone_ = false;
};

}  // namespace mailmend::shell
