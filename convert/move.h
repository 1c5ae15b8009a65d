// The move of one message to its "-" name, for the conversion and the strip of
// convert_file.cpp, between the places of places.h. How it never loses or doubles a
// message, whoever else uses the files, is told in move.cpp; what an interrupted move
// leaves behind is recovered by recovery.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/export_name.h"
#include "convert/origin.h"
#include "convert/places.h"
#include "platform/devices.h"
#include "platform/error_state.h"
#include "platform/file_system.h"

namespace mailmend::convert {

// After the lock is held: the name must still lead to the regular file that was opened.
// Otherwise the message was removed or replaced meanwhile and belongs to the next run.
// `opened` receives what the open file is.
platform::Result CheckStillListed(platform::FileSystem& files, platform::FileSystem::Handle handle,
                                  const Place& place, const std::string& name,
                                  platform::FileInfo& opened);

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
};

// The export is the message with the bytes [start, end) replaced by `text`.
struct Replacement {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string text;
};

struct MoveResult {
  // Success or the first error met. Unless `source_removed`, the message stands where it was:
  // then, without an `export_name`, nothing of this move is left under a "-" name, and
  // err::kChangedMeanwhile tells that somebody changed or replaced the message before it was
  // published; with an `export_name`, the export was published but the message could not
  // go after it (its directory's sync or its removal failed), and the next run, which finds
  // it delivered, only removes it. With `source_removed` the move is done; an error then is
  // the failed sync of the message's directory (its removal may not have reached the disk,
  // and the next run removes it again), or err::kChangedMeanwhile: the message changed after
  // it was copied, and its new version went back under its name (or a spare one) as a new
  // message for the next run.
  platform::Result error;
  bool source_removed = false;
  // The "-" name that holds the message's export, once it has one: its own name with "-",
  // or random digits when that was taken. Empty when the move failed before publishing, or
  // when an interrupted run published the export and only its receipt tells (the gateway may
  // have collected it since).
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

// Moves that share their syncs. A move joins its batch with its export written under a
// hidden temporary name (with its receipt) but not yet synced, its message open under its
// lock; Finish then takes every move through each step in turn: the exports' data synced,
// the output's work directory synced (the receipts), the messages taken out of their
// directory (each checked to be the very file that was copied, unchanged), the exports given
// their "-" names, the output directory synced, the messages removed, their directories
// synced. Each directory is synced once per step. A sync costs about as much as the rest of
// a move, and syncs issued together cost far less than one after each write, so this is most
// of the speed of a run. Whatever instant a crash comes at, every message of the batch is
// where it was, beside its export, or moved.
class MoveBatch {
 public:
  explicit MoveBatch(platform::FileSystem& files);
  // Finishes what is still pending, so no message stays locked or half moved.
  ~MoveBatch();
  MoveBatch(const MoveBatch&) = delete;
  MoveBatch& operator=(const MoveBatch&) = delete;

  std::size_t Size() const { return pending_.size(); }
  bool Empty() const { return pending_.empty(); }

  // Finishes every pending move and hands back each result under its move's ticket. A move
  // that fails a step before its export is published is undone: its temporary file goes and
  // its message stays where it was. A published export is never taken back. Every message
  // handle is closed.
  FinishedMoves Finish();

 private:
  friend platform::Result MoveMessage(platform::FileSystem& files, platform::RandomSource& random,
                                      const MoveSource& source, const Place& output,
                                      std::optional<Replacement> replacement, MoveBatch& batch,
                                      MoveTicket& ticket);

  // After the removals: which messages are gone for good (their directories synced), which
  // are back or may be, and the receipts kept for those.
  void SettleRemovals(std::vector<std::pair<MoveTicket, MoveResult>>& results);

  // The directories synced so far by one step of Finish, each with how its sync went.
  using SyncLog = std::vector<std::pair<platform::FileSystem::DirHandle, platform::Result>>;

  // Syncs `dir` unless `synced` tells how its sync went already: a run's moves share one
  // or two directories, each synced once per batch.
  platform::Result SyncOnce(platform::FileSystem::DirHandle dir, SyncLog& synced);
  // The file systems synced whole so far, by their devices, each with how its sync went.
  using FileSystemSyncLog = std::vector<std::pair<std::uint64_t, platform::Result>>;
  // Syncs the file system of `place`'s work directory whole, unless `synced` tells how that
  // file system's sync went already.
  platform::Result SyncFileSystemOnce(const Place& place, FileSystemSyncLog& synced);

  platform::FileSystem& files_;
  std::vector<std::pair<MoveTicket, std::unique_ptr<Move>>> pending_;
  std::uint64_t tickets_issued_ = 0;
};

// Starts the move of the message to a free "-" name in `output`: the export is the message
// as it is without `replacement` (moved unchanged), or with it. Returns 0 once the move is
// handed to `batch`, which then owns the message's handle and finishes the move; `ticket`
// then names the move's result. Otherwise returns the error met: the message stands where
// it was, unchanged, nothing of this move is left, and the handle is still the caller's to
// close. Both places need their work directories (OpenWork).
platform::Result MoveMessage(platform::FileSystem& files, platform::RandomSource& random,
                             const MoveSource& source, const Place& output,
                             std::optional<Replacement> replacement, MoveBatch& batch,
                             MoveTicket& ticket);

}  // namespace mailmend::convert
