#include "run/work_in_sight.h"

#include <optional>
#include <string_view>

#include "convert/places.h"
#include "platform/ignore.h"

namespace mailmend::run {
namespace {

using platform::DirectoryItem;
using platform::FileSystem;
using platform::LastLink;
namespace err = platform::err;

enum class Entries { kNone, kSome, kUnknown };

// Whether the open directory `dir` has an entry that `wanted` takes.
template <typename Wanted>
Entries Look(FileSystem& files, FileSystem::DirHandle dir, Wanted wanted) {
  for (;;) {
    std::optional<DirectoryItem> item;
    if (files.ReadDirectory(dir, item).Failed()) {
      return Entries::kUnknown;
    }
    if (!item) {
      return Entries::kNone;
    }
    if (wanted(*item)) {
      return Entries::kSome;
    }
  }
}

// Anything at all in the work directory of `dir`; none when there is no work directory.
bool WorkLeft(FileSystem& files, FileSystem::DirHandle dir) {
  FileSystem::DirHandle work;
  const platform::Result opened =
      files.OpenDirectoryAt(dir, std::string(convert::kWorkDirectoryName), LastLink::kRefuse, work);
  if (opened == err::kPathNotFound || opened == err::kFileNotFound) {
    return false;
  }
  if (opened.Failed()) {
    return true;
  }
  const Entries found = Look(files, work, [](const DirectoryItem&) { return true; });
  platform::Ignore(files.CloseDirectory(work), "the work directory was only listed");
  return found != Entries::kNone;
}

// What `wanted` takes in the directory at `path`, or in its work directory.
template <typename Wanted>
bool InSight(FileSystem& files, const std::string& path, Wanted wanted) {
  FileSystem::DirHandle dir;
  if (files
          .OpenDirectoryAt(FileSystem::kCurrentDirectory, path.empty() ? "." : path,
                           LastLink::kFollow, dir)
          .Failed()) {
    return true;
  }
  const bool found = Look(files, dir, wanted) != Entries::kNone || WorkLeft(files, dir);
  platform::Ignore(files.CloseDirectory(dir), "the directory was only listed");
  return found;
}

// What an earlier version left in the output directory: its temporary exports.
bool OldTemporaryExport(const DirectoryItem& item) {
  return item.name.starts_with(".mailmend-");
}

}  // namespace

bool WorkInSight(FileSystem& files, const std::string& scanned, const std::string& output) {
  const bool output_apart = !output.empty() && output != scanned;
  const bool in_scanned = InSight(files, scanned, [output_apart](const DirectoryItem& item) {
    if (item.kind != platform::FileKind::kRegular || item.name.empty()) {
      return false;
    }
    // Plain files as the scan lists them; the exports this program writes are no messages.
    if (item.name.front() != '.') {
      return item.name.front() != '-';
    }
    return !output_apart && OldTemporaryExport(item);
  });
  return in_scanned || (output_apart && InSight(files, output, OldTemporaryExport));
}

}  // namespace mailmend::run
