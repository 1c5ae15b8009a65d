#include "shell/run_conversion.h"

#include <utility>

#include "errors/open_with_recovery.h"
#include "platform/ignore.h"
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
// A message whose name is gone by the time it is opened: somebody took it, most likely
// another mailmend.
constexpr std::string_view kGoneMeanwhile = "gone meanwhile, taken by another program";
// A sentence about a directory names no code: the failure's text and the system's words.
constexpr platform::Told kTextAndWords{.number = false, .system_words = true};
}  // namespace

RunConversion::RunConversion(platform::Platform& platform, std::string command_tail)
    : platform_(platform),
      command_tail_(std::move(command_tail)),
      window_(platform.screen, platform.time, platform.files),
      audit_file_(platform.files, audit_errors_, /*may_create=*/true) {}

int RunConversion::Run() {
  const WordsRead words = ReadWords(command_tail_);
  // A command line that is refused does nothing at all: no window, no file.
  if (const std::vector<std::string> refusal = RefusalOf(words); !refusal.empty()) {
    for (const std::string& line : refusal) {
      platform_.console.Err(line);
    }
    return exit_status::kUsageError;
  }
  SetUp();
  settings_ = ReadSettings(command_tail_);
  preview_ = words.preview;
  settle_seconds_ = words.settle_seconds;
  for (const std::string& ignored : words.ignored) {
    platform_.console.Err(ignored);
  }
  course_ = ChooseCourse(settings_);
  if (course_ == Course::kUsage) {
    ShowUsage(window_, platform_);
    window_.Close();
    if (const int signal = platform_.stop.Pending(); signal != 0)
      platform_.console.Err("interrupted by signal " + platform::NumberText(signal));
    // Words were given, yet none named a directory: a mistake, not a request for help.
    return words.any_word ? exit_status::kUsageError : exit_status::kNormal;
  }
  if (const std::optional<int> status = OpenAuditFile()) {
    window_.Close();
    return *status;
  }
  if (preview_) {
    // A preview writes nothing: the audit file was only looked at, and is not written.
    state_.AuditOn = 0;
  }
  if (settings_.OutputDir.empty())
    settings_.OutputDir = settings_.ImportDir;
  ShowDirectories();
  const bool strip = course_ == Course::kStripRun;
  run::MessageRun pass(
      run::RunDevices{.files = platform_.files,
                      .random = platform_.random,
                      .time = platform_.time,
                      .stop = platform_.stop},
      run::RunRequest{.course = strip ? run::Course::kStrip : run::Course::kConversion,
                      .scanned = ScannedDirectory(),
                      .output = strip ? std::string() : settings_.OutputDir,
                      .preview = preview_,
                      .settle_seconds = settle_seconds_},
      *this);
  ending_ = pass.Run();
  TellMovedWithoutLease();
  if (ending_.disk_full) {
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

void RunConversion::TellMovedWithoutLease() const {
  const std::uint64_t count = ending_.moved_without_lease;
  if (count == 0)
    return;
  // Once a run, not per message: it is the way the run was started that leaves the gap.
  const bool one = count == 1;
  platform_.console.Err(
      platform::NumberText(static_cast<long long>(count)) +
      (one ? " message was moved without a read lease, as it is another user's file: a writer "
             "that had it open was not seen, so its last writes may be lost"
           : " messages were moved without a read lease, as they are another user's files: a "
             "writer that had one open was not seen, so its last writes may be lost") +
      "; run as the board's user or as root");
}

const std::string& RunConversion::ScannedDirectory() const {
  return course_ == Course::kStripRun ? settings_.StripDir : settings_.ImportDir;
}

std::string RunConversion::ScannedLabel() const {
  return (course_ == Course::kStripRun ? "S=" : "I=") + ScannedDirectory();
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
  // A preview finds what the opening would meet, and creates and locks nothing.
  const errors::OpenOutcome outcome =
      preview_ ? errors::CheckWithoutOpening(audit_file_, audit_errors_, platform_)
               : errors::OpenWithRecovery(audit_file_, audit_errors_, platform_);
  if (!outcome.opened) {
    CloseAuditDirectory();
    const std::string ending = errors::EndingOfFailedOpen(settings_.AuditFileName, outcome);
    platform_.console.Err(preview_ ? ending +
                                         "; a run would end there, and the preview did"
                                         " not go on"
                                   : ending + "; no message was touched");
    return outcome.exit_status;
  }
  if (preview_) {
    CloseAuditDirectory();
  }
  return std::nullopt;
}

void RunConversion::CloseAuditDirectory() {
  if (audit_dir_ != platform::FileSystem::kCurrentDirectory) {
    platform::Ignore(platform_.files.CloseDirectory(audit_dir_),
                     "the audit file, opened through it, is closed already");
    audit_dir_ = platform::FileSystem::kCurrentDirectory;
  }
}

void RunConversion::ShowDirectories() {
  window_.SetField(Field::OutputShown, settings_.OutputDir);
  window_.SetField(Field::ImportShown, settings_.ImportDir);
  if (course_ == Course::kStripRun) {
    // A strip run reads and writes the strip directory.
    window_.SetField(Field::ImportShown, settings_.StripDir);
    window_.SetField(Field::OutputShown, settings_.StripDir);
  }
  window_.Redisplay();
}

void RunConversion::DirectoryUnusable(run::Unusable which, const platform::Result& error) {
  const std::string why = platform::Describe(error, kTextAndWords);
  switch (which) {
    case run::Unusable::kScanned:
      // The run goes on to its summary and audit line with nothing found, and says why.
      platform_.console.Err(ScannedLabel() + ": " + why);
      return;
    // Nothing is scanned then: every move would fail, and no message is touched.
    case run::Unusable::kMovedTo:
      platform_.console.Err("O=" + settings_.OutputDir + ": " + why +
                            "; no message can be moved there, so none was touched");
      return;
    case run::Unusable::kMovedFrom:
      platform_.console.Err(ScannedLabel() + ": " + why +
                            "; no message can be moved from there, so none was touched");
      return;
  }
}

void RunConversion::RecoveryIncomplete(const convert::Place& place, const platform::Result& error) {
  platform_.console.Err("What an interrupted run left in " + place.path +
                        " could not all be cleared: " + platform::Describe(error));
}

void RunConversion::TakenNamesIncomplete(const convert::Place& place,
                                         const platform::Result& error) {
  platform_.console.Err("The names in " + place.path +
                        " could not all be listed: " + platform::Describe(error) +
                        "; an export may get a name that is taken there in another letter case");
}

void RunConversion::EntryReached() {
  // Without a terminal nobody sees the rate and the free space: they are not read for
  // every file (the free space is a call to the system each time).
  if (platform_.console.Interactive()) {
    window_.UpdateStatusLine(report::kRecPerSec, state_.StartClock, ending_.counts.found);
  }
}

void RunConversion::ListingFailed(const platform::Result& error) {
  // The end of a listing that failed is no end of the directory: say that files may
  // remain unseen.
  platform_.console.Err(ScannedLabel() +
                        ": the listing failed: " + platform::Describe(error, kTextAndWords) +
                        "; the files not listed stay for the next run");
}

// Every file was shown as it was told; a batch's end shows nothing more.
void RunConversion::BatchFinished(const run::Counts& /*counts*/) {}

// The pass returns the same ending, which Run keeps.
void RunConversion::RunFinished(const run::RunEnding& /*ending*/) {}

void RunConversion::ShowFile(FileStatus status, const std::string& header_line,
                             const run::Counts& counts) {
  ending_.counts = counts;
  window_.ShowCount(Field::FoundCount, counts.found);
  if (!header_line.empty()) {
    // The whole record, so a shorter line covers the one before it.
    platform_.screen.Show(report::kHeaderRow, 2, platform::Fit(header_line, 80));
  }
  if (status == FileStatus::Converted)
    window_.ShowCount(Field::ConvertedCount, counts.converted);
}

void RunConversion::FileHandled(const std::string& name, const convert::Outcome& outcome,
                                const run::Counts& counts) {
  ShowFile(outcome.status, outcome.header_line, counts);
  if (outcome.status == FileStatus::ExportFailed && outcome.error == platform::err::kDiskFull) {
    disk_full_reason_ =
        "Stopped due to insufficient drive storage: " + ExportFailure(name, outcome);
  } else if (convert::FailedForGood(outcome)) {
    // The next run meets it again: it is told where a nightly script looks. A message that
    // was somebody else's for the moment is only listed.
    platform_.console.Err(
        (outcome.status == FileStatus::OpenFailed ? "Not read: " : "Not exported: ") +
        ExportFailure(name, outcome));
  }
  PrintOutcome(name, outcome);
  ShowProgress(outcome.status, name);
}

void RunConversion::FilePreviewed(const std::string& name, const convert::Preview& preview,
                                  const run::Counts& counts) {
  ShowFile(preview.status, preview.header_line, counts);
  switch (preview.status) {
    case FileStatus::Converted:
      platform_.console.Out("would convert " + name + ": " + preview.new_line);
      break;
    case FileStatus::MovedUnchanged:
      platform_.console.Out("would move " + name);
      break;
    case FileStatus::LeftAlone:
      if (preview.not_taken == convert::NotTaken::kGone) {
        platform_.console.Out("would leave " + name + ": " + std::string(kGoneMeanwhile));
      } else {
        platform_.console.Out("would leave " + name +
                              (preview.why_left.empty() ? "" : ": " + preview.why_left));
      }
      break;
    case FileStatus::OpenFailed:
    case FileStatus::ExportFailed:
      platform_.console.Out("failed " + name + ": " + std::string(preview.error.Text()));
      if (preview.not_taken == convert::NotTaken::kNo) {
        platform_.console.Err("Not readable: " + platform::PathIn(ScannedDirectory(), name) + ": " +
                              platform::Describe(preview.error));
      }
      break;
  }
  ShowProgress(preview.status, name);
}

std::string RunConversion::ExportFailure(const std::string& name,
                                         const convert::Outcome& outcome) const {
  return platform::PathIn(ScannedDirectory(), name) +
         " stays where it was: " + platform::Describe(outcome.error);
}

void RunConversion::ShowProgress(FileStatus status, const std::string& name) {
  report::ShowProgressEntry(platform_.screen, state_.ProgressRow, state_.RowEntries,
                            state_.ProgressColumn, status, name);
  if (platform_.console.Interactive()) {
    window_.UpdateStatusLine(report::kMsgPerSec, state_.StartClock, ending_.counts.found);
  }
}

void RunConversion::PrintOutcome(const std::string& name, const convert::Outcome& outcome) const {
  if (platform_.console.Interactive())
    return;
  // An export that does not carry the message's own name is named, so it can be found.
  const std::string as = outcome.export_name.empty() || outcome.export_name == "-" + name
                             ? std::string()
                             : " as " + outcome.export_name;
  switch (outcome.status) {
    case FileStatus::Converted:
      platform_.console.Out("converted " + name + as);
      return;
    case FileStatus::MovedUnchanged:
      platform_.console.Out("moved " + name + as);
      return;
    case FileStatus::OpenFailed:
    case FileStatus::ExportFailed: {
      const std::string why(outcome.error.Text());
      platform_.console.Out("failed " + name + (why.empty() ? "" : ": " + why));
      return;
    }
    case FileStatus::LeftAlone:
      break;
  }
  switch (outcome.not_taken) {
    case convert::NotTaken::kHeldByAnotherRun:
      platform_.console.Out("left " + name + ": held by another mailmend, which moves it");
      return;
    case convert::NotTaken::kGone:
      platform_.console.Out("left " + name + ": " + std::string(kGoneMeanwhile));
      return;
    default:
      platform_.console.Out("left " + name +
                            (outcome.why_left.empty() ? "" : ": " + outcome.why_left));
      return;
  }
}

void RunConversion::PrintOthersTook() const {
  const auto count = [](std::uint64_t n, std::string_view one, std::string_view many) {
    return platform::NumberText(static_cast<long long>(n)) + std::string(n == 1 ? one : many);
  };
  if (const std::uint64_t held = ending_.held_by_another_run; held != 0) {
    platform_.console.Out(count(held, " message was held by another mailmend, which moves it",
                                " messages were held by another mailmend, which moves them"));
  }
  if (const std::uint64_t gone = ending_.gone_meanwhile; gone != 0) {
    platform_.console.Out(count(gone, " message was gone before it could be read",
                                " messages were gone before they could be read"));
  }
}

void RunConversion::FinishRun() {
  const std::uint64_t found = ending_.counts.found;
  const std::uint64_t converted = ending_.counts.converted;
  if (preview_) {
    const std::string summary = report::PreviewSummary(found, converted);
    window_.SetField(Field::MessageLine, platform::Center(summary, 80));
    PrintOthersTook();
    platform_.console.Out(summary);
    return;
  }
  const std::string summary = report::RunSummary(found, converted);
  window_.SetField(Field::MessageLine, platform::Center(summary, 80));
  if (!platform_.console.Interactive()) {
    PrintOthersTook();
    platform_.console.Out(summary);
  }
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
    for (const std::string& told : report::LostAuditLineReport(audit_file_, write)) {
      platform_.console.Err(told);
    }
  }
}

void RunConversion::Pause() {
  // Nobody reads the summary without a terminal; do not keep a script waiting. A preview
  // prints its findings and is done. Whoever has read it ends the pause with any key.
  if (!platform_.console.Interactive() || preview_)
    return;
  platform::Ignore(platform_.keyboard.WaitFreshKey(kFinalPauseHundredths),
                   "any key ends the pause, whichever it is");
}

}  // namespace mailmend::shell
