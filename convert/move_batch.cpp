// The batch: steps 5 to 8 of move_steps.h for every move of the batch, one step at a time,
// each directory synced once per step, the data syncs of a step side by side.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "convert/move.h"
#include "convert/move_steps.h"
#include "convert/one_move.h"
#include "platform/error_state.h"
#include "platform/ignore.h"

namespace mailmend::convert {
namespace {

using platform::FileSystem;
using platform::Ignore;
using platform::Result;
namespace err = platform::err;

// The directories synced so far by one step, each with how its sync went: a run's moves
// share one or two directories, each synced once per step.
class SyncLog {
 public:
  Result Directory(platform::Durability& files, FileSystem::DirHandle dir) {
    for (const auto& [done, error] : directories_) {
      if (done == dir) {
        return error;
      }
    }
    Result error = files.SyncDirectoryAt(dir);
    directories_.emplace_back(dir, error);
    return error;
  }

 private:
  std::vector<std::pair<FileSystem::DirHandle, Result>> directories_;
};

// The data syncs of a step, all made at once: each file's, and each journal's once.
class DataSyncs {
 public:
  void Export(std::size_t move, FileSystem::Handle file) {
    exports_.emplace_back(move, files_.size());
    files_.push_back(file);
  }
  void JournalOf(Journal& journal) {
    for (const auto& [known, at] : journals_) {
      if (known == &journal) {
        return;
      }
    }
    journals_.emplace_back(&journal, files_.size());
    files_.push_back(journal.File());
  }
  // They may end in any order; none counts before all have.
  void Make(platform::Durability& files) {
    results_.assign(files_.size(), Result());
    files.SyncDataOfEach(files_, results_);
  }
  const Result& OfExport(std::size_t move) const {
    for (const auto& [known, at] : exports_) {
      if (known == move) {
        return results_[at];
      }
    }
    return kNotMade;
  }
  const Result& OfJournal(const Journal& journal) const {
    for (const auto& [known, at] : journals_) {
      if (known == &journal) {
        return results_[at];
      }
    }
    return kNotMade;
  }

 private:
  static inline const Result kNotMade{err::kGeneralFailure};
  std::vector<FileSystem::Handle> files_;
  std::vector<Result> results_;
  std::vector<std::pair<std::size_t, std::size_t>> exports_;
  std::vector<std::pair<const Journal*, std::size_t>> journals_;
};

// Where a move of the batch stands.
struct Standing {
  // It takes no further step: it failed one, or is done with them.
  bool stopped = false;
  // To be undone: its message back where it was, then its temporary file gone.
  bool undo = false;
  // Its state on disk stays as it is, for the recovery of its journal.
  bool left = false;
};

}  // namespace

MoveBatch::MoveBatch(FileSystem& files, platform::TimeSource* time) : files_(files), time_(time) {}

MoveBatch::~MoveBatch() {
  if (!pending_.empty()) {
    Ignore(Finish(), "a batch given up unfinished has nobody left to tell; its moves still end");
  }
}

FinishedMoves MoveBatch::Finish() {
  FinishedMoves finished;
  finished.results_.reserve(pending_.size());
  for (const auto& [ticket, move] : pending_) {
    finished.results_.emplace_back(ticket, MoveResult{});
  }
  std::vector<std::pair<MoveTicket, MoveResult>>& results = finished.results_;
  std::vector<Standing> standing(pending_.size());
  auto move = [&](std::size_t i) -> Move& { return *pending_[i].second; };
  auto fail = [&](std::size_t i, Result error) {
    if (results[i].second.error.Ok()) {
      results[i].second.error = std::move(error);
    }
    standing[i].stopped = true;
  };
  // Each step is taken by every move that is still on its way before the next step starts.
  auto step = [&](auto&& take) {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (!standing[i].stopped) {
        if (Result error = take(move(i), standing[i]); error.Failed()) {
          fail(i, std::move(error));
          standing[i].undo = true;
        }
      }
    }
  };

  // 5. Each move's intent is in its journal already (Move::Prepare): the temporary files,
  // their names and the journal made durable. Each export's data and its journal's, side by
  // side, then the work directories: these syncs reach only the run's own files, where one
  // of the whole file system would wait for whatever else is written there too.
  SyncLog durable;
  DataSyncs data;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (!standing[i].stopped) {
      data.Export(i, move(i).ExportFile());
      data.JournalOf(move(i).JournalOfMove());
    }
  }
  data.Make(files_);
  step([&](Move& one, Standing& standing_of) {
    const auto i = static_cast<std::size_t>(&standing_of - standing.data());
    if (const Result& error = data.OfExport(i); error.Failed()) {
      return error;
    }
    if (const Result& error = data.OfJournal(one.JournalOfMove()); error.Failed()) {
      return error;
    }
    return durable.Directory(files_, one.To().work);
  });

  // 6. The messages aside, then their work directories and directories durable, the new
  // names first: where the file system logs each directory's sync on its own, a power cut
  // between the two leaves a message under both names (which the recovery tells as one
  // file), never under neither.
  step([](Move& one, Standing&) { return one.TakeAside(); });
  SyncLog aside;
  step([&](Move& one, Standing&) {
    if (!one.MayBeAside()) {
      return Result();  // it vanished: somebody else removed every name it had
    }
    if (Result error = aside.Directory(files_, one.From().work); error.Failed()) {
      return error;
    }
    return aside.Directory(files_, one.From().dir);
  });

  // 7. The exports published, then the output directory durable. A publication that no look
  // can settle leaves the move as it is on disk.
  {
    Publisher publisher(files_, time_);
    step([&](Move& one, Standing& standing_of) {
      Result error = one.Publish(publisher);
      if (one.PublicationUnknown()) {
        standing_of.left = true;
      }
      return error;
    });
  }
  SyncLog published;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (move(i).Published()) {
      results[i].second.export_name = move(i).ExportName();
    }
    if (standing[i].stopped) {
      continue;
    }
    // An export whose name may not be on disk keeps its message: the recovery finds it
    // published (its temporary name is gone) and removes the message then. Where the file
    // system logs each directory's sync on its own (btrfs), the sync of the output directory
    // makes only the new name durable; a power cut may then keep the temporary name too, and
    // the recovery tells a temporary file with a second name as published.
    if (Result error = published.Directory(files_, move(i).To().dir); error.Failed()) {
      fail(i, std::move(error));
      standing[i].left = true;
    }
  }

  // 8. The messages removed (or, changed since they were copied, put back as new ones), then
  // their work directories durable: only then are their moves settled.
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (standing[i].stopped) {
      continue;
    }
    if (Result error = move(i).RemoveSource(); error.Failed()) {
      fail(i, std::move(error));
      standing[i].left = true;  // published: its message waits for the recovery
    }
  }
  SyncLog removed;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (standing[i].stopped) {
      continue;
    }
    Result error = removed.Directory(files_, move(i).From().work);
    if (error.Ok() && move(i).ChangedAfterCopy()) {
      error = removed.Directory(files_, move(i).From().dir);
    }
    results[i].second.source_removed = true;
    if (error.Failed()) {
      // The removal may not be on disk: the journal keeps the record, and the next run removes
      // the message again if it comes back.
      fail(i, std::move(error));
      standing[i].left = true;
      continue;
    }
    if (move(i).ChangedAfterCopy()) {
      results[i].second.error = Result(err::kChangedMeanwhile);
    }
    standing[i].stopped = true;
    move(i).Resolved();
  }

  // The undo of every move that failed before its export was published: its message back
  // where it was and on disk, then its temporary file gone; what cannot be undone so stays as
  // it is on disk for the recovery.
  SyncLog back;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    Standing& s = standing[i];
    if (!s.undo || s.left || move(i).Published()) {
      continue;
    }
    const bool was_aside = move(i).MayBeAside();
    if (Result error = move(i).PutBack(); error.Failed()) {
      fail(i, std::move(error));
      s.left = true;
      continue;
    }
    if (was_aside) {
      // The name it went back under first, as in step 6.
      Result error = back.Directory(files_, move(i).From().dir);
      if (error.Ok()) {
        error = back.Directory(files_, move(i).From().work);
      }
      if (error.Failed()) {
        fail(i, std::move(error));
        s.left = true;
        continue;
      }
    }
    if (Result error = move(i).DropTemporary(); error.Failed()) {
      fail(i, std::move(error));
      s.left = true;
      continue;
    }
    move(i).Resolved();
  }

  // The handles closed at once: the last close of a removed message waits while its blocks
  // are freed.
  std::vector<FileSystem::Handle> to_close;
  to_close.reserve(2 * pending_.size());
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    results[i].second.waits = standing[i].left && move(i).MayBeAside();
    move(i).ReleaseFiles(to_close);
  }
  std::vector<Result> closed(to_close.size());
  files_.CloseEach(to_close, closed);
  Ignore(closed,
         "nothing was written through a message's handle, a temporary file's bytes were synced "
         "where it counts, and their locks and leases end with them either way");
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    move(i).JournalOfMove().DropSettledRecords();
  }
  pending_.clear();
  return finished;
}

}  // namespace mailmend::convert
