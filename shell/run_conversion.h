// The program's main procedure: it opens the window, reads the options, and either shows
// the usage screen or makes one pass over one directory, handing every message file to the
// per-file routine and listing what became of it, then ends with the summary and a pause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/convert_file.h"
#include "platform/directory_list.h"
#include "platform/error_state.h"
#include "platform/line_file.h"
#include "platform/platform.h"
#include "report/main_window.h"
#include "shell/command_line.h"

namespace mailmend::shell {

// What the main procedure shares with its local routines, for the life of the run.
struct RunState {
  // Working fields of the per-file routines, kept from file to file.
  struct WorkFields {
    std::int32_t LineNo = 0;
    std::int32_t KeepReading = 0;
    std::int32_t Position = 0;
    std::int32_t NeedsConversion = 0;
    std::int32_t ToDone = 0;
    std::int32_t FromDone = 0;
    // Column of the last entry on the current list row: 0, then 2, 18, 34, 50, 66.
    std::int32_t ProgressColumn = 0;
  };

  platform::DirEntry DirEntry;
  mailmend::FileStatus FileStatus = mailmend::FileStatus::LeftAlone;
  std::int32_t ProgressRow = report::kFirstListRow;
  std::int32_t RowEntries = 0;
  std::int32_t StartClock = 0;
  double FreeSpaceMB = 0.0;
  std::int32_t AuditOn = 1;
  std::int32_t PauseStart = 0;
  WorkFields WorkRecord;
};

class RunConversion {
 public:
  // `command_tail` is the DOS-style tail built from the arguments (BuildCommandTail).
  RunConversion(platform::Platform& platform, std::string command_tail);

  // The whole run, from opening the window to closing it; returns the exit status.
  int Run();

  const RunState& State() const { return state_; }
  const Settings& CurrentSettings() const { return settings_; }
  const report::MainWindow& Window() const { return window_; }

 private:
  void SetUp();
  void ShowUsage();
  // Where the audit file named by A= is opened before anything is scanned. Returns the
  // exit status when the run cannot go on; nothing when it can.
  std::optional<int> OpenAuditFile();
  void CloseAuditDirectory();
  void ShowDirectories();
  // Opens the directory the run scans and the one it writes to, once: every later step
  // goes through these handles. Whether the directory scanned can be listed and the
  // directory written to (the output directory, or the strip directory in a strip run) can
  // take the exports is told once on standard error, before the first message (sets
  // `input_problem_` and `output_problem_`). A real run then makes their work directories
  // ready and recovers what an interrupted run left in them; a preview changes nothing.
  void OpenPlaces();
  void ClosePlaces();
  void Scan();
  // Handles the current directory entry; false when no further file may be started (the
  // disk is full).
  bool HandleEntry();
  // The per-file routine of the run (the sender strip of a strip run, else the conversion)
  // on the current directory entry.
  convert::Outcome HandleFile();
  // Whether the moves waiting in the batch are to be finished before the next entry.
  bool BatchDue() const;
  // Finishes the batch's moves and shows every file handled so far, in the order handled.
  void FinishBatch();
  // What became of one file, on the screen and in the transcript.
  void ShowHandled(const std::string& name, const convert::Outcome& outcome);
  void TakeOutcome(const std::string& name, const convert::Outcome& outcome);
  void ShowProgress(const std::string& name);
  // The preview of the current directory entry: what the run would do, in the transcript.
  void PreviewEntry();
  void PrintOutcome(const std::string& name, const convert::Outcome& outcome) const;
  // The end of every run that got past the usage check: the summary, and with an audit
  // file its line, synced to disk; a line that is lost is told on standard error.
  void FinishRun();
  // The message `name` that could not be exported, as the user is told about it.
  std::string ExportFailure(const std::string& name, const convert::Outcome& outcome) const;
  void Pause();
  // What is said on standard error about a stop signal, once the window is closed.
  void TellStopSignal(int signal) const;
  // The directory scanned, with its option: "I=/bbs/out" or "S=/bbs/in".
  std::string ScannedLabel() const;

  platform::Platform& platform_;
  std::string command_tail_;
  Settings settings_;
  RunState state_;
  report::MainWindow window_;
  // The directory scanned and the one written to (the same place when they are one
  // directory), open for the whole scan. Declared before the batch, whose moves refer to
  // them.
  convert::Place source_;
  convert::Place output_place_;
  const convert::Place* output_ = &output_place_;
  // Moves waiting for the syncs they share, and every file handled since the batch
  // began, shown once the batch is finished so that the list keeps the order of the scan
  // and shows only what is done.
  convert::MoveBatch batch_;
  struct Handled {
    std::string name;
    convert::Outcome outcome;
  };
  std::vector<Handled> handled_;
  std::int32_t batch_start_ = 0;
  // The audit file, held open from the start of the run until FinishRun.
  platform::ErrorState audit_errors_;
  platform::LineFile audit_file_;
  // The directory that holds the audit file, open from its opening to FinishRun.
  platform::FileSystem::DirHandle audit_dir_ = platform::FileSystem::kCurrentDirectory;
  // How the run ends, for its exit status.
  bool disk_full_ = false;
  bool export_failed_ = false;
  bool audit_line_lost_ = false;
  std::string disk_full_reason_;
  // A preview (--dry-run): decisions only, nothing changed.
  bool preview_ = false;
  // Why the directory scanned cannot be read, and why the directory written to cannot take
  // the exports (each told once); 0 when it can.
  int input_problem_ = 0;
  int output_problem_ = 0;
  // The listing failed part way (or at its start after the check).
  bool listing_failed_ = false;
  // The scan ended early because of a stop signal, so files may not have been handled.
  bool scan_cut_short_ = false;
};

}  // namespace mailmend::shell
