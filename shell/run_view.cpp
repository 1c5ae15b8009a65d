#include "shell/run_view.h"

#include <cstdint>
#include <string_view>

#include "platform/line_file.h"
#include "platform/text.h"
#include "report/audit_line.h"
#include "report/stop_window.h"

namespace mailmend::shell {

using report::Field;

namespace {
// A message whose name is gone by the time it is opened: somebody took it, most likely
// another mailmend.
constexpr std::string_view kGoneMeanwhile = "gone meanwhile, taken by another program";
// A sentence about a directory names no code: the failure's text and the system's words.
constexpr platform::Told kTextAndWords{.number = false, .system_words = true};
}  // namespace

RunView::RunView(platform::Platform& platform, report::MainWindow& window, const RunState& state,
                 const Settings& settings, run::Course course)
    : platform_(platform),
      window_(window),
      state_(state),
      settings_(settings),
      course_(course),
      list_(platform.screen) {}

std::string RunView::ScannedLabel() const {
  return (course_ == run::Course::kStrip ? "S=" : "I=") + Scanned();
}

void RunView::ShowDirectories() {
  window_.SetField(Field::OutputShown, settings_.OutputDir);
  window_.SetField(Field::ImportShown, settings_.ImportDir);
  if (course_ == run::Course::kStrip) {
    // A strip run reads and writes the strip directory.
    window_.SetField(Field::ImportShown, settings_.StripDir);
    window_.SetField(Field::OutputShown, settings_.StripDir);
  }
  window_.Redisplay();
}

void RunView::DirectoryUnusable(run::Unusable which, const platform::Result& error) {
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

void RunView::RecoveryIncomplete(const convert::Place& place, const platform::Result& error) {
  platform_.console.Err("What an interrupted run left in " + place.path +
                        " could not all be cleared: " + platform::Describe(error));
}

void RunView::WaitingForAnotherOutput(const convert::Place& place, std::uint64_t count) {
  const bool one = count == 1;
  platform_.console.Err(platform::NumberText(static_cast<long long>(count)) +
                        (one ? " message that an interrupted run took aside waits"
                             : " messages that an interrupted run took aside wait") +
                        " in the work directory of " + place.path +
                        " for the next run into the output directory of that run");
}

void RunView::TakenNamesIncomplete(const convert::Place& place, const platform::Result& error) {
  platform_.console.Err("The names in " + place.path +
                        " could not all be listed: " + platform::Describe(error) +
                        "; an export may get a name that is taken there in another letter case");
}

void RunView::EntryReached(const run::Counts& counts) {
  ShowRate(report::kRecPerSec, counts);
}

void RunView::ShowRate(std::string_view label, const run::Counts& counts) {
  // Without a terminal nobody sees the rate and the free space: they are not read for
  // every file (the free space is a call to the system each time).
  if (platform_.console.Interactive()) {
    window_.UpdateStatusLine(label, state_.StartClock, counts.found);
  }
}

void RunView::ListingFailed(const platform::Result& error) {
  // The end of a listing that failed is no end of the directory: say that files may
  // remain unseen.
  platform_.console.Err(ScannedLabel() +
                        ": the listing failed: " + platform::Describe(error, kTextAndWords) +
                        "; the files not listed stay for the next run");
}

// Every file was shown as it was told; a batch's end shows nothing more.
void RunView::BatchFinished(const run::Counts& /*counts*/) {}

void RunView::RunFinished(const run::RunEnding& ending) {
  TellMovedWithoutLease(ending);
  if (ending.disk_full) {
    // The window waits for a key; the summary and the audit line then record what was done.
    report::ShowStopWindow(platform_, disk_full_reason_);
  }
}

void RunView::TellMovedWithoutLease(const run::RunEnding& ending) const {
  const std::uint64_t count = ending.moved_without_lease;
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

void RunView::ShowFile(FileStatus status, const std::string& header_line,
                       const run::Counts& counts) {
  window_.ShowCount(Field::FoundCount, counts.found);
  if (!header_line.empty()) {
    // The whole record, so a shorter line covers the one before it.
    platform_.screen.Show(report::kHeaderRow, 2,
                          platform::Fit(header_line, platform::LineFile::kRecordWidth));
  }
  if (status == FileStatus::Converted)
    window_.ShowCount(Field::ConvertedCount, counts.converted);
}

void RunView::FileHandled(const std::string& name, const convert::Outcome& outcome,
                          const run::Counts& counts) {
  ShowFile(outcome.status, outcome.header_line, counts);
  if (outcome.status == FileStatus::ExportFailed && outcome.error == platform::err::kDiskFull) {
    disk_full_reason_ =
        "Stopped due to insufficient drive storage: " + ExportFailure(name, outcome);
  } else if (convert::FailedForGood(outcome)) {
    // The next run meets it again: it is told where a nightly script looks. A message that
    // was somebody else's for the moment is only listed.
    platform_.console.Err((outcome.status == FileStatus::OpenFailed ? "Not read: "
                           : outcome.waits                          ? "Not finished: "
                                                                    : "Not exported: ") +
                          ExportFailure(name, outcome));
  }
  PrintOutcome(name, outcome);
  ShowProgress(outcome.status, name, counts);
}

void RunView::FilePreviewed(const std::string& name, const convert::Preview& preview,
                            const run::Counts& counts) {
  ShowFile(preview.status, preview.header_line, counts);
  // Named as the run would name it: only an export that does not carry the message's own
  // name.
  const std::string as = preview.export_name.empty()         ? " as a random -NNNNNNN name"
                         : preview.export_name == "-" + name ? std::string()
                                                             : " as " + preview.export_name;
  switch (preview.status) {
    case FileStatus::Converted:
      platform_.console.Out("would convert " + name + as + ": " + preview.new_line);
      break;
    case FileStatus::MovedUnchanged:
      platform_.console.Out("would move " + name + as);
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
        platform_.console.Err("Not readable: " + platform::PathIn(Scanned(), name) + ": " +
                              platform::Describe(preview.error));
      }
      break;
  }
  ShowProgress(preview.status, name, counts);
}

std::string RunView::ExportFailure(const std::string& name, const convert::Outcome& outcome) const {
  const std::string path = platform::PathIn(Scanned(), name);
  if (!outcome.waits) {
    return path + " stays where it was: " + platform::Describe(outcome.error);
  }
  if (!outcome.export_name.empty()) {
    return path + " was exported as " + outcome.export_name +
           " and waits in the work directory for the next run, which removes it: " +
           platform::Describe(outcome.error);
  }
  return path +
         " waits in the work directory for the next run, which finishes or undoes its "
         "move: " +
         platform::Describe(outcome.error);
}

void RunView::ShowProgress(FileStatus status, const std::string& name, const run::Counts& counts) {
  list_.ShowEntry(status, name);
  ShowRate(report::kMsgPerSec, counts);
}

void RunView::PrintOutcome(const std::string& name, const convert::Outcome& outcome) const {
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

void RunView::PrintOthersTook(const run::RunEnding& ending) const {
  const auto count = [](std::uint64_t n, std::string_view one, std::string_view many) {
    return platform::NumberText(static_cast<long long>(n)) + std::string(n == 1 ? one : many);
  };
  if (const std::uint64_t held = ending.held_by_another_run; held != 0) {
    platform_.console.Out(count(held, " message was held by another mailmend, which moves it",
                                " messages were held by another mailmend, which moves them"));
  }
  if (const std::uint64_t gone = ending.gone_meanwhile; gone != 0) {
    platform_.console.Out(count(gone, " message was gone before it could be read",
                                " messages were gone before they could be read"));
  }
}

void RunView::ShowSummary(const run::RunEnding& ending, bool preview) {
  const std::uint64_t found = ending.counts.found;
  const std::uint64_t converted = ending.counts.converted;
  const std::string summary =
      preview ? report::PreviewSummary(found, converted) : report::RunSummary(found, converted);
  window_.SetField(Field::MessageLine, platform::Center(summary, platform::kScreenColumns));
  // A preview prints its findings also on a terminal. A run on a terminal prints only its
  // summary, which the console holds until the window is put back: the terminal then still
  // shows what the run did.
  if (preview || !platform_.console.Interactive()) {
    PrintOthersTook(ending);
  }
  platform_.console.Out(summary);
}

}  // namespace mailmend::shell
