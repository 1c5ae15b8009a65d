// One pass over one directory: the scan, the per-file routine on each message, the batches
// in which the moves are finished, and the settling of every outcome. The run tells what
// happens through a RunObserver and keeps its counts as numbers; how any of it is shown,
// printed or turned into an exit status is the observer's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "convert/convert_file.h"
#include "convert/move.h"
#include "convert/places.h"
#include "platform/devices.h"
#include "platform/directory_list.h"
#include "platform/error_state.h"
#include "platform/file_system.h"
#include "platform/time_source.h"
#include "run/course.h"

namespace mailmend::run {

// When the moves waiting in a batch are finished together. A batch shares its directory
// syncs; it ends after `moves` moves, `files` files handled, or `hundredths` on the clock,
// so that the locks held, the memory and the lag of the list behind the work all stay
// small.
struct BatchPolicy {
  std::size_t moves = 256;
  std::size_t files = 1024;
  std::int32_t hundredths = 50;
};

// The batches of the program as shipped.
inline constexpr BatchPolicy kShippedBatches{};

struct RunRequest {
  Course course = Course::kConversion;
  // The directory scanned (I= or S=) and, for a conversion, the one written to (O=; the
  // scanned one when empty). Paths as the user gave them.
  std::string scanned;
  std::string output;
  // Decisions only: no message is moved, no directory is changed.
  bool preview = false;
  // A message that changed less than this many seconds before the run reaches it is left
  // for the next run (convert::Settling); 0 takes every message as it is.
  std::int64_t settle_seconds = 0;
  BatchPolicy batches = kShippedBatches;
  // Only these names of the scanned directory are handled, in this order, instead of every
  // entry of its listing: a watching run's pass over the messages it was told of. A name that
  // is no plain file (any more) is passed over as the listing would pass over it.
  std::optional<std::vector<std::string>> names;
};

// What the run reaches outside itself.
struct RunDevices {
  platform::FileSystem& files;
  platform::RandomSource& random;
  platform::TimeSource& time;
  platform::StopSignal& stop;
};

struct Counts {
  std::uint64_t found = 0;
  // Converted, or in a preview: would be converted.
  std::uint64_t converted = 0;
};

// A directory the run found wanting, told once before the scan; nothing is scanned then.
enum class Unusable {
  kScanned,    // the scanned directory cannot be listed: nothing is found
  kMovedTo,    // the output directory takes no exports: no message could be moved
  kMovedFrom,  // the scanned directory lets no message leave: no message could be moved
};

// How the run ended: everything an exit status or a closing report needs.
struct RunEnding {
  Counts counts;
  // Why the scanned directory could not be read (success when it could), and whether its
  // listing failed part way.
  platform::Result scanned_problem;
  bool listing_failed = false;
  // Why no message could have been moved (success when they could): a directory found unable
  // before the scan (Unusable::kMovedTo or kMovedFrom), which then did not take place,
  // whether or not any message would have needed moving.
  platform::Result places_problem;
  // A move's export met a full disk: no further file was started.
  bool disk_full = false;
  // Some message failed for a reason of its own (convert::FailedForGood): it stays, and
  // the next run meets the same failure.
  bool messages_failed = false;
  // Messages that another run of this program held, and so moves: left to it. And those
  // gone since they were listed, most likely moved by such a run.
  std::uint64_t held_by_another_run = 0;
  std::uint64_t gone_meanwhile = 0;
  // A stop signal came before the scan ended: files may not have been handled.
  bool cut_short = false;
  // Messages moved without a read lease, because they are another user's files
  // (convert::Outcome::without_lease).
  std::uint64_t moved_without_lease = 0;
};

// What a run tells the outside as it goes, in this order: problems with the directories,
// then for every entry listed EntryReached and, once the file's move is finished, its
// outcome; BatchFinished after the outcomes of each batch; RunFinished last.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // `error` is the failure met, with the system's error behind it.
  virtual void DirectoryUnusable(Unusable which, const platform::Result& error) = 0;
  // The leftovers of an interrupted run in `place` could not all be cleared: `error` is the
  // first failure met.
  virtual void RecoveryIncomplete(const convert::Place& place, const platform::Result& error) = 0;
  // `count` messages that runs which died had taken aside wait in the work directory of the
  // scanned directory `place` for a run into the output directory those runs wrote to (or a
  // strip run of it): only such a run can tell whether they were delivered.
  virtual void WaitingForAnotherOutput(const convert::Place& place, std::uint64_t count) = 0;
  // The names in the output directory `place` could not all be listed: a name taken there
  // in another letter case may go unseen.
  virtual void TakenNamesIncomplete(const convert::Place& place, const platform::Result& error) = 0;
  // An entry of the listing is about to be looked at (also one that is no message);
  // `counts` are those of the files told so far.
  virtual void EntryReached(const Counts& counts) = 0;
  // A message is done with: moved, left or failed for good. `counts` include it.
  virtual void FileHandled(const std::string& name, const convert::Outcome& outcome,
                           const Counts& counts) = 0;
  // In a preview: what the run would do with a message. `counts` include it.
  virtual void FilePreviewed(const std::string& name, const convert::Preview& preview,
                             const Counts& counts) = 0;
  // The outcomes of one batch were all told.
  virtual void BatchFinished(const Counts& counts) = 0;
  // The listing failed part way: files not listed stay for the next run.
  virtual void ListingFailed(const platform::Result& error) = 0;
  // The pass is over, its directories closed; `ending` is what Run returns.
  virtual void RunFinished(const RunEnding& ending) = 0;
};

class MessageRun {
 public:
  MessageRun(RunDevices devices, RunRequest request, RunObserver& observer);
  MessageRun(const MessageRun&) = delete;
  MessageRun& operator=(const MessageRun&) = delete;

  // The whole pass: the directories opened (and in a real run what an interrupted run left
  // recovered), every message handled, every move finished, the directories closed.
  RunEnding Run();

 private:
  void OpenPlaces();
  void Scan();
  // The scan of RunRequest::names.
  void ScanNames();
  // Handles the current entry; false when no further file may be started (a full disk).
  bool HandleEntry();
  convert::Handling HandleFile();
  void PreviewEntry();
  // The settle time as it stands for the message the run has just reached.
  convert::Settling SettlingNow() const;
  bool BatchDue() const;
  // Finishes the batch's moves and tells every file handled since it began, in the order
  // handled.
  void FinishBatch();
  void Tell(const std::string& name, const convert::Outcome& outcome);

  RunDevices devices_;
  RunRequest request_;
  RunObserver& observer_;
  RunEnding ending_;
  platform::DirectoryListing listing_;
  platform::DirEntry entry_;
  // Declared before the batch, whose moves refer to them.
  convert::Places places_;
  convert::MoveBatch batch_;
  // A file handled since the batch began: an outcome, or a move that the batch settles.
  struct Handled {
    std::string name;
    convert::Handling handling;
  };
  std::vector<Handled> handled_;
  std::int32_t batch_start_ = 0;
};

}  // namespace mailmend::run
