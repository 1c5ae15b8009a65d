// The run as the user sees it: what the pass tells (run/message_run.h) shown in the main
// window and its progress list, printed in the transcript and, where something went wrong,
// told on standard error; then the summary. It decides nothing about the run and keeps
// nothing the run owns: the counts and the ending come with what it is told.
#pragma once

#include <string>

#include "convert/convert_file.h"
#include "convert/places.h"
#include "outcome/file_status.h"
#include "platform/platform.h"
#include "report/main_window.h"
#include "report/progress_list.h"
#include "run/course.h"
#include "run/message_run.h"
#include "shell/command_line.h"
#include "shell/run_state.h"

namespace mailmend::shell {

class RunView : public run::RunObserver {
 public:
  // The window is the main procedure's, open already; `state` and `settings` are the run's
  // own, read as they stand.
  RunView(platform::Platform& platform, report::MainWindow& window, const RunState& state,
          const Settings& settings, run::Course course);
  RunView(const RunView&) = delete;
  RunView& operator=(const RunView&) = delete;

  // The directories in the window: the import and output directory, or for a strip run the
  // strip directory in both fields.
  void ShowDirectories();
  // The summary in the window's message line, and printed: in the transcript, or on a
  // terminal once the window is put back.
  void ShowSummary(const run::RunEnding& ending, bool preview);

  // What the pass tells, on the screen, in the transcript and on standard error.
  void DirectoryUnusable(run::Unusable which, const platform::Result& error) override;
  void RecoveryIncomplete(const convert::Place& place, const platform::Result& error) override;
  void WaitingForAnotherOutput(const convert::Place& place, std::uint64_t count) override;
  void TakenNamesIncomplete(const convert::Place& place, const platform::Result& error) override;
  void EntryReached(const run::Counts& counts) override;
  void FileHandled(const std::string& name, const convert::Outcome& outcome,
                   const run::Counts& counts) override;
  void FilePreviewed(const std::string& name, const convert::Preview& preview,
                     const run::Counts& counts) override;
  void BatchFinished(const run::Counts& counts) override;
  void ListingFailed(const platform::Result& error) override;
  // What is said once the pass is over: the messages moved without a read lease, and the
  // stop window when the output disk was full.
  void RunFinished(const run::RunEnding& ending) override;

 private:
  // The counts and the header line of a file, as the window shows them.
  void ShowFile(FileStatus status, const std::string& header_line, const run::Counts& counts);
  void ShowProgress(FileStatus status, const std::string& name, const run::Counts& counts);
  // The rate on row 1, where somebody sees it.
  void ShowRate(std::string_view label, const run::Counts& counts);
  void PrintOutcome(const std::string& name, const convert::Outcome& outcome) const;
  // The lines that count what others had, before the summary of the transcript.
  void PrintOthersTook(const run::RunEnding& ending) const;
  // What is said, once, about messages moved without a read lease.
  void TellMovedWithoutLease(const run::RunEnding& ending) const;
  // The message `name` that could not be exported, as the user is told about it.
  std::string ExportFailure(const std::string& name, const convert::Outcome& outcome) const;
  // The directory scanned, with its option: "I=/bbs/out" or "S=/bbs/in".
  std::string ScannedLabel() const;
  const std::string& Scanned() const { return ScannedDirectory(settings_, course_); }

  platform::Platform& platform_;
  report::MainWindow& window_;
  const RunState& state_;
  const Settings& settings_;
  const run::Course course_;
  report::ProgressList list_;
  // The first export that met a full disk, as the stop window tells it.
  std::string disk_full_reason_;
};

}  // namespace mailmend::shell
