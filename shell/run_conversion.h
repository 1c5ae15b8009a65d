// The program's main procedure and the presenter of its run: it opens the window, reads the
// options, and either shows the usage screen or has one pass over one directory made
// (run/message_run.h), showing and printing what the pass tells, then ends with the
// summary, the audit line and a pause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "convert/convert_file.h"
#include "platform/error_state.h"
#include "platform/line_file.h"
#include "platform/platform.h"
#include "report/main_window.h"
#include "run/message_run.h"
#include "shell/command_line.h"

namespace mailmend::shell {

// What the main procedure shares with its local routines, for the life of the run.
struct RunState {
  std::int32_t StartClock = 0;
  std::int32_t AuditOn = 1;
  // Where the next entry of the progress list goes: its row, how many entries that row
  // holds, and the column of the last one (0, then 2, 18, 34, 50, 66).
  std::int32_t ProgressRow = report::kFirstListRow;
  std::int32_t RowEntries = 0;
  std::int32_t ProgressColumn = 0;
};

class RunConversion : private run::RunObserver {
 public:
  // `command_tail` is the DOS-style tail built from the arguments (BuildCommandTail).
  RunConversion(platform::Platform& platform, std::string command_tail);

  // The whole run, from opening the window to closing it; returns the exit status.
  int Run();

  // The counts of the pass, once Run is over.
  const run::Counts& Counts() const { return ending_.counts; }

 private:
  void SetUp();
  // Where the audit file named by A= is opened before anything is scanned. Returns the
  // exit status when the run cannot go on; nothing when it can.
  std::optional<int> OpenAuditFile();
  void CloseAuditDirectory();
  void ShowDirectories();
  // The end of every run that got past the usage check: the summary, and with an audit
  // file its line, synced to disk; a line that is lost is told on standard error.
  void FinishRun();
  void Pause();
  // What is said on standard error about a stop signal, once the window is closed.
  void TellStopSignal(int signal) const;
  // What is said, once, about messages moved without a read lease.
  void TellMovedWithoutLease() const;

  // What the pass tells, on the screen, in the transcript and on standard error.
  void DirectoryUnusable(run::Unusable which, const platform::Result& error) override;
  void RecoveryIncomplete(const convert::Place& place, const platform::Result& error) override;
  void TakenNamesIncomplete(const convert::Place& place, const platform::Result& error) override;
  void EntryReached() override;
  void FileHandled(const std::string& name, const convert::Outcome& outcome,
                   const run::Counts& counts) override;
  void FilePreviewed(const std::string& name, const convert::Preview& preview,
                     const run::Counts& counts) override;
  void BatchFinished(const run::Counts& counts) override;
  void ListingFailed(const platform::Result& error) override;
  void RunFinished(const run::RunEnding& ending) override;

  // The counts and the header line of a file, as the window shows them.
  void ShowFile(FileStatus status, const std::string& header_line, const run::Counts& counts);
  void ShowProgress(FileStatus status, const std::string& name);
  void PrintOutcome(const std::string& name, const convert::Outcome& outcome) const;
  // The lines that count what others had, before the summary of the transcript.
  void PrintOthersTook() const;
  // The message `name` that could not be exported, as the user is told about it.
  std::string ExportFailure(const std::string& name, const convert::Outcome& outcome) const;
  // The directory scanned, with its option: "I=/bbs/out" or "S=/bbs/in".
  std::string ScannedLabel() const;
  const std::string& ScannedDirectory() const;

  platform::Platform& platform_;
  std::string command_tail_;
  Settings settings_;
  Course course_ = Course::kUsage;
  RunState state_;
  report::MainWindow window_;
  // The audit file, held open from the start of the run until FinishRun.
  platform::ErrorState audit_errors_;
  platform::LineFile audit_file_;
  // The directory that holds the audit file, open from its opening to FinishRun.
  platform::FileSystem::DirHandle audit_dir_ = platform::FileSystem::kCurrentDirectory;
  // What the pass reported at its end.
  run::RunEnding ending_;
  // The first export that met a full disk, as the stop window tells it.
  std::string disk_full_reason_;
  bool audit_line_lost_ = false;
  // A preview (--dry-run): decisions only, nothing changed.
  bool preview_ = false;
  std::int64_t settle_seconds_ = 0;
};

}  // namespace mailmend::shell
