// The move of one message to its "-" name, for the conversion and the strip of
// convert_file.cpp: how it never loses or doubles a message is told in move.cpp, together
// with the clearing of the temporary files that interrupted moves leave behind
// (ClearStaleTemporaries, declared in convert_file.h for the run).
#pragma once

#include <cstdint>
#include <memory>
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

class Move;

// Moves that share their syncs. A move joins its batch with its export written but not yet
// synced (or, for a message linked unchanged, with its "-" name made), its message open
// under its lock; Finish then takes every move through each step in turn: the exports'
// data synced, their "-" names given, the output directory synced once, the messages
// removed, their directory synced once. A sync costs about as much as the rest of a move,
// and syncs issued together cost far less than one after each write, so this is most of
// the speed of a run. Whatever instant a crash comes at, every message of the batch is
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

  // Finishes every pending move and returns their results in the order they were added. A
  // move that fails a step is undone: its export and temporary file go again and its
  // message stays where it was. Every message handle is closed.
  std::vector<MoveResult> Finish();

 private:
  friend int MoveMessage(platform::FileSystem& files, platform::RandomSource& random,
                         const MoveSource& source, const std::string& output_dir,
                         std::optional<Replacement> replacement, MoveBatch& batch);

  // The directories synced so far by one step of Finish, each with how its sync went.
  using SyncLog = std::vector<std::pair<std::string, int>>;

  // Syncs `dir` unless `synced` tells how its sync went already: a run's moves share one
  // or two directories, each synced once per batch.
  int SyncOnce(const std::string& dir, SyncLog& synced);

  platform::FileSystem& files_;
  std::vector<std::unique_ptr<Move>> pending_;
};

// Starts the move of the message to a free "-" name in `output_dir`: the export is the
// message as it is without `replacement` (moved unchanged), or with it. Returns 0 once the
// move is handed to `batch`, which then owns the message's handle and finishes the move.
// Otherwise returns the error met: the message stands where it was, unchanged, nothing of
// this move is left, and the handle is still the caller's to close.
[[nodiscard]] int MoveMessage(platform::FileSystem& files, platform::RandomSource& random,
                              const MoveSource& source, const std::string& output_dir,
                              std::optional<Replacement> replacement, MoveBatch& batch);

}  // namespace mailmend::convert
