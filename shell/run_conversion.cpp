#include "shell/run_conversion.h"

#include <utility>

#include "errors/open_with_recovery.h"
#include "platform/ignore.h"
#include "platform/text.h"
#include "report/audit_line.h"
#include "report/audit_log.h"
#include "shell/exit_status.h"
#include "shell/run_view.h"
#include "shell/usage.h"

namespace mailmend::shell {

using report::Field;

RunConversion::RunConversion(platform::Platform& platform, std::string command_tail,
                             WordsRead words)
    : platform_(platform),
      command_tail_(std::move(command_tail)),
      words_(std::move(words)),
      window_(platform.screen, platform.time, platform.files),
      audit_(platform.files) {}

int RunConversion::Run() {
  // A command line that is refused does nothing at all: no window, no file.
  if (const std::vector<std::string> refusal = RefusalOf(words_); !refusal.empty()) {
    for (const std::string& line : refusal) {
      platform_.console.Err(line);
    }
    return exit_status::kUsageError;
  }
  SetUp();
  settings_ = ReadSettings(command_tail_);
  for (const std::string& ignored : words_.ignored) {
    platform_.console.Err(ignored);
  }
  const std::optional<run::Course> course = ChooseCourse(settings_);
  for (const std::string& told : EmptyValuesTold(words_, settings_, course)) {
    platform_.console.Err(told);
  }
  if (!course) {
    return ShowUsageScreen();
  }
  if (const std::optional<int> status = OpenAuditFile()) {
    window_.Close();
    return *status;
  }
  if (words_.preview) {
    // A preview writes nothing: the audit file was only looked at, and is not written.
    state_.AuditOn = 0;
  }
  if (settings_.OutputDir.empty())
    settings_.OutputDir = settings_.ImportDir;
  RunPass(*course);
  Pause();
  return Ending();
}

int RunConversion::ShowUsageScreen() {
  ShowUsage(window_, platform_);
  window_.Close();
  if (const int signal = platform_.stop.Pending(); signal != 0)
    platform_.console.Err("interrupted by signal " + platform::NumberText(signal));
  // Words were given, yet none named a directory: a mistake, not a request for help.
  return words_.any_word ? exit_status::kUsageError : exit_status::kNormal;
}

void RunConversion::RunPass(run::Course course) {
  RunView view(platform_, window_, state_, settings_, course);
  view.ShowDirectories();
  const bool strip = course == run::Course::kStrip;
  run::MessageRun pass(run::RunDevices{.files = platform_.files,
                                       .random = platform_.random,
                                       .time = platform_.time,
                                       .stop = platform_.stop},
                       run::RunRequest{.course = course,
                                       .scanned = ScannedDirectory(settings_, course),
                                       .output = strip ? std::string() : settings_.OutputDir,
                                       .preview = words_.preview,
                                       .settle_seconds = words_.settle_seconds},
                       view);
  ending_ = pass.Run();
  FinishRun(view);
}

int RunConversion::Ending() {
  window_.Close();
  const int signal = platform_.stop.Pending();
  TellStopSignal(signal);
  const std::string transcript_lost = platform_.console.TranscriptLost();
  if (!transcript_lost.empty()) {
    platform_.console.Err("the transcript could not be written to standard output (" +
                          transcript_lost + "); the run went on and finished");
  }
  return exit_status::ExitStatusOf(exit_status::Causes{
      .signal = signal,
      .disk_full = ending_.disk_full,
      .audit_line_lost = audit_line_lost_,
      .messages_failed = ending_.messages_failed,
      .nothing_movable = ending_.places_problem.Failed(),
      .input_unreadable = ending_.scanned_problem.Failed() || ending_.listing_failed,
      .transcript_lost = !transcript_lost.empty(),
  });
}

void RunConversion::TellStopSignal(int signal) const {
  if (signal == 0)
    return;
  const std::string what = "interrupted by signal " + platform::NumberText(signal);
  platform_.console.Err(ending_.cut_short ? what + "; files not yet handled stay for the next run"
                                          : what + " after the scan had ended");
}

void RunConversion::SetUp() {
  state_ = RunState{};
  state_.StartClock = platform_.time.Clock();
  window_.Open();
  window_.ShowCount(Field::FoundCount, 0);
  window_.ShowCount(Field::ConvertedCount, 0);
  window_.UpdateStatusLine(report::kMsgPerSec, state_.StartClock, 0);
}

std::optional<int> RunConversion::OpenAuditFile() {
  if (settings_.AuditFileName.empty()) {
    state_.AuditOn = 0;
    return std::nullopt;
  }
  audit_.Name(settings_.AuditFileName);
  // A preview finds what the opening would meet, and creates and locks nothing.
  const errors::OpenOutcome outcome =
      words_.preview ? errors::CheckWithoutOpening(audit_.File(), audit_.Errors(), platform_)
                     : errors::OpenWithRecovery(audit_.File(), audit_.Errors(), platform_);
  if (!outcome.opened) {
    audit_.Close();
    const std::string ending = errors::EndingOfFailedOpen(settings_.AuditFileName, outcome);
    platform_.console.Err(words_.preview ? ending +
                                               "; a run would end there, and the preview did"
                                               " not go on"
                                         : ending + "; no message was touched");
    return outcome.exit_status;
  }
  if (words_.preview) {
    audit_.Close();
  }
  return std::nullopt;
}

void RunConversion::FinishRun(RunView& view) {
  view.ShowSummary(ending_, words_.preview);
  const std::uint64_t found = ending_.counts.found;
  const std::uint64_t converted = ending_.counts.converted;
  if (state_.AuditOn == 0) {
    return;
  }
  const std::string line =
      report::AuditLine(!platform::Clip(settings_.StripDir).empty(), platform_.time.Clock(),
                        platform_.time.Today(), found, converted);
  const report::AuditWrite write = audit_.Append(line);
  if (!write.Kept()) {
    audit_line_lost_ = true;
    for (const std::string& told : audit_.LostLineReport(write)) {
      platform_.console.Err(told);
    }
  }
}

void RunConversion::Pause() {
  // Nobody reads the summary without a terminal; do not keep a script waiting. A preview
  // prints its findings and is done. Whoever has read it ends the pause with any key.
  if (!platform_.console.Interactive() || words_.preview)
    return;
  platform::Ignore(platform_.keyboard.WaitFreshKey(kFinalPauseHundredths),
                   "any key ends the pause, whichever it is");
}

}  // namespace mailmend::shell
