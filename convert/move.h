// The move of one message to its "-" name, for the conversion and the strip of
// convert_file.cpp, between the places of places.h. Its steps, and how they never lose or
// double a message, are told in move_steps.h; the journal that owns a move's state on disk
// in journal.h; what a run that died left is recovered by recovery.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/places.h"
#include "convert/temporary_export.h"
#include "platform/devices.h"
#include "platform/error_state.h"
#include "platform/file_system.h"
#include "platform/time_source.h"

namespace mailmend::convert {

// After the lock is held: the name must still lead to the regular file that was opened, whose
// facts the open gave as `opened` (from the same look that told it a regular file: the
// lease taken after it keeps writers out, or the move's later looks see what they did).
// Otherwise the message was removed or replaced meanwhile and belongs to the next run.
platform::Result CheckStillListed(platform::FileSystem& files, const platform::FileInfo& opened,
                                  const Place& place, const std::string& name);

// The message being moved: `name` in `place`, open for reading as `handle` under its lock
// and checked with CheckStillListed, which gave `facts`. The move removes it only while it
// is still that file, unchanged since `facts` were read.
struct MoveSource {
  const Place& place;
  const std::string& name;
  platform::FileSystem::Handle handle;
  platform::FileInfo facts;
  // The message's first bytes as the caller read them through `handle` after `facts` were
  // taken (the window its search read), so that the copy need not read them again.
  std::string_view head = {};
  // `handle` holds a read lease, taken after `facts`, that nobody has broken so far: no
  // writer has had the message open since, so only a break of the lease can change its
  // bytes (Guards::TakeLease), and the move need not look at the open file again.
  bool leased = false;
};

struct MoveResult {
  // Success or the first error met. Unless `source_removed`, the message stands where it was
  // (or, with `waits`, in the source's work directory): without an `export_name`, nothing of
  // this move is under a "-" name, and err::kChangedMeanwhile tells that somebody changed or
  // replaced the message before it was published; with an `export_name`, the export was
  // published but the message could not go after it (a sync or its removal failed). With
  // `source_removed` the move is done; an error then is the failed sync of the message's work
  // directory (its removal may not have reached the disk, and the next run removes it again),
  // or err::kChangedMeanwhile: the message changed after it was copied, and its new version
  // went back under its name (or a spare one) as a new message for the next run.
  platform::Result error;
  bool source_removed = false;
  // The message waits in the source's work directory, its move left as it is on disk: the
  // next run's recovery finishes it or puts it back, whichever the files prove right.
  bool waits = false;
  // The "-" name that holds the message's export, once it has one: its own name with "-",
  // or random digits when that was taken.
  std::string export_name;
};

// Names one move of a batch: the batch hands back each result under its move's ticket, so
// no caller has to know in what order the moves were added.
struct MoveTicket {
  std::uint64_t number = 0;
  friend bool operator==(const MoveTicket&, const MoveTicket&) = default;
};

// The results of one finished batch, each under the ticket of its move.
class FinishedMoves {
 public:
  // The result of the move that `ticket` names. A ticket of another batch is a fault of the
  // caller: std::out_of_range.
  const MoveResult& Of(MoveTicket ticket) const;
  std::size_t Size() const { return results_.size(); }

 private:
  friend class MoveBatch;
  std::vector<std::pair<MoveTicket, MoveResult>> results_;
};

class Move;

// Moves that share their syncs. A move joins its batch with its export written under its
// temporary name but not yet synced, its message open under its lock; Finish then takes
// every move through steps 5 to 8 of move_steps.h, each step for every move before the next,
// so that each directory and file system is synced once per step. A sync costs about as much
// as the rest of a move, and syncs issued together cost far less than one after each write,
// so this is most of the speed of a run.
class MoveBatch {
 public:
  // `time`, where given, lets a publication wait for the lock of an output directory that
  // another run holds for a moment (publication.h).
  explicit MoveBatch(platform::FileSystem& files, platform::TimeSource* time = nullptr);
  // Finishes what is still pending, so no message stays locked or half moved.
  ~MoveBatch();
  MoveBatch(const MoveBatch&) = delete;
  MoveBatch& operator=(const MoveBatch&) = delete;

  std::size_t Size() const { return pending_.size(); }
  bool Empty() const { return pending_.empty(); }

  // Finishes every pending move and hands back each result under its move's ticket. A move
  // that fails a step before its export is published is undone: its message goes back where
  // it was, then its temporary file goes. A published export is never taken back. Every
  // message handle is closed.
  FinishedMoves Finish();

 private:
  friend platform::Result MoveMessage(platform::FileSystem& files, platform::RandomSource& random,
                                      const MoveSource& source, const Place& output,
                                      std::optional<Replacement> replacement, MoveBatch& batch,
                                      MoveTicket& ticket);

  class Step;

  platform::FileSystem& files_;
  platform::TimeSource* time_;
  std::vector<std::pair<MoveTicket, std::unique_ptr<Move>>> pending_;
  std::uint64_t tickets_issued_ = 0;
};

// Starts the move of the message to a free "-" name in `output`: the export is the message
// as it is without `replacement` (moved unchanged), or with it. Returns 0 once the move is
// handed to `batch`, which then owns the message's handle and finishes the move; `ticket`
// then names the move's result. Otherwise returns the error met: the message stands where
// it was, unchanged, nothing of this move is left but what its journal clears, and the handle
// is still the caller's to close. Both places need their work directories (OpenWork), and
// the output its journal (Places::StartJournal).
platform::Result MoveMessage(platform::FileSystem& files, platform::RandomSource& random,
                             const MoveSource& source, const Place& output,
                             std::optional<Replacement> replacement, MoveBatch& batch,
                             MoveTicket& ticket);

}  // namespace mailmend::convert
