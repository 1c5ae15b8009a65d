// The move of one message to its "-" name, for the conversion and the strip of
// convert_file.cpp: how it never loses or doubles a message is told in move.cpp, together
// with the clearing of the temporary files that interrupted moves leave behind
// (ClearStaleTemporaries, declared in convert_file.h for the run).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Moves the message to a free "-" name in `output_dir`: the export is the message as it is
// without `replacement` (moved unchanged), or with it. The message's handle stays open; the
// caller closes it.
[[nodiscard]] MoveResult MoveMessage(platform::FileSystem& files, platform::RandomSource& random,
                                     const MoveSource& source, const std::string& output_dir,
                                     std::optional<Replacement> replacement);

}  // namespace mailmend::convert
