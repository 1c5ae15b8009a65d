#include "shell/run_conversion.h"

#include <utility>

#include "platform/text.h"
#include "report/progress_list.h"
#include "shell/usage.h"

namespace mailmend::shell {

using convert::FileStatus;
using report::Field;

std::string RunSummary(std::string_view found, std::string_view converted) {
  return "There Were " + platform::Clip(found) + " Messages Found And " +
         platform::Clip(converted) + " Converted.";
}

RunConversion::RunConversion(platform::Platform& platform, std::string command_tail)
    : platform_(platform),
      command_tail_(std::move(command_tail)),
      window_(platform.screen, platform.time, platform.files) {}

int RunConversion::Run() {
  SetUp();
  settings_ = ReadSettings(command_tail_);
  if (ChooseCourse(settings_) == Course::Usage) {
    ShowUsage();
    window_.Close();
    return 0;
  }
  if (const std::optional<int> status = OpenAuditFile()) {
    window_.Close();
    return *status;
  }
  if (settings_.OutputDir.empty())
    settings_.OutputDir = settings_.ImportDir;
  ShowDirectories();
  Scan();

  FinishRun();
  Pause();
  window_.Close();
  // A stop signal ends the scan early; the exit status then tells it, as a shell would.
  if (const int signal = platform_.stop.Pending(); signal != 0)
    return 128 + signal;
  return 0;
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
  // The audit file is opened (and created when missing) here once its handling lands;
  // until then the run goes on with AuditOn set and nothing written.
  return std::nullopt;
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

void RunConversion::Scan() {
  const std::string& directory =
      settings_.ImportDir.empty() ? settings_.StripDir : settings_.ImportDir;
  // Entry by entry as the listing gives them: the per-file routines remove and add files
  // while the scan goes on, and a listing read whole first would hand out removed names.
  int found = platform::ListFirst(platform_.files, directory, state_.DirEntry);
  while (found == 0) {
    if (platform_.stop.Pending() != 0) {
      platform::ListClose(state_.DirEntry);
      return;
    }
    HandleEntry();
    found = platform::ListNext(state_.DirEntry);
  }
}

void RunConversion::HandleEntry() {
  window_.UpdateStatusLine(report::kRecPerSec, state_.StartClock, state_.FreeSpaceMB);
  const platform::DirEntry& entry = state_.DirEntry;
  if ((entry.Attribute & platform::kAttributeDirectory) != 0)
    return;
  // The copies this program writes begin with "-"; they are never handled twice.
  if (entry.FileName.empty() || entry.FileName.front() == '-')
    return;

  window_.CountUp(Field::FoundCount);
  if (settings_.ImportDir.empty()) {
    StripFile();
  } else {
    ConvertFile();
  }
  PrintOutcome(state_.FileStatus);
  ShowProgress();
}

void RunConversion::ConvertFile() {
  TakeOutcome(convert::ConvertFile(platform_.files, platform_.random, settings_.ImportDir,
                                   settings_.OutputDir, state_.DirEntry.FileName));
}

void RunConversion::StripFile() {
  TakeOutcome(convert::StripFile(platform_.files, platform_.random, settings_.StripDir,
                                 state_.DirEntry.FileName));
}

void RunConversion::TakeOutcome(const convert::Outcome& outcome) {
  state_.FileStatus = outcome.status;
  error_text_ = outcome.error_text;
  if (!outcome.header_line.empty()) {
    // The whole record, so a shorter line covers the one before it.
    platform_.screen.Show(report::kHeaderRow, 2, platform::Fit(outcome.header_line, 80));
  }
  if (outcome.status == FileStatus::Converted)
    window_.CountUp(Field::ConvertedCount);
}

void RunConversion::ShowProgress() {
  report::ShowProgressEntry(platform_.screen, state_.ProgressRow, state_.RowEntries,
                            state_.WorkRecord.ProgressColumn, state_.FileStatus,
                            state_.DirEntry.FileName);
  window_.UpdateStatusLine(report::kMsgPerSec, state_.StartClock, state_.FreeSpaceMB);
  state_.FileStatus = FileStatus::LeftAlone;
}

void RunConversion::PrintOutcome(FileStatus status) const {
  if (platform_.console.Interactive())
    return;
  const std::string& name = state_.DirEntry.FileName;
  switch (status) {
    case FileStatus::Converted:
      platform_.console.Out("converted " + name);
      return;
    case FileStatus::MovedUnchanged:
      platform_.console.Out("moved " + name);
      return;
    case FileStatus::OpenFailed:
    case FileStatus::ExportFailed: {
      const std::string why = platform::Clip(error_text_);
      platform_.console.Out("failed " + name + (why.empty() ? "" : ": " + why));
      return;
    }
    case FileStatus::LeftAlone:
      break;
  }
  platform_.console.Out("left " + name);
}

void RunConversion::FinishRun() {
  const std::string summary =
      RunSummary(window_.FieldText(Field::FoundCount), window_.FieldText(Field::ConvertedCount));
  window_.SetField(Field::MessageLine, platform::Center(summary, 80));
  if (!platform_.console.Interactive())
    platform_.console.Out(summary);
  // The audit line is appended here when the run has an audit file (AuditOn 1).
}

void RunConversion::Pause() {
  // Nobody reads the summary without a terminal; do not keep a script waiting.
  if (!platform_.console.Interactive())
    return;
  FiveSecondPause(platform_.time, state_.PauseStart);
}

}  // namespace mailmend::shell
