#include "run/message_run.h"

#include <optional>
#include <utility>
#include <variant>

#include "convert/export_name.h"
#include "platform/error_state.h"
#include "platform/time_source.h"

namespace mailmend::run {

namespace err = platform::err;

namespace {

bool WouldMove(FileStatus status) {
  return status == FileStatus::Converted || status == FileStatus::MovedUnchanged;
}

}  // namespace

MessageRun::MessageRun(RunDevices devices, RunRequest request, RunObserver& observer)
    : devices_(devices),
      request_(std::move(request)),
      observer_(observer),
      places_(devices.files),
      batch_(devices.files, &devices.time) {}

RunEnding MessageRun::Run() {
  OpenPlaces();
  if (ending_.scanned_problem.Ok() && ending_.places_problem.Ok()) {
    Scan();
  }
  places_.Close();
  observer_.RunFinished(ending_);
  return ending_;
}

void MessageRun::OpenPlaces() {
  const bool strip = request_.course == Course::kStrip;
  ending_.scanned_problem = places_.OpenSource(request_.scanned);
  if (ending_.scanned_problem.Failed()) {
    // The run goes on to its end with nothing found.
    observer_.DirectoryUnusable(Unusable::kScanned, ending_.scanned_problem);
    return;
  }
  // Every place a move needs is tried before the first message, so that a directory that
  // cannot serve ends the run before any message is touched, also on a night when no
  // message would have needed it.
  auto unusable = [&](Unusable which, platform::Result error) {
    ending_.places_problem = std::move(error);
    observer_.DirectoryUnusable(which, ending_.places_problem);
  };
  if (!strip) {
    const std::string& output = request_.output.empty() ? request_.scanned : request_.output;
    if (platform::Result error = places_.OpenOutput(output); error.Failed()) {
      unusable(Unusable::kMovedTo, std::move(error));
      return;
    }
  }
  // Making the work directories would change the directories, which a preview must not do:
  // it only finds what the run would meet.
  const bool preview = request_.preview;
  if (platform::Result error = preview ? places_.CheckOutputWork() : places_.OpenOutputWork();
      error.Failed()) {
    unusable(Unusable::kMovedTo, std::move(error));
    return;
  }
  if (platform::Result error = preview ? places_.CheckSourceWork() : places_.OpenSourceWork();
      error.Failed()) {
    unusable(Unusable::kMovedFrom, std::move(error));
    return;
  }
  if (preview) {
    // Only a listing: the names taken there, so that the preview names the exports as the
    // run would.
    if (const platform::Result error = places_.LoadTakenNames(); error.Failed()) {
      observer_.TakenNamesIncomplete(places_.Output(), error);
    }
    return;
  }
  // The run's journal: without it no message can be moved. A full disk is met by the first
  // move as any export would meet it; any other failure means an output that takes nothing.
  if (platform::Result error = places_.StartJournal(devices_.random);
      error.Failed() && error != err::kDiskFull) {
    unusable(Unusable::kMovedTo, std::move(error));
    return;
  }
  // Moves that runs which died did not finish leave their temporary files and messages taken
  // out of their directory: each is finished or undone as the files prove right.
  convert::Recovered recovered;
  if (const platform::Result error = places_.Recover(devices_.random, recovered); error.Failed()) {
    observer_.RecoveryIncomplete(places_.Output(), error);
  }
  if (recovered.waiting_elsewhere != 0) {
    observer_.WaitingForAnotherOutput(places_.Source(), recovered.waiting_elsewhere);
  }
  // One listing for the whole run: a DOS gateway sees a name taken in any letter case.
  if (const platform::Result error = places_.LoadTakenNames(); error.Failed()) {
    observer_.TakenNamesIncomplete(places_.Output(), error);
  }
}

void MessageRun::Scan() {
  if (request_.names) {
    ScanNames();
    return;
  }
  // Entry by entry as the listing gives them: the per-file routines remove and add files
  // while the scan goes on, and a listing read whole first would hand out removed names.
  std::optional<platform::DirEntry> next;
  platform::Result listed = listing_.Open(devices_.files, places_.Source().dir);
  if (listed.Ok()) {
    listed = listing_.Next(next);
  }
  while (listed.Ok() && next.has_value()) {
    entry_ = std::move(*next);
    if (BatchDue()) {
      FinishBatch();
    }
    // No further file is started after a stop signal, nor on a full disk: each file would
    // meet the same full disk.
    if (devices_.stop.Pending() != 0) {
      ending_.cut_short = true;
      listing_.Close();
      break;
    }
    if (ending_.disk_full || !HandleEntry()) {
      listing_.Close();
      break;
    }
    listed = listing_.Next(next);
  }
  if (listed.Failed()) {
    // The end of a listing that failed is no end of the directory.
    ending_.listing_failed = true;
    observer_.ListingFailed(listed);
  }
  // The files already started are finished either way.
  FinishBatch();
}

void MessageRun::ScanNames() {
  for (const std::string& name : *request_.names) {
    if (BatchDue()) {
      FinishBatch();
    }
    if (devices_.stop.Pending() != 0) {
      ending_.cut_short = true;
      break;
    }
    if (ending_.disk_full) {
      break;
    }
    // What the listing would not give is no entry: a name gone since it was told of (taken
    // by another run, most likely), a directory, a link, a hidden file.
    platform::FileInfo facts;
    if (name.empty() || name.front() == '.' ||
        devices_.files.StatAt(places_.Source().dir, name, facts).Failed() ||
        facts.kind != platform::FileKind::kRegular) {
      continue;
    }
    entry_.file_name = name;
    if (!HandleEntry()) {
      break;
    }
  }
  FinishBatch();
}

bool MessageRun::HandleEntry() {
  observer_.EntryReached(ending_.counts);
  // The copies this program writes begin with "-"; they are never handled twice.
  if (entry_.file_name.empty() || entry_.file_name.front() == '-') {
    return true;
  }
  if (request_.preview) {
    PreviewEntry();
    return true;
  }
  convert::Handling handling = HandleFile();
  if (const auto* outcome = std::get_if<convert::Outcome>(&handling);
      outcome != nullptr && outcome->error == err::kTooManyOpenFiles && !batch_.Empty()) {
    // The batch's messages are held open; once they are done, the file gets another try.
    // Its failed try left it as it was.
    FinishBatch();
    handling = HandleFile();
  }
  if (std::holds_alternative<convert::PendingMove>(handling) && batch_.Size() == 1) {
    batch_start_ = devices_.time.Clock();
  }
  const auto* outcome = std::get_if<convert::Outcome>(&handling);
  const bool disk_full = outcome != nullptr && outcome->status == FileStatus::ExportFailed &&
                         outcome->error == err::kDiskFull;
  handled_.push_back(Handled{.name = entry_.file_name, .handling = std::move(handling)});
  if (batch_.Empty()) {
    FinishBatch();
  }
  return !disk_full;
}

convert::Handling MessageRun::HandleFile() {
  if (request_.course == Course::kStrip) {
    return convert::StripFile(devices_.files, devices_.random, places_.Source(), entry_.file_name,
                              batch_, SettlingNow());
  }
  return convert::ConvertFile(devices_.files, devices_.random, places_.Source(), places_.Output(),
                              entry_.file_name, batch_, SettlingNow());
}

convert::Settling MessageRun::SettlingNow() const {
  if (request_.settle_seconds <= 0) {
    return {};
  }
  return convert::Settling{.seconds = request_.settle_seconds,
                           .now_ns = devices_.time.FileClockNs()};
}

bool MessageRun::BatchDue() const {
  if (batch_.Empty()) {
    return false;
  }
  return batch_.Size() >= request_.batches.moves || handled_.size() >= request_.batches.files ||
         platform::HundredthsSince(batch_start_, devices_.time.Clock()) >=
             request_.batches.hundredths;
}

void MessageRun::PreviewEntry() {
  const std::string& name = entry_.file_name;
  convert::Preview preview =
      request_.course == Course::kStrip
          ? convert::PreviewStripFile(devices_.files, places_.Source(), name, SettlingNow())
          : convert::PreviewConvertFile(devices_.files, places_.Source(), name, SettlingNow());
  ++ending_.counts.found;
  if (preview.status == FileStatus::Converted) {
    ++ending_.counts.converted;
  }
  if (preview.not_taken == convert::NotTaken::kGone) {
    ++ending_.gone_meanwhile;
  }
  if (WouldMove(preview.status)) {
    // The name the run would publish it under, then taken for the messages after it.
    const convert::Place& output = places_.Output();
    preview.export_name =
        convert::ForeseenExportName(name, output.capabilities.name_max, output.taken);
    if (!preview.export_name.empty() && output.taken != nullptr) {
      output.taken->Add(preview.export_name);
    }
  }
  // The run would meet the same failure.
  if (preview.status == FileStatus::OpenFailed && preview.not_taken == convert::NotTaken::kNo) {
    ending_.messages_failed = true;
  }
  observer_.FilePreviewed(name, preview, ending_.counts);
}

void MessageRun::FinishBatch() {
  // Every move's file waits in `handled_`: with none there, there is no batch to finish.
  if (handled_.empty()) {
    return;
  }
  const convert::FinishedMoves finished = batch_.Finish();
  for (Handled& handled : handled_) {
    Tell(handled.name, convert::Settle(std::move(handled.handling), finished));
  }
  handled_.clear();
  observer_.BatchFinished(ending_.counts);
}

void MessageRun::Tell(const std::string& name, const convert::Outcome& outcome) {
  ++ending_.counts.found;
  if (outcome.status == FileStatus::Converted) {
    ++ending_.counts.converted;
  }
  if (WouldMove(outcome.status) && outcome.without_lease) {
    ++ending_.moved_without_lease;
  }
  if (outcome.status == FileStatus::ExportFailed && outcome.error == err::kDiskFull) {
    ending_.disk_full = true;
  } else if (convert::FailedForGood(outcome)) {
    ending_.messages_failed = true;
  }
  if (outcome.not_taken == convert::NotTaken::kHeldByAnotherRun) {
    ++ending_.held_by_another_run;
  } else if (outcome.not_taken == convert::NotTaken::kGone) {
    ++ending_.gone_meanwhile;
  }
  observer_.FileHandled(name, outcome, ending_.counts);
}

}  // namespace mailmend::run
