// The move of one message to its "-" name, for the conversion and the strip of
// convert_file.cpp: how it never loses or doubles a message is told in move.cpp, together
// with the clearing of the temporary files that interrupted moves leave behind
// (ClearStaleTemporaries, declared in convert_file.h for the run).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/devices.h"
#include "platform/file_system.h"

namespace mailmend::convert {

// `name` in `directory`; an empty directory is the current one.
std::string PathIn(const std::string& directory, std::string_view name);

// After the lock is held: the name must still lead to the regular file that was opened.
// Otherwise the message was removed or replaced meanwhile and belongs to the next run.
// `opened` receives what the open file is (its size is the message's size).
[[nodiscard]] int CheckStillListed(platform::FileSystem& files, platform::FileSystem::Handle handle,
                                   const std::string& path, platform::FileInfo& opened);

// The message being moved: `name` in `dir`, open as `handle` under its lock and checked with
// CheckStillListed, `size` bytes long.
struct MoveSource {
  const std::string& dir;
  const std::string& name;
  platform::FileSystem::Handle handle = 0;
  std::uint64_t size = 0;
};

// The export is the message with the bytes [start, end) replaced by `text`.
struct Replacement {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string text;
};

struct MoveResult {
  // 0 or the first error met. Unless `source_removed`, the message stands where it was,
  // unchanged, and nothing of this move is left under a "-" name that could be removed.
  // With `source_removed`, an error is the failed sync of the message's directory: moved,
  // but the removal of its old name may not have reached the disk.
  int error = 0;
  bool source_removed = false;
};

// Moves whose exports are published and whose messages wait, still open under their
// locks, for the directory syncs that they share: one sync of the output directory makes
// all their exports' names durable before any of the messages goes, and one sync of the
// messages' directory then makes all their removals durable. A sync costs about as much as
// the rest of a move, so sharing them is most of the speed of a run. A crash at any point
// leaves every message of the batch where it was, beside its export, or moved.
class MoveBatch {
 public:
  explicit MoveBatch(platform::FileSystem& files) : files_(files) {}
  // Finishes what is still pending, so no message stays locked or half moved.
  ~MoveBatch();
  MoveBatch(const MoveBatch&) = delete;
  MoveBatch& operator=(const MoveBatch&) = delete;

  std::size_t Size() const { return pending_.size(); }
  bool Empty() const { return pending_.empty(); }

  // Finishes every pending move and returns their results in the order they were added:
  // the output directories are synced, the messages removed and their directories synced.
  // A move whose export could not be made durable is undone: its export goes again and its
  // message stays where it was. Every message handle is closed.
  std::vector<MoveResult> Finish();

 private:
  friend int MoveMessage(platform::FileSystem& files, platform::RandomSource& random,
                         const MoveSource& source, const std::string& output_dir,
                         std::optional<Replacement> replacement, MoveBatch& batch);

  struct Pending {
    platform::FileSystem::Handle source = 0;
    std::string source_dir;
    std::string source_path;
    std::string output_dir;
    std::string export_path;
    // The export was made by this move (not found already delivered by an earlier run), so
    // undoing the move removes it.
    bool published = false;
  };

  // The directories synced so far by one step of Finish, each with how its sync went.
  using SyncLog = std::vector<std::pair<std::string, int>>;

  void Add(Pending pending) { pending_.push_back(std::move(pending)); }
  // Syncs `dir` unless `synced` tells how its sync went already: a run's moves share one
  // or two directories, each synced once per batch.
  int SyncOnce(const std::string& dir, SyncLog& synced);
  void Undo(const Pending& move);

  platform::FileSystem& files_;
  std::vector<Pending> pending_;
};

// Moves the message to a free "-" name in `output_dir`: the export is the message as it is
// without `replacement` (moved unchanged), or with it. Returns 0 once the export is
// published and the move handed to `batch`, which then owns the message's handle and
// removes the message when it finishes. Otherwise returns the error met: the message stands
// where it was, unchanged, nothing of this move is left under a "-" name, and the handle
// is still the caller's to close.
[[nodiscard]] int MoveMessage(platform::FileSystem& files, platform::RandomSource& random,
                              const MoveSource& source, const std::string& output_dir,
                              std::optional<Replacement> replacement, MoveBatch& batch);

}  // namespace mailmend::convert
