#include "shell/run_conversion.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert/convert_file.h"
#include "errors/open_with_recovery.h"
#include "outcome/file_status.h"
#include "platform/ignore.h"
#include "platform/text.h"
#include "report/audit_line.h"
#include "report/audit_log.h"
#include "run/work_in_sight.h"
#include "shell/exit_status.h"
#include "shell/run_view.h"
#include "shell/usage.h"

namespace mailmend::shell {

using report::Field;

namespace {

bool Delivered(FileStatus status) {
  return status == FileStatus::Converted || status == FileStatus::MovedUnchanged;
}

// A message left only for the moment, which no further notice may come for: still settling,
// changed while being moved, or open for writing.
bool LookAgain(const convert::Outcome& outcome) {
  return outcome.not_taken == convert::NotTaken::kInUse ||
         outcome.not_taken == convert::NotTaken::kChanged ||
         (outcome.status == FileStatus::LeftAlone && outcome.not_taken == convert::NotTaken::kNo &&
          !outcome.why_left.empty());
}

run::Counts Plus(const run::Counts& a, const run::Counts& b) {
  return run::Counts{.found = a.found + b.found, .converted = a.converted + b.converted};
}

// One pass as its view is to show it: the counts since the watch began, so that the window's
// counts go on from pass to pass; and what the watch must know of the pass.
class PassObserver final : public run::RunObserver {
 public:
  PassObserver(run::RunObserver& view, const run::Counts& before) : view_(view), before_(before) {}

  void DirectoryUnusable(run::Unusable which, const platform::Result& error) override {
    view_.DirectoryUnusable(which, error);
  }
  void RecoveryIncomplete(const convert::Place& place, const platform::Result& error) override {
    view_.RecoveryIncomplete(place, error);
  }
  void WaitingForAnotherOutput(const convert::Place& place, std::uint64_t count) override {
    view_.WaitingForAnotherOutput(place, count);
  }
  void TakenNamesIncomplete(const convert::Place& place, const platform::Result& error) override {
    view_.TakenNamesIncomplete(place, error);
  }
  void EntryReached(const run::Counts& counts) override {
    view_.EntryReached(Plus(before_, counts));
  }
  void FileHandled(const std::string& name, const convert::Outcome& outcome,
                   const run::Counts& counts) override {
    if (LookAgain(outcome)) {
      again.push_back(name);
    }
    if (Delivered(outcome.status)) {
      ++delivered;
    }
    view_.FileHandled(name, outcome, Plus(before_, counts));
  }
  void FilePreviewed(const std::string& name, const convert::Preview& preview,
                     const run::Counts& counts) override {
    view_.FilePreviewed(name, preview, Plus(before_, counts));
  }
  void BatchFinished(const run::Counts& counts) override {
    view_.BatchFinished(Plus(before_, counts));
  }
  void ListingFailed(const platform::Result& error) override { view_.ListingFailed(error); }
  void RunFinished(const run::RunEnding& ending) override { view_.RunFinished(ending); }

  std::vector<std::string> again;
  std::uint64_t delivered = 0;

 private:
  run::RunObserver& view_;
  const run::Counts before_;
};

}  // namespace

// The watch's passes, made by the run that watches.
class RunConversion::WatchedPasses final : public Passes {
 public:
  WatchedPasses(RunConversion& run, RunView& view, run::Course course)
      : run_(run), view_(view), course_(course) {}

  PassReport Pass(const std::optional<std::vector<std::string>>& names) override {
    return run_.OnePass(view_, course_, names, /*first=*/false);
  }
  bool WorkInSight() override {
    return run::WorkInSight(
        run_.platform_.files, ScannedDirectory(run_.settings_, course_),
        course_ == run::Course::kStrip ? std::string() : run_.settings_.OutputDir);
  }
  void Idle() override {
    if (!run_.platform_.console.Interactive()) {
      return;
    }
    // The status row of the live view: what was done since the start, and that it watches.
    run_.window_.SetField(Field::MessageLine,
                          platform::Center("Watching (Esc ends): " +
                                               report::RunSummary(run_.ending_.counts.found,
                                                                  run_.ending_.counts.converted),
                                           platform::kScreenColumns));
  }
  bool KeyEnds() override {
    const std::optional<int> key = run_.platform_.keyboard.WaitKey();
    return key == platform::key::kEscape;
  }
  void DirectoryGone() override {
    run_.watched_directory_gone_ = true;
    const bool strip = course_ == run::Course::kStrip;
    run_.platform_.console.Err((strip ? "S=" : "I=") + ScannedDirectory(run_.settings_, course_) +
                               ": the directory went away (removed, renamed or unmounted); "
                               "the watch ends");
  }

 private:
  RunConversion& run_;
  RunView& view_;
  const run::Course course_;
};

RunConversion::RunConversion(platform::Platform& platform, std::string command_tail,
                             WordsRead words, WatchDevices watch)
    : platform_(platform),
      command_tail_(std::move(command_tail)),
      words_(std::move(words)),
      watch_(watch),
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

// A switch counts as a word too: --dry-run alone sets any_word and ends with 64, while an empty
// command line ends with 0.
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
  watching_ = words_.watch && watch_.notices != nullptr;
  if (watching_) {
    // Before the first pass, so that a message written while it goes is noticed too.
    const std::string& scanned = ScannedDirectory(settings_, course);
    if (const platform::Result noticed = watch_.notices->Watch(scanned); noticed.Failed()) {
      platform_.console.Err((course == run::Course::kStrip ? "S=" : "I=") + scanned +
                            ": changes there are not noticed (" + platform::Describe(noticed) +
                            "); a full scan every " + platform::NumberText(words_.watch_seconds) +
                            " seconds finds new messages");
    }
  }
  const PassReport first = OnePass(view, course, std::nullopt, /*first=*/true);
  if (!watching_) {
    return;
  }
  WatchedPasses passes(*this, view, course);
  WatchLoop loop(*watch_.notices, platform_.time, platform_.stop, passes,
                 WatchTimes{.full_scan_seconds = words_.watch_seconds,
                            .settle_seconds =
                                words_.settle_given ? words_.settle_seconds : kWatchSettleSeconds});
  loop.AfterFirstPass(first);
  platform::Ignore(loop.Run(),
                   "how the watch ended is in the run's ending, which the status is made of");
  // The summary of everything since the start.
  view.ShowSummary(ending_, /*preview=*/false);
}

PassReport RunConversion::OnePass(RunView& view, run::Course course,
                                  const std::optional<std::vector<std::string>>& names,
                                  bool first) {
  const bool strip = course == run::Course::kStrip;
  PassObserver observer(view, ending_.counts);
  const std::int64_t settle = words_.settle_given ? words_.settle_seconds
                              : watching_         ? kWatchSettleSeconds
                                                  : 0;
  run::MessageRun pass(run::RunDevices{.files = platform_.files,
                                       .random = platform_.random,
                                       .time = platform_.time,
                                       .stop = platform_.stop},
                       run::RunRequest{.course = course,
                                       .scanned = ScannedDirectory(settings_, course),
                                       .output = strip ? std::string() : settings_.OutputDir,
                                       .preview = words_.preview,
                                       .settle_seconds = settle,
                                       .names = names},
                       observer);
  const run::RunEnding ending = pass.Run();
  Accumulate(ending);
  if (first || ending.counts.found != 0) {
    FinishRun(view, ending, first);
  }
  if (observer.delivered != 0) {
    RaiseFlag();
  }
  PassReport report{.again = std::move(observer.again)};
  if (ending.disk_full) {
    report.ending_status = exit_status::kDiskFull;
  } else if (ending.places_problem.Failed()) {
    report.ending_status = exit_status::kCannotCreate;
  } else if (ending.scanned_problem.Failed()) {
    report.ending_status = exit_status::kNoInput;
  }
  return report;
}

void RunConversion::Accumulate(const run::RunEnding& pass) {
  ending_.counts = Plus(ending_.counts, pass.counts);
  if (pass.scanned_problem.Failed()) {
    ending_.scanned_problem = pass.scanned_problem;
  }
  if (pass.places_problem.Failed()) {
    ending_.places_problem = pass.places_problem;
  }
  ending_.listing_failed = ending_.listing_failed || pass.listing_failed;
  ending_.disk_full = ending_.disk_full || pass.disk_full;
  ending_.messages_failed = ending_.messages_failed || pass.messages_failed;
  ending_.held_by_another_run += pass.held_by_another_run;
  ending_.gone_meanwhile += pass.gone_meanwhile;
  ending_.moved_without_lease += pass.moved_without_lease;
  // Whether the pass in hand when a stop signal came left files for the next run.
  ending_.cut_short = pass.cut_short;
}

void RunConversion::RaiseFlag() {
  if (words_.flag_file.empty() || words_.preview || watch_.flags == nullptr) {
    return;
  }
  // The delivery stands whether or not the gateway hears of it now: the status does not
  // change, and the gateway's own schedule still finds the mail.
  if (const platform::Result raised = watch_.flags->Raise(words_.flag_file); raised.Failed()) {
    platform_.console.Err("--flag=" + words_.flag_file +
                          ": the flag file could not be raised: " + platform::Describe(raised));
  }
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
      .input_unreadable =
          ending_.scanned_problem.Failed() || ending_.listing_failed || watched_directory_gone_,
      .transcript_lost = !transcript_lost.empty(),
  });
}

void RunConversion::TellStopSignal(int signal) const {
  if (signal == 0)
    return;
  const std::string what = "interrupted by signal " + platform::NumberText(signal);
  if (watching_ && !ending_.cut_short) {
    platform_.console.Err(what + "; the watch ended after the pass in hand");
    return;
  }
  platform_.console.Err(ending_.cut_short ? what + "; files not yet handled stay for the next run"
                                          : what + " after the scan had ended");
}

void RunConversion::SetUp() {
  // The reset comes first, since assigning the whole state afterwards would wipe StartClock.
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
  const errors::OpenOutcome outcome = words_.preview
                                          ? errors::CheckWithoutOpening(audit_.File(), platform_)
                                          : errors::OpenWithRecovery(audit_.File(), platform_);
  if (!outcome.opened) {
    audit_.Close();
    const std::string ending = errors::EndingOfFailedOpen(settings_.AuditFileName, outcome);
    platform_.console.Err(words_.preview ? ending +
                                               "; a run would end there, and the preview did"
                                               " not go on"
                                         : ending + "; no message was touched");
    return platform::NumberOf(outcome.exit_status);
  }
  if (words_.preview) {
    audit_.Close();
  }
  return std::nullopt;
}

void RunConversion::FinishRun(RunView& view, const run::RunEnding& ending, bool first) {
  view.ShowSummary(ending, words_.preview);
  const std::uint64_t found = ending.counts.found;
  const std::uint64_t converted = ending.counts.converted;
  if (state_.AuditOn == 0) {
    return;
  }
  if (!first) {
    // Opened anew for each line: a log rotated meanwhile gets its new file without a signal.
    audit_.Name(settings_.AuditFileName);
    const errors::OpenOutcome outcome = errors::OpenWithRecovery(audit_.File(), platform_);
    if (!outcome.opened) {
      audit_.Close();
      audit_line_lost_ = true;
      platform_.console.Err(settings_.AuditFileName +
                            ": the audit file could not be opened; the line of the pass that "
                            "found " +
                            platform::NumberText(static_cast<long long>(found)) +
                            " messages is lost");
      return;
    }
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

// Runs before Ending, which closes the window and would take the summary away.
void RunConversion::Pause() {
  // Nobody reads the summary without a terminal; do not keep a script waiting. A preview
  // prints its findings and is done. Whoever has read it ends the pause with any key.
  if (!platform_.console.Interactive() || words_.preview)
    return;
  platform::Ignore(platform_.keyboard.WaitFreshKey(kFinalPauseHundredths),
                   "any key ends the pause, whichever it is");
}

}  // namespace mailmend::shell
