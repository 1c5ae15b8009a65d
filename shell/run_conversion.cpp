#include "shell/run_conversion.h"

#include <utility>

#include "errors/open_with_recovery.h"
#include "platform/text.h"
#include "report/audit_file.h"
#include "report/audit_line.h"
#include "report/progress_list.h"
#include "report/stop_window.h"
#include "shell/exit_status.h"
#include "shell/usage.h"

namespace mailmend::shell {

using report::Field;

namespace {

// A batch of moves shares its two directory syncs. It ends after this many moves, this
// many files handled, or this long (in hundredths), so that the locks held, the memory and
// the lag of the list behind the work all stay small.
constexpr std::size_t kMovesPerBatch = 64;
constexpr std::size_t kFilesPerBatch = 256;
constexpr std::int32_t kBatchHundredths = 50;

}  // namespace

RunConversion::RunConversion(platform::Platform& platform, std::string command_tail)
    : platform_(platform),
      command_tail_(std::move(command_tail)),
      window_(platform.screen, platform.time, platform.files),
      batch_(platform.files),
      audit_file_(platform.files, audit_errors_, /*may_create=*/true) {}

int RunConversion::Run() {
  SetUp();
  settings_ = ReadSettings(command_tail_);
  const WordsRead words = ReadWords(command_tail_);
  preview_ = words.preview;
  for (const std::string& ignored : words.ignored) {
    platform_.console.Err(ignored);
  }
  if (ChooseCourse(settings_) == Course::kUsage) {
    ShowUsage();
    window_.Close();
    if (const int signal = platform_.stop.Pending(); signal != 0)
      platform_.console.Err("interrupted by signal " + platform::NumberText(signal));
    // Words were given, yet none named a directory: a mistake, not a request for help.
    return words.any_word ? exit_status::kUsageError : exit_status::kNormal;
  }
  if (preview_) {
    // A preview writes nothing: not even the audit file is opened, let alone created.
    state_.AuditOn = 0;
  } else if (const std::optional<int> status = OpenAuditFile()) {
    window_.Close();
    return *status;
  }
  if (settings_.OutputDir.empty())
    settings_.OutputDir = settings_.ImportDir;
  ShowDirectories();
  OpenPlaces();
  if (input_problem_ == 0)
    Scan();
  ClosePlaces();
  if (disk_full_) {
    // The window waits for a key; the summary and the audit line then record what was done.
    report::ShowStopWindow(platform_, disk_full_reason_);
  }

  FinishRun();
  Pause();
  window_.Close();
  const int signal = platform_.stop.Pending();
  TellStopSignal(signal);
  const std::string transcript_lost = platform_.console.TranscriptLost();
  if (!transcript_lost.empty()) {
    platform_.console.Err("the transcript could not be written to standard output (" +
                          transcript_lost + "); the run went on and finished");
  }
  return exit_status::ExitStatusOf(exit_status::RunEnding{
      .signal = signal,
      .disk_full = disk_full_,
      .audit_line_lost = audit_line_lost_,
      .export_failed = export_failed_,
      .input_unreadable = input_problem_ != 0 || listing_failed_,
      .transcript_lost = !transcript_lost.empty(),
  });
}

void RunConversion::TellStopSignal(int signal) const {
  if (signal == 0)
    return;
  const std::string what = "interrupted by signal " + platform::NumberText(signal);
  platform_.console.Err(scan_cut_short_ ? what + "; files not yet handled stay for the next run"
                                        : what + " after the scan had ended");
}

std::string RunConversion::ScannedLabel() const {
  return settings_.ImportDir.empty() ? "S=" + settings_.StripDir : "I=" + settings_.ImportDir;
}

void RunConversion::SetUp() {
  state_ = RunState{};
  state_.StartClock = platform_.time.Clock();
  state_.AuditOn = 1;
  window_.Open();
  window_.SetField(Field::FoundCount, "0");
  window_.SetField(Field::ConvertedCount, "0");
  window_.UpdateStatusLine(report::kMsgPerSec, state_.StartClock, state_.FreeSpaceMB);
}

void RunConversion::ShowUsage() {
  shell::ShowUsage(window_, platform_, state_.PauseStart);
}

std::optional<int> RunConversion::OpenAuditFile() {
  if (settings_.AuditFileName.empty()) {
    state_.AuditOn = 0;
    return std::nullopt;
  }
  audit_file_.name = settings_.AuditFileName;
  // Its directory is opened once, so the open, the creation and the second open below all
  // name the same directory, whatever is renamed meanwhile. A directory that cannot be
  // opened leaves the name to the opening, which reports what is wrong with it.
  if (platform_.files.OpenDirectoryAt(
          platform::FileSystem::kCurrentDirectory, platform::ParentOf(settings_.AuditFileName),
          platform::LastLink::kFollow, audit_dir_) == platform::err::kNone) {
    audit_file_.dir = audit_dir_;
    audit_file_.entry = platform::LastComponentOf(settings_.AuditFileName);
  } else {
    audit_dir_ = platform::FileSystem::kCurrentDirectory;
  }
  const errors::OpenOutcome outcome =
      errors::OpenWithRecovery(audit_file_, audit_errors_, platform_);
  if (!outcome.opened) {
    CloseAuditDirectory();
    return outcome.exit_status;
  }
  return std::nullopt;
}

void RunConversion::CloseAuditDirectory() {
  if (audit_dir_ != platform::FileSystem::kCurrentDirectory) {
    // The audit file, opened through it, is closed already; nothing depends on this.
    [[maybe_unused]] const int closed = platform_.files.CloseDirectory(audit_dir_);
    audit_dir_ = platform::FileSystem::kCurrentDirectory;
  }
}

void RunConversion::ShowDirectories() {
  window_.SetField(Field::OutputShown, settings_.OutputDir);
  window_.SetField(Field::ImportShown, settings_.ImportDir);
  if (platform::Clip(window_.FieldText(Field::ImportShown)).empty()) {
    // A strip run reads and writes the strip directory.
    window_.SetField(Field::ImportShown, settings_.StripDir);
    window_.SetField(Field::OutputShown, settings_.StripDir);
  }
  window_.Redisplay();
}

void RunConversion::OpenPlaces() {
  platform::FileSystem& files = platform_.files;
  const bool strip_run = settings_.ImportDir.empty();
  input_problem_ =
      convert::OpenPlace(files, strip_run ? settings_.StripDir : settings_.ImportDir, source_);
  if (input_problem_ != 0) {
    // The run goes on to its summary and audit line with nothing found, and says why.
    platform_.console.Err(ScannedLabel() + ": " +
                          platform::DescribeError(input_problem_, files.LastSystemError()));
    return;
  }
  output_ = &source_;
  std::string label = strip_run ? "S=" + settings_.StripDir : "O=" + settings_.OutputDir;
  auto unusable = [&](const std::string& where, int code, const std::string& consequence) {
    output_problem_ = code;
    platform_.console.Err(where + ": " + platform::DescribeError(code, files.LastSystemError()) +
                          consequence);
  };
  if (!strip_run) {
    const int code = convert::OpenPlace(files, settings_.OutputDir, output_place_);
    if (code != 0) {
      output_ = &output_place_;  // every move fails with this code, told here once
      unusable(label, code, "; no message can be moved there");
      return;
    }
    if (output_place_.id == source_.id) {
      convert::ClosePlace(files, output_place_);
    } else {
      output_ = &output_place_;
    }
  }
  // Making the work directories would change the directories, which a preview must not do.
  if (preview_)
    return;
  if (output_ != &source_) {
    if (const int code = convert::OpenWork(files, output_place_); code != 0) {
      unusable(label, code, "; no message can be moved there");
      return;
    }
  }
  if (const int code = convert::OpenWork(files, source_); code != 0) {
    unusable(ScannedLabel(), code, "; no message can be moved from there");
    return;
  }
  // Moves that an earlier run did not finish leave temporary files and messages taken out
  // of their directory; the messages themselves are whole, so they go back and the
  // leftovers go.
  if (const int code = convert::RecoverInterrupted(files, platform_.random, source_, *output_);
      code != platform::err::kNone) {
    platform_.console.Err("What an interrupted run left in " + output_->path +
                          " could not all be cleared: " + platform::NumberText(code) + " - " +
                          platform::DescribeError(code, files.LastSystemError()));
  }
}

void RunConversion::ClosePlaces() {
  convert::ClosePlace(platform_.files, output_place_);
  convert::ClosePlace(platform_.files, source_);
}

void RunConversion::Scan() {
  // Entry by entry as the listing gives them: the per-file routines remove and add files
  // while the scan goes on, and a listing read whole first would hand out removed names.
  int found = platform::ListFirst(platform_.files, source_.dir, state_.DirEntry);
  while (found == 0) {
    if (BatchDue()) {
      FinishBatch();
    }
    // No further file is started after a stop signal, nor on a full disk: each file would
    // meet the same full disk.
    if (platform_.stop.Pending() != 0) {
      scan_cut_short_ = true;
      platform::ListClose(state_.DirEntry);
      break;
    }
    if (disk_full_ || !HandleEntry()) {
      platform::ListClose(state_.DirEntry);
      break;
    }
    found = platform::ListNext(state_.DirEntry);
  }
  if (found != 0 && state_.DirEntry.list_error != platform::err::kNone) {
    // The end of a listing that failed is no end of the directory: say that files may
    // remain unseen.
    listing_failed_ = true;
    platform_.console.Err(
        ScannedLabel() + ": the listing failed: " +
        platform::DescribeError(state_.DirEntry.list_error, platform_.files.LastSystemError()) +
        "; the files not listed stay for the next run");
  }
  // The files already started are finished either way.
  FinishBatch();
}

bool RunConversion::HandleEntry() {
  window_.UpdateStatusLine(report::kRecPerSec, state_.StartClock, state_.FreeSpaceMB);
  const platform::DirEntry& entry = state_.DirEntry;
  // The copies this program writes begin with "-"; they are never handled twice.
  if (entry.FileName.empty() || entry.FileName.front() == '-')
    return true;
  if (preview_) {
    PreviewEntry();
    return true;
  }

  convert::Outcome outcome = HandleFile();
  if (outcome.error_code == platform::err::kTooManyOpenFiles && !batch_.Empty()) {
    // The batch's messages are held open; once they are done, the file gets another try.
    // Its failed try left it as it was.
    FinishBatch();
    outcome = HandleFile();
  }
  if (outcome.pending && batch_.Size() == 1)
    batch_start_ = platform_.time.Clock();
  const bool disk_full =
      outcome.status == FileStatus::ExportFailed && outcome.error_code == platform::err::kDiskFull;
  handled_.push_back(Handled{.name = entry.FileName, .outcome = std::move(outcome)});
  if (batch_.Empty())
    FinishBatch();
  return !disk_full;
}

convert::Outcome RunConversion::HandleFile() {
  if (settings_.ImportDir.empty()) {
    return convert::StripFile(platform_.files, platform_.random, source_, state_.DirEntry.FileName,
                              batch_);
  }
  return convert::ConvertFile(platform_.files, platform_.random, source_, *output_,
                              state_.DirEntry.FileName, batch_);
}

bool RunConversion::BatchDue() const {
  if (batch_.Empty())
    return false;
  return batch_.Size() >= kMovesPerBatch || handled_.size() >= kFilesPerBatch ||
         platform::HundredthsSince(batch_start_, platform_.time.Clock()) >= kBatchHundredths;
}

void RunConversion::PreviewEntry() {
  const std::string& name = state_.DirEntry.FileName;
  convert::Preview preview = settings_.ImportDir.empty()
                                 ? convert::PreviewStripFile(platform_.files, source_, name)
                                 : convert::PreviewConvertFile(platform_.files, source_, name);
  const bool would_move =
      preview.status == FileStatus::Converted || preview.status == FileStatus::MovedUnchanged;
  if (would_move && output_problem_ != 0) {
    // The real run would meet the directory that was found wanting.
    preview.status = FileStatus::ExportFailed;
    preview.error_code = output_problem_;
    preview.error_text = std::string(platform::ErrorTextFor(output_problem_));
  }
  window_.CountUp(Field::FoundCount);
  state_.FileStatus = preview.status;
  if (!preview.header_line.empty())
    platform_.screen.Show(report::kHeaderRow, 2, platform::Fit(preview.header_line, 80));
  switch (preview.status) {
    case FileStatus::Converted:
      window_.CountUp(Field::ConvertedCount);
      platform_.console.Out("would convert " + name + ": " + preview.new_line);
      break;
    case FileStatus::MovedUnchanged:
      platform_.console.Out("would move " + name);
      break;
    case FileStatus::LeftAlone:
      platform_.console.Out("would leave " + name);
      break;
    case FileStatus::OpenFailed:
    case FileStatus::ExportFailed:
      platform_.console.Out("failed " + name + ": " + platform::Clip(preview.error_text));
      break;
  }
  ShowProgress(name);
}

void RunConversion::FinishBatch() {
  const std::vector<convert::MoveResult> results = batch_.Finish();
  // Where a move of the batch failed, the system's error behind the last failure.
  const int system_error = platform_.files.LastSystemError();
  std::size_t next_result = 0;
  for (Handled& handled : handled_) {
    if (handled.outcome.pending)
      handled.outcome =
          convert::Settle(std::move(handled.outcome), results.at(next_result++), system_error);
    ShowHandled(handled.name, handled.outcome);
  }
  handled_.clear();
}

void RunConversion::ShowHandled(const std::string& name, const convert::Outcome& outcome) {
  window_.CountUp(Field::FoundCount);
  TakeOutcome(name, outcome);
  PrintOutcome(name, outcome);
  ShowProgress(name);
}

void RunConversion::TakeOutcome(const std::string& name, const convert::Outcome& outcome) {
  state_.FileStatus = outcome.status;
  if (!outcome.header_line.empty()) {
    // The whole record, so a shorter line covers the one before it.
    platform_.screen.Show(report::kHeaderRow, 2, platform::Fit(outcome.header_line, 80));
  }
  if (outcome.status == FileStatus::Converted)
    window_.CountUp(Field::ConvertedCount);
  if (outcome.status == FileStatus::ExportFailed) {
    if (outcome.error_code == platform::err::kDiskFull) {
      disk_full_ = true;
      disk_full_reason_ =
          "Stopped due to insufficient drive storage: " + ExportFailure(name, outcome);
    } else {
      export_failed_ = true;
      // A directory found unable to take exports was told of once already.
      if (outcome.error_code != output_problem_)
        platform_.console.Err("Not exported: " + ExportFailure(name, outcome));
    }
  }
}

std::string RunConversion::ExportFailure(const std::string& name,
                                         const convert::Outcome& outcome) const {
  const std::string& directory =
      settings_.ImportDir.empty() ? settings_.StripDir : settings_.ImportDir;
  return convert::PathIn(directory, name) +
         " stays where it was: " + platform::NumberText(outcome.error_code) + " - " +
         platform::DescribeError(outcome.error_code, outcome.system_error);
}

void RunConversion::ShowProgress(const std::string& name) {
  report::ShowProgressEntry(platform_.screen, state_.ProgressRow, state_.RowEntries,
                            state_.WorkRecord.ProgressColumn, state_.FileStatus, name);
  window_.UpdateStatusLine(report::kMsgPerSec, state_.StartClock, state_.FreeSpaceMB);
  state_.FileStatus = FileStatus::LeftAlone;
}

void RunConversion::PrintOutcome(const std::string& name, const convert::Outcome& outcome) const {
  if (platform_.console.Interactive())
    return;
  switch (outcome.status) {
    case FileStatus::Converted:
      platform_.console.Out("converted " + name);
      return;
    case FileStatus::MovedUnchanged:
      platform_.console.Out("moved " + name);
      return;
    case FileStatus::OpenFailed:
    case FileStatus::ExportFailed: {
      const std::string why = platform::Clip(outcome.error_text);
      platform_.console.Out("failed " + name + (why.empty() ? "" : ": " + why));
      return;
    }
    case FileStatus::LeftAlone:
      break;
  }
  platform_.console.Out("left " + name);
}

void RunConversion::FinishRun() {
  const auto found = static_cast<std::uint64_t>(window_.Count(Field::FoundCount));
  const auto converted = static_cast<std::uint64_t>(window_.Count(Field::ConvertedCount));
  if (preview_) {
    const std::string summary = report::PreviewSummary(found, converted);
    window_.SetField(Field::MessageLine, platform::Center(summary, 80));
    platform_.console.Out(summary);
    return;
  }
  const std::string summary = report::RunSummary(found, converted);
  window_.SetField(Field::MessageLine, platform::Center(summary, 80));
  if (!platform_.console.Interactive())
    platform_.console.Out(summary);
  if (state_.AuditOn == 0) {
    return;
  }
  const std::string line =
      report::AuditLine(!platform::Clip(settings_.StripDir).empty(), platform_.time.Clock(),
                        platform_.time.Today(), found, converted);
  const report::AuditWrite write = report::AppendAuditLine(audit_file_, audit_errors_, line);
  CloseAuditDirectory();
  if (!write.Kept()) {
    audit_line_lost_ = true;
    for (const std::string& told :
         report::LostAuditLineReport(audit_file_, write, platform_.files.LastSystemError())) {
      platform_.console.Err(told);
    }
  }
}

void RunConversion::Pause() {
  // Nobody reads the summary without a terminal; do not keep a script waiting. A preview
  // prints its findings and is done.
  if (!platform_.console.Interactive() || preview_)
    return;
  FiveSecondPause(platform_.time, state_.PauseStart);
}

}  // namespace mailmend::shell
