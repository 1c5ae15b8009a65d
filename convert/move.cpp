// The move that puts a message under its "-" name, the places it moves between, and the
// recovery of what interrupted moves leave behind.
//
// The move never loses or doubles a message, whatever instant the program dies at and
// whoever else uses the files without taking a lock (the board, an editor, the gateway,
// somebody who can rename a directory):
//   1. the message is opened for reading with an exclusive lock (other runs), and a read
//      lease where one can be had (writers: none may have it open, and one who opens it
//      later is noticed); its name must still lead to the file that was opened. The
//      caller does this (CheckStillListed) before it reads the message;
//   2. the export is written under a hidden temporary name in the output directory's work
//      directory, locked while it is alive, with the message's permissions (and owner,
//      when the run may give files away) and a mark naming the message it came from. A
//      message moved unchanged within one file system gets the temporary name as a link
//      of its own open file instead, unless it has other names elsewhere. The move then
//      joins its batch (MoveBatch), the message still locked, and the batch takes all its
//      moves through the remaining steps together;
//   3. the export's data is synced;
//   4. the message is taken out of its directory into its own work directory, in one
//      rename that replaces nothing, and only when it is still the file that was copied,
//      unchanged (size, times, lease): what was renamed is checked to be that file, and put
//      back if it is not. From here on, nobody who lists the directory finds the name;
//   5. the export is published under its "-" name without replacing anything (a link of
//      the open temporary file; a rename without replacing where there are no hard links;
//      an exclusive create and a second copy where there is neither, the one case in which
//      a crash can leave a partial "-" file behind). A "-" name that provably holds this
//      very message already (the same file, or our mark for it with exactly our bytes)
//      was published by an earlier, interrupted run: the message is then only removed;
//   6. the output directory is synced, so the export is on disk before the message goes;
//   7. the message is checked once more and removed, and the directory it was removed
//      from is synced (its work directory: the rename out of its own directory is one step
//      of the file system's journal, and reaches the disk with the removal).
// A failure at any step undoes the move: the export (ours only) and the temporary file go,
// the message is put back. A sync that fails is never retried (the system may call a
// second one good after dropping the data). A message whose every name somebody else
// removed meanwhile counts as moved: its export is all that is left of it.
#include "convert/move.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/error_state.h"
#include "platform/ignore.h"
#include "platform/text.h"

namespace mailmend::convert {
namespace {

using platform::Access;
using platform::FileInfo;
using platform::FileKind;
using platform::FileSystem;
using platform::Ignore;
using platform::LastLink;
using platform::Lock;
using platform::OpenOptions;
using platform::RandomSource;
namespace err = platform::err;

// Large enough that a message is read in one or two calls.
constexpr std::size_t kChunkSize = 64 * 1024;
// Names drawn before giving up; only a broken random source gets anywhere near it.
constexpr int kMaxNameDraws = 1000;
// Tries at a work directory that another run removes at the same moment.
constexpr int kMaxWorkTries = 100;
// Temporary files in a work directory, short enough for any file system's names; messages
// keep their own names there, and a message's name never begins with "." (hidden files are
// never scanned).
constexpr std::string_view kTemporaryPrefix = ".t";
// What earlier versions named their temporary files in the output directory itself.
constexpr std::string_view kOldTemporaryPrefix = ".mailmend-";
constexpr std::string_view kOldTemporarySuffix = ".tmp";
// Permission bits an export may take over: never the set-id bits.
constexpr std::uint32_t kPermissionBits = 0777;
// Others who may write to a work directory could swap what lies in it.
constexpr std::uint32_t kWritableByOthers = 0022;

bool IsTemporaryName(std::string_view name) {
  return name.size() > kTemporaryPrefix.size() && name.starts_with(kTemporaryPrefix);
}

bool IsOldTemporaryName(std::string_view name) {
  return name.size() > kOldTemporaryPrefix.size() + kOldTemporarySuffix.size() &&
         name.starts_with(kOldTemporaryPrefix) && name.ends_with(kOldTemporarySuffix);
}

// "NNNNNNN" with the extension of `name` (".MSG" of "1234.MSG"), for a message that has to
// come back under another name because somebody took its own meanwhile.
std::string SpareName(RandomSource& random, const std::string& name) {
  const auto dot = name.rfind('.');
  const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  return platform::NumberText(random.Between(1000000, 9999999)) + extension;
}

// Puts the message `name` of `place`'s work directory back into the directory, under its
// own name or, when that is taken, a spare one.
int PutBack(FileSystem& files, RandomSource& random, const Place& place, const std::string& name) {
  int error = files.RenameAt(place.work, name, place.dir, name);
  for (int draw = 0; error == err::kFileExists && draw < kMaxNameDraws; ++draw) {
    error = files.RenameAt(place.work, name, place.dir, SpareName(random, name));
  }
  return error;
}

// Whether the file open as `file` is the entry `name` of `dir`.
int IsEntry(FileSystem& files, FileSystem::DirHandle dir, const std::string& name,
            const platform::FileId& file, bool& same) {
  same = false;
  FileInfo entry;
  const int error = files.StatAt(dir, name, entry);
  if (error == err::kFileNotFound) {
    return err::kNone;
  }
  if (error != err::kNone) {
    return error;
  }
  same = entry.kind == FileKind::kRegular && entry.id == file;
  return err::kNone;
}

}  // namespace

// One move of one message from its directory to its "-" name in the output directory, in
// the steps that its batch takes all its moves through together.
class Move {
 public:
  Move(FileSystem& files, RandomSource& random, const MoveSource& source, const Place& output,
       std::optional<Replacement> replacement)
      : files_(files),
        random_(random),
        from_(source.place),
        to_(output),
        name_(source.name),
        source_(source.handle),
        facts_(source.facts),
        replacement_(std::move(replacement)) {}
  Move(const Move&) = delete;
  Move& operator=(const Move&) = delete;

  // Everything up to the syncs: the export written whole under a hidden temporary name and
  // its way to the disk begun. On an error nothing of this move is left.
  int Prepare() {
    // A message with names elsewhere is copied: its export must not be a file that somebody
    // else can still change through another name.
    if (!replacement_ && facts_.links == 1) {
      const int error = LinkSource();
      if (error == err::kNone || (error != err::kNotSupported && error != err::kNotSameDevice)) {
        return error == err::kNone ? err::kNone : DropTemporary(error);
      }
    }
    if (const int error = WriteTemporary(); error != err::kNone) {
      return DropTemporary(error);
    }
    return err::kNone;
  }

  // The export's bytes made durable: the temporary file's, or for a message linked as it
  // is the message's own. One file sync per move.
  int SyncExport() { return files_.SyncData(linked_source_ ? source_ : *temp_); }

  // Takes the message out of its directory into the work directory, if it is still the
  // file that was copied, unchanged. Where the file system cannot rename without replacing,
  // the message stays under its name until it is removed.
  int TakeAside() {
    if (const int error = CheckUnchanged(); error != err::kNone) {
      return error;
    }
    const int error = files_.RenameAt(from_.dir, name_, from_.work, name_);
    if (error == err::kNotSupported) {
      return err::kNone;
    }
    if (error == err::kFileNotFound) {
      // Somebody renamed or removed the name first. Moved only if no name is left at all.
      return Vanished() ? err::kNone : err::kChangedMeanwhile;
    }
    if (error != err::kNone) {
      return error;
    }
    aside_ = true;
    went_aside_ = true;
    changed_by_us_ = true;
    // What was renamed must be what was copied: somebody may have put another file under
    // the name after our last look at it. Undo puts it back.
    bool same = false;
    if (const int checking = IsEntry(files_, from_.work, name_, facts_.id, same);
        checking != err::kNone) {
      return checking;
    }
    if (!same) {
      return err::kChangedMeanwhile;
    }
    return CheckUnchanged();
  }

  // Gives the synced export its "-" name, then drops the temporary name.
  int Publish() {
    if (const int error = CreateExportFile(); error != err::kNone) {
      return error;
    }
    return ReleaseTemporary();
  }

  // The message goes, if it still is what was copied. A message whose names somebody else
  // removed meanwhile is moved all the same: the export is all that is left of it.
  int RemoveSource() {
    if (vanished_) {
      return err::kNone;
    }
    if (const int error = CheckUnchanged(); error != err::kNone) {
      return error;
    }
    FileSystem::DirHandle dir = from_.work;
    if (!aside_) {
      // No rename without replacing here: the last look and the removal are two steps.
      dir = from_.dir;
      bool same = false;
      if (const int error = IsEntry(files_, dir, name_, facts_.id, same); error != err::kNone) {
        return error;
      }
      if (!same) {
        return Vanished() ? err::kNone : err::kChangedMeanwhile;
      }
    }
    const int error = files_.RemoveAt(dir, name_);
    if (error == err::kNone) {
      aside_ = false;
      return err::kNone;
    }
    // A lost reply can make a removal that was done look failed: the message's link count
    // tells. Only a message that still has a name stays, and its export goes.
    if (Vanished()) {
      aside_ = false;
      return err::kNone;
    }
    return error;
  }

  // After a failure: what this move made goes again, and the message is put back, so it
  // stays exactly once, where it was (a later run would otherwise publish it a second
  // time). A "-" name that an earlier run published is left as it is. Returns whether an
  // export that may have reached the disk was removed.
  bool Undo() {
    bool unpublished = false;
    if (published_) {
      // Only our own export goes: somebody may have put another file under its name. If
      // ours cannot go, it stays beside the message: a duplicate, never a loss.
      bool ours = false;
      if (IsEntry(files_, to_.dir, export_name_, export_id_, ours) == err::kNone && ours) {
        unpublished = files_.RemoveAt(to_.dir, export_name_) == err::kNone;
      }
      published_ = false;
    }
    if (aside_) {
      Ignore(PutBack(files_, random_, from_, name_),
             "left in the work directory if it cannot go back now; the next run puts it back");
      aside_ = false;
    }
    Ignore(DropTemporary(err::kNone), "it only hands back the code it is given");
    return unpublished;
  }

  // Whether the message went through its work directory on its way out.
  bool WentAside() const { return went_aside_; }
  const std::string& ExportName() const { return export_name_; }
  FileSystem::Handle Source() const { return source_; }
  const Place& From() const { return from_; }
  const Place& To() const { return to_; }

 private:
  // The ways of giving the export its "-" name, each falling back to the next where the
  // file system lacks what it needs.
  enum class Method { kLink, kRename, kCreate };
  enum class Existing { kSame, kDifferent, kGone };

  FileSystem::Handle ExportFile() const { return linked_source_ ? source_ : *temp_; }

  std::uint64_t ExportSize() const {
    if (!replacement_) {
      return facts_.size;
    }
    return facts_.size - (replacement_->end - replacement_->start) + replacement_->text.size();
  }

  std::string Mark() const { return OriginMark(facts_); }

  // Whether the message is still as it was read: the same size and data time, the lease
  // (where there is one) not broken, and, until this move renames or links it itself, the
  // same change time.
  int CheckUnchanged() {
    FileInfo now;
    if (const int error = files_.Stat(source_, now); error != err::kNone) {
      return error;
    }
    if (now.size != facts_.size || now.modified_ns != facts_.modified_ns ||
        (!changed_by_us_ && now.changed_ns != facts_.changed_ns) || files_.LeaseBroken(source_)) {
      return err::kChangedMeanwhile;
    }
    return err::kNone;
  }

  // Somebody removed every name of the message: it exists only as our open file.
  bool Vanished() {
    FileInfo now;
    vanished_ = files_.Stat(source_, now) == err::kNone && now.links == 0;
    return vanished_;
  }

  // Hands the export's bytes to `sink` in order, in chunks of kChunkSize (the last one
  // shorter); stops at the first nonzero result and returns it.
  int StreamExport(const std::function<int(std::uint64_t, std::span<const char>)>& sink) {
    // No larger than the export: most messages are a few kilobytes.
    std::vector<char> chunk(
        static_cast<std::size_t>(std::clamp<std::uint64_t>(ExportSize(), 1, kChunkSize)));
    std::size_t filled = 0;
    std::uint64_t chunk_offset = 0;
    auto flush = [&]() -> int {
      if (filled == 0) {
        return err::kNone;
      }
      const int result = sink(chunk_offset, std::span<const char>(chunk.data(), filled));
      chunk_offset += filled;
      filled = 0;
      return result;
    };
    // The message's bytes [from, to).
    auto copy = [&](std::uint64_t from, std::uint64_t to) -> int {
      while (from < to) {
        if (filled == chunk.size()) {
          if (const int result = flush(); result != err::kNone) {
            return result;
          }
        }
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size() - filled, to - from));
        std::size_t got = 0;
        if (const int error = platform::ReadFull(files_, source_, from,
                                                 std::span(chunk.data() + filled, want), got);
            error != err::kNone) {
          return error;
        }
        if (got < want) {
          return err::kChangedMeanwhile;  // cut short by somebody who takes no lock
        }
        filled += got;
        from += got;
      }
      return err::kNone;
    };
    auto put = [&](std::string_view text) -> int {
      while (!text.empty()) {
        if (filled == chunk.size()) {
          if (const int result = flush(); result != err::kNone) {
            return result;
          }
        }
        const std::size_t part = std::min(chunk.size() - filled, text.size());
        std::memcpy(chunk.data() + filled, text.data(), part);
        filled += part;
        text.remove_prefix(part);
      }
      return err::kNone;
    };
    if (!replacement_) {
      if (const int error = copy(0, facts_.size); error != err::kNone) {
        return error;
      }
    } else {
      if (const int error = copy(0, replacement_->start); error != err::kNone) {
        return error;
      }
      if (const int result = put(replacement_->text); result != err::kNone) {
        return result;
      }
      if (const int error = copy(replacement_->end, facts_.size); error != err::kNone) {
        return error;
      }
    }
    return flush();
  }

  int CopyTo(FileSystem::Handle target) {
    return StreamExport([&](std::uint64_t offset, std::span<const char> bytes) {
      return files_.WriteAt(target, offset, bytes);
    });
  }

  // Whether the file `name` of the output directory provably is this message, delivered
  // by an earlier run that was interrupted: the message's own file, or a file with our mark
  // for it and exactly the bytes of this export. Equal bytes alone prove nothing: two
  // messages can give equal exports. A file found delivered is synced too, because this
  // move then relies on it.
  int CompareExisting(const std::string& name, Existing& existing) {
    existing = Existing::kDifferent;
    FileInfo info;
    if (const int error = files_.StatAt(to_.dir, name, info); error != err::kNone) {
      if (error == err::kFileNotFound) {
        existing = Existing::kGone;
        return err::kNone;
      }
      return error;
    }
    if (info.kind != FileKind::kRegular) {
      return err::kNone;
    }
    if (info.id == facts_.id) {
      existing = Existing::kSame;
      return files_.SyncData(source_);
    }
    if (info.size != ExportSize()) {
      return err::kNone;
    }
    FileSystem::Handle file = 0;
    if (const int error = files_.OpenAt(to_.dir, name, OpenOptions{.access = Access::kRead}, file);
        error != err::kNone) {
      if (error == err::kFileNotFound) {
        existing = Existing::kGone;
        return err::kNone;
      }
      // Not ours to read: then it is not ours at all.
      return error == err::kAccessDenied ? err::kNone : error;
    }
    constexpr int kDiffers = -1;
    std::string mark;
    FileInfo opened;
    int result = files_.Stat(file, opened);
    if (result == err::kNone && !(opened.id == info.id)) {
      result = kDiffers;  // replaced between the look and the open
    }
    if (result == err::kNone) {
      result = files_.ReadMark(file, mark);
      if (result == err::kNotSupported || (result == err::kNone && mark != Mark())) {
        result = kDiffers;
      }
    }
    std::vector<char> theirs;
    if (result == err::kNone) {
      result = StreamExport([&](std::uint64_t offset, std::span<const char> ours) {
        theirs.resize(ours.size());
        std::size_t got = 0;
        if (const int error = platform::ReadFull(files_, file, offset, theirs, got);
            error != err::kNone) {
          return error;
        }
        if (got != ours.size() || std::memcmp(theirs.data(), ours.data(), got) != 0) {
          return kDiffers;
        }
        return err::kNone;
      });
    }
    if (result == err::kNone) {
      result = files_.SyncData(file);
    }
    const int closed = files_.Close(file);
    if (result == kDiffers) {
      return closed;
    }
    if (result != err::kNone) {
      return result;
    }
    existing = Existing::kSame;
    return closed;
  }

  std::string TemporaryName() {
    return std::string(kTemporaryPrefix) + platform::NumberText(random_.Between(0, 999999999));
  }

  // The open message itself under a temporary name: an export that shares its file. It is
  // checked to be that file, and the message to be as it was read; the link's own change of
  // the message's change time is taken into the facts.
  int LinkSource() {
    for (int draw = 0; draw < kMaxNameDraws; ++draw) {
      const std::string name = TemporaryName();
      const int error = files_.LinkOpenFile(source_, to_.work, name);
      if (error == err::kFileExists) {
        continue;
      }
      if (error == err::kFileNotFound) {
        return err::kChangedMeanwhile;  // somebody removed its every name
      }
      if (error != err::kNone) {
        return error;
      }
      temp_name_ = name;
      linked_source_ = true;
      export_id_ = facts_.id;
      bool same = false;
      if (const int checking = IsEntry(files_, to_.work, name, facts_.id, same);
          checking != err::kNone) {
        return checking;
      }
      if (!same) {
        return err::kChangedMeanwhile;
      }
      FileInfo now;
      if (const int stating = files_.Stat(source_, now); stating != err::kNone) {
        return stating;
      }
      if (now.size != facts_.size || now.modified_ns != facts_.modified_ns ||
          files_.LeaseBroken(source_)) {
        return err::kChangedMeanwhile;
      }
      facts_.changed_ns = now.changed_ns;
      return err::kNone;
    }
    return err::kFileExists;
  }

  // Whether the work directory's name `name` still leads to the open file `file`, which is
  // `opened`.
  int StillNamed(const std::string& name, FileSystem::Handle file, FileInfo& opened, bool& named) {
    named = false;
    if (const int error = files_.Stat(file, opened); error != err::kNone) {
      return error;
    }
    return IsEntry(files_, to_.work, name, opened.id, named);
  }

  // Creates the hidden temporary file and writes the whole export into it, with the
  // message's permissions (never wider), its owner where the run may give files away, and
  // the mark of the message it was made of.
  int WriteTemporary() {
    FileInfo temp_facts;
    for (int draw = 0; draw < kMaxNameDraws && !temp_; ++draw) {
      const std::string name = TemporaryName();
      FileSystem::Handle file = 0;
      const int error = files_.OpenAt(
          to_.work, name,
          OpenOptions{
              .access = Access::kReadWrite, .lock = Lock::kExclusive, .create_exclusive = true},
          file);
      // Taken, or locked by another run that found it in the instant between our create
      // and our lock and took it for stale: either way, another name.
      if (error == err::kFileExists || error == err::kLocked) {
        continue;
      }
      if (error != err::kNone) {
        return error;
      }
      temp_ = file;
      temp_name_ = name;
      // Between our create and our lock, a clearing pass of another run may have taken the
      // new file for a stale one and removed it: then the name no longer leads to it, and
      // there is nothing of ours to remove under it.
      bool named = false;
      if (const int checking = StillNamed(name, file, temp_facts, named); checking != err::kNone) {
        return checking;
      }
      export_id_ = temp_facts.id;
      if (!named) {
        temp_.reset();
        temp_name_.clear();
        if (const int closed = files_.Close(file); closed != err::kNone) {
          return closed;
        }
      }
    }
    if (!temp_) {
      return err::kFileExists;
    }
    if (const int error = CopyTo(*temp_); error != err::kNone) {
      return error;
    }
    if (const int error = TakeOverFacts(*temp_, temp_facts); error != err::kNone) {
      return error;
    }
    // Synced with the rest of the batch; the disk can start on it meanwhile.
    return files_.StartWriteback(*temp_);
  }

  // The export `file`, which is `now`, gets the message's owner where the run may give
  // files away, the mark of the message it was made of, and the message's permissions
  // (never wider): in this order, since giving a file away may clear bits and a read-only
  // file takes no mark. What the file system keeps none of (FAT keeps no owners, modes or
  // marks) is left out, and so is what the file has already.
  int TakeOverFacts(FileSystem::Handle file, const FileInfo& now) {
    auto kept = [](int error) { return error == err::kNotSupported ? err::kNone : error; };
    if (files_.CanChangeOwner() && (now.owner != facts_.owner || now.group != facts_.group)) {
      if (const int error = kept(files_.SetOwner(file, facts_.owner, facts_.group));
          error != err::kNone) {
        return error;
      }
    }
    if (const int error = kept(files_.SetMark(file, Mark())); error != err::kNone) {
      return error;
    }
    const std::uint32_t mode = facts_.mode & kPermissionBits;
    return now.mode == mode ? err::kNone : kept(files_.SetMode(file, mode));
  }

  // One try at giving the export the name `name`: 0, err::kFileExists when the name is
  // taken, or another error.
  int Publish(Method method, const std::string& name) {
    switch (method) {
      case Method::kLink:
        // A new name of a linked message changes its change time too.
        changed_by_us_ = changed_by_us_ || linked_source_;
        return files_.LinkOpenFile(ExportFile(), to_.dir, name);
      case Method::kRename: {
        const int error = files_.RenameAt(to_.work, temp_name_, to_.dir, name);
        if (error == err::kNone) {
          temp_name_.clear();  // the temporary file now is the export
        }
        return error;
      }
      case Method::kCreate:
        return CreateAndCopy(name);
    }
    return err::kGeneralFailure;
  }

  // Without links or a rename that keeps what exists, the export is created under its
  // final name and written there. A crash while it is written leaves a partial "-" file.
  int CreateAndCopy(const std::string& name) {
    FileSystem::Handle file = 0;
    if (const int error = files_.OpenAt(
            to_.dir, name,
            OpenOptions{
                .access = Access::kWrite, .lock = Lock::kExclusive, .create_exclusive = true},
            file);
        error != err::kNone) {
      return error;
    }
    FileInfo info;
    int error = files_.Stat(file, info);
    export_id_ = info.id;
    if (error == err::kNone) {
      error = CopyTo(file);
    }
    if (error == err::kNone) {
      error = TakeOverFacts(file, info);
    }
    if (error == err::kNone) {
      error = files_.SyncData(file);
    }
    if (const int closed = files_.Close(file); error == err::kNone) {
      error = closed;
    }
    // Only what this move created is removed; a partial file is never left as an export.
    if (error != err::kNone) {
      Ignore(files_.RemoveAt(to_.dir, name), "the failure that made the copy useless is told");
    }
    return error;
  }

  // `CreateExportFile`: publishes the export under a free "-" name, the message's own name
  // first (cut to what DOS would store, FirstExportName, unless the file system cannot hold
  // it), then "-" and seven random digits for as long as the name drawn is taken. A name is
  // taken when a file of that name exists, or, as DOS and FAT see names, one of that name in
  // another letter case (the place's TakenNames); any other failure fails the export, so
  // nothing that exists is ever replaced.
  int CreateExportFile() {
    Method method = Method::kLink;
    std::string name = FirstExportName(name_);
    if (name.size() > to_.name_max) {
      name = RandomExportName();
    }
    for (int tries = 0; tries < kMaxNameDraws; ++tries) {
      // A name held in any case is not tried: a second spelling of it would be a second file
      // here and one name for a DOS gateway. It is looked at as a taken name is, since it may
      // be this very message's delivery by an interrupted run.
      const bool taken = to_.taken != nullptr && to_.taken->Has(name);
      const int error = taken ? err::kFileExists : Publish(method, name);
      if (error == err::kNone) {
        export_name_ = name;
        published_ = true;
        if (to_.taken != nullptr) {
          to_.taken->Add(name);
        }
        return err::kNone;
      }
      if (error == err::kNotSupported && method == Method::kLink && !linked_source_) {
        method = Method::kRename;
        continue;
      }
      if (error == err::kNotSupported && method == Method::kRename) {
        method = Method::kCreate;
        continue;
      }
      if (error == err::kNameTooLong) {
        name = RandomExportName();
        continue;
      }
      if (error != err::kFileExists) {
        return error;
      }
      Existing existing = Existing::kDifferent;
      if (const int compared = CompareExisting(name, existing); compared != err::kNone) {
        return compared;
      }
      if (existing == Existing::kSame) {
        export_name_ = name;
        return err::kNone;
      }
      // A name gone meanwhile is tried again, unless it is held in another case.
      if (existing == Existing::kDifferent || taken) {
        name = RandomExportName();
      }
    }
    return err::kFileExists;
  }

  std::string RandomExportName() {
    return "-" + platform::NumberText(random_.Between(1000000, 9999999));
  }

  // After publishing: the temporary name goes, then the file (whose lock kept it alive).
  int ReleaseTemporary() {
    int error = err::kNone;
    if (!temp_name_.empty()) {
      error = files_.RemoveAt(to_.work, temp_name_);
      if (error == err::kNone) {
        temp_name_.clear();
      }
    }
    if (temp_) {
      const int closed = files_.Close(*temp_);
      temp_.reset();
      if (error == err::kNone) {
        error = closed;
      }
    }
    return error;
  }

  // On a failure before publishing: the temporary file goes; returns `error`.
  int DropTemporary(int error) {
    if (!temp_name_.empty()) {
      Ignore(files_.RemoveAt(to_.work, temp_name_),
             "left for the next run, which clears stale temporary files, if it cannot go now");
    }
    temp_name_.clear();
    if (temp_) {
      Ignore(files_.Close(*temp_), "nothing was published from it");
    }
    temp_.reset();
    return error;
  }

  FileSystem& files_;
  RandomSource& random_;
  const Place& from_;
  const Place& to_;
  const std::string name_;
  const FileSystem::Handle source_;
  // The message as it was read; the change time moves on with this move's own link.
  FileInfo facts_;
  std::optional<Replacement> replacement_;
  // The message's own file is the export.
  bool linked_source_ = false;
  std::optional<FileSystem::Handle> temp_;
  std::string temp_name_;  // in the output's work directory
  std::string export_name_;
  bool published_ = false;      // this move made `export_name_`
  platform::FileId export_id_;  // of the file published as `export_name_`
  bool aside_ = false;          // what went aside under the message's name is in the work directory
  bool went_aside_ = false;
  // This move renamed or linked the message itself: its change time is ours from then on.
  bool changed_by_us_ = false;
  bool vanished_ = false;  // somebody else removed every name of the message
};

std::string OriginMark(const FileInfo& message) {
  return "mailmend-origin 1 " + std::to_string(message.id.device) + " " +
         std::to_string(message.id.inode) + " " + std::to_string(message.size) + " " +
         std::to_string(message.modified_ns);
}

namespace {
int OpenWorkDirectory(FileSystem& files, Place& place);
}  // namespace

int OpenPlace(FileSystem& files, const std::string& path, Place& out) {
  out = Place{};
  out.path = path;
  FileSystem::DirHandle dir = kNoDirectory;
  if (int error = files.OpenDirectoryAt(FileSystem::kCurrentDirectory, path.empty() ? "." : path,
                                        LastLink::kFollow, dir);
      error != err::kNone) {
    // What is missing is a directory, so it is a path that is not found.
    error = error == err::kFileNotFound ? err::kPathNotFound : error;
    out.work_error = error;
    return error;
  }
  FileInfo info;
  if (const int error = files.StatAt(dir, ".", info); error != err::kNone) {
    Ignore(files.CloseDirectory(dir), "the failed look at it is what is told");
    out.work_error = error;
    return error;
  }
  out.dir = dir;
  out.id = info.id;
  out.name_max = files.NameMax(dir);
  return err::kNone;
}

int OpenWork(FileSystem& files, Place& place) {
  if (place.work != kNoDirectory) {
    return err::kNone;
  }
  place.work_error = OpenWorkDirectory(files, place);
  return place.work_error;
}

namespace {

int OpenWorkDirectory(FileSystem& files, Place& place) {
  if (place.dir == kNoDirectory) {
    return err::kPathNotFound;
  }
  const std::string name(kWorkDirectoryName);
  for (int attempt = 0; attempt < kMaxWorkTries; ++attempt) {
    if (const int error = files.MakeDirectoryAt(place.dir, name);
        error != err::kNone && error != err::kFileExists) {
      return error;
    }
    FileSystem::DirHandle work = kNoDirectory;
    const int opened = files.OpenDirectoryAt(place.dir, name, LastLink::kRefuse, work);
    if (opened == err::kFileNotFound || opened == err::kPathNotFound) {
      continue;  // removed by a run that ended just now
    }
    if (opened != err::kNone) {
      return opened;
    }
    // A run that ends removes the work directory under an exclusive lock; once ours is held,
    // the directory must still be the one named, or that run removed it first.
    FileInfo held;
    FileInfo named;
    int error = files.LockDirectory(work, Lock::kShared);
    if (error == err::kNone) {
      error = files.StatAt(work, ".", held);
    }
    if (error == err::kNone) {
      error = files.StatAt(place.dir, name, named);
    }
    if (error == err::kNone && held.id == named.id) {
      if (held.owner != files.ProcessUser() || (held.mode & kWritableByOthers) != 0) {
        Ignore(files.CloseDirectory(work), "the refusal is what is told");
        return err::kAccessDenied;
      }
      place.work = work;
      return err::kNone;
    }
    Ignore(files.CloseDirectory(work), "it is given up: what made it unusable is what counts");
    if (error != err::kNone && error != err::kLocked && error != err::kFileNotFound) {
      return error;
    }
  }
  return err::kAccessDenied;
}

}  // namespace

void ClosePlace(FileSystem& files, Place& place) {
  if (place.work != kNoDirectory) {
    // Only the last run to use it removes it, and only when nothing is left in it: an
    // interrupted move's leftovers stay for the next run to recover.
    if (files.LockDirectory(place.work, Lock::kExclusive) == err::kNone) {
      Ignore(files.RemoveDirectoryAt(place.dir, std::string(kWorkDirectoryName)),
             "it stays while it holds anything; a later run removes it once it is empty");
    }
    Ignore(files.CloseDirectory(place.work), "the run is done with it");
    place.work = kNoDirectory;
  }
  if (place.dir != kNoDirectory) {
    Ignore(files.CloseDirectory(place.dir), "the run is done with it");
    place.dir = kNoDirectory;
  }
}

namespace {

// Calls `take` with each name of directory `dir` that `wanted` picks, as the listing gives
// them. Returns 0 or the first error met, listing and taking alike.
int EachEntry(FileSystem& files, FileSystem::DirHandle dir,
              const std::function<bool(const platform::DirectoryItem&)>& wanted,
              const std::function<int(const std::string&)>& take) {
  FileSystem::DirHandle listing = kNoDirectory;
  if (const int error = files.OpenDirectoryAt(dir, ".", LastLink::kRefuse, listing);
      error != err::kNone) {
    return error;
  }
  int first_error = err::kNone;
  auto note = [&first_error](int error) {
    if (first_error == err::kNone) {
      first_error = error;
    }
  };
  for (;;) {
    std::optional<platform::DirectoryItem> item;
    if (const int error = files.ReadDirectory(listing, item); error != err::kNone) {
      note(error);
      break;
    }
    if (!item) {
      break;
    }
    if (item->kind == FileKind::kRegular && wanted(*item)) {
      note(take(item->name));
    }
  }
  note(files.CloseDirectory(listing));
  return first_error;
}

// Opens `name` of `dir` under an exclusive lock, if no live run holds it: a live move keeps
// its temporary file and its message locked. `file` is empty when somebody holds it or it
// is gone.
int OpenIfStale(FileSystem& files, FileSystem::DirHandle dir, const std::string& name,
                std::optional<FileSystem::Handle>& file) {
  file.reset();
  FileSystem::Handle opened = 0;
  const int error = files.OpenAt(
      dir, name, OpenOptions{.access = Access::kRead, .lock = Lock::kExclusive}, opened);
  if (error == err::kLocked || error == err::kFileNotFound) {
    return err::kNone;
  }
  if (error != err::kNone) {
    return error;
  }
  file = opened;
  return err::kNone;
}

// Removes the temporary files of `dir` that `is_temporary` names and no live run holds.
int ClearTemporaries(FileSystem& files, FileSystem::DirHandle dir,
                     bool (*is_temporary)(std::string_view)) {
  bool removed = false;
  int error = EachEntry(
      files, dir, [&](const platform::DirectoryItem& item) { return is_temporary(item.name); },
      [&](const std::string& name) {
        std::optional<FileSystem::Handle> file;
        if (const int opening = OpenIfStale(files, dir, name, file); opening != err::kNone) {
          return opening;
        }
        if (!file) {
          return err::kNone;
        }
        int result = files.RemoveAt(dir, name);
        removed = removed || result == err::kNone;
        // Gone already: its owner finished with it between our listing and our lock.
        if (result == err::kFileNotFound) {
          result = err::kNone;
        }
        const int closed = files.Close(*file);
        return result != err::kNone ? result : closed;
      });
  if (removed) {
    if (const int synced = files.SyncDirectoryAt(dir); error == err::kNone) {
      error = synced;
    }
  }
  return error;
}

}  // namespace

int RecoverInterrupted(FileSystem& files, RandomSource& random, const Place& source,
                       const Place& output) {
  int first_error = err::kNone;
  auto note = [&first_error](int error) {
    if (first_error == err::kNone) {
      first_error = error;
    }
  };
  note(ClearTemporaries(files, output.work, IsTemporaryName));
  note(ClearTemporaries(files, output.dir, IsOldTemporaryName));
  // A message still in the work directory was being taken out of its directory when its
  // run ended. Put back, it is handled as new: if its export was published, the move finds
  // that export provably delivered and only removes it.
  bool put_back = false;
  note(EachEntry(
      files, source.work,
      [](const platform::DirectoryItem& item) { return item.name.front() != '.'; },
      [&](const std::string& name) {
        std::optional<FileSystem::Handle> file;
        if (const int opening = OpenIfStale(files, source.work, name, file);
            opening != err::kNone) {
          return opening;
        }
        if (!file) {
          return err::kNone;
        }
        const int result = PutBack(files, random, source, name);
        put_back = put_back || result == err::kNone;
        const int closed = files.Close(*file);
        return result != err::kNone ? result : closed;
      }));
  if (put_back) {
    note(files.SyncDirectoryAt(source.dir));
    note(files.SyncDirectoryAt(source.work));
  }
  return first_error;
}

int CheckStillListed(FileSystem& files, FileSystem::Handle handle, const Place& place,
                     const std::string& name, FileInfo& opened) {
  if (const int error = files.Stat(handle, opened); error != err::kNone) {
    return error;
  }
  FileInfo listed;
  if (const int error = files.StatAt(place.dir, name, listed); error != err::kNone) {
    return error;
  }
  if (listed.kind != FileKind::kRegular || opened.kind != FileKind::kRegular) {
    return err::kAccessDenied;
  }
  if (!(listed.id == opened.id)) {
    return err::kFileNotFound;
  }
  return err::kNone;
}

int MoveMessage(FileSystem& files, RandomSource& random, const MoveSource& source,
                const Place& output, std::optional<Replacement> replacement, MoveBatch& batch,
                MoveTicket& ticket) {
  if (output.work == kNoDirectory) {
    return output.work_error;
  }
  if (source.place.work == kNoDirectory) {
    return source.place.work_error;
  }
  auto move = std::make_unique<Move>(files, random, source, output, std::move(replacement));
  if (const int error = move->Prepare(); error != err::kNone) {
    return error;
  }
  ticket = MoveTicket{.number = ++batch.tickets_issued_};
  batch.pending_.emplace_back(ticket, std::move(move));
  return err::kNone;
}

const MoveResult& FinishedMoves::Of(MoveTicket ticket) const {
  for (const auto& [issued, result] : results_) {
    if (issued == ticket) {
      return result;
    }
  }
  throw std::out_of_range("no move of this batch has ticket " + std::to_string(ticket.number));
}

MoveBatch::MoveBatch(FileSystem& files) : files_(files) {}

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
  // The result of a step, with the system's reason when it failed.
  auto record = [this](MoveResult& result, int error) {
    result.error = error;
    result.system_error = error == err::kNone ? 0 : files_.LastSystemError();
  };
  // Each step is taken by every move before the next step starts, so that the syncs of a
  // step overlap on the disk or are shared. A move that fails a step takes no further one.
  auto step = [&](auto&& take) {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (results[i].second.error == err::kNone) {
        record(results[i].second, take(*pending_[i].second));
      }
    }
  };
  // The exports' bytes must be on disk before their "-" names, and those before any
  // message goes. The messages leave their directory before their exports are published,
  // so nothing shows under a "-" name that a change to the message could still take back.
  step([](Move& move) { return move.SyncExport(); });
  step([](Move& move) { return move.TakeAside(); });
  step([](Move& move) { return move.Publish(); });
  SyncLog outputs_synced;
  step([&](Move& move) { return SyncOnce(move.To().dir, outputs_synced); });
  step([](Move& move) { return move.RemoveSource(); });
  SyncLog undone_synced;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    MoveResult& result = results[i].second;
    result.source_removed = result.error == err::kNone;
    if (result.source_removed) {
      result.export_name = pending_[i].second->ExportName();
    }
    // An export taken back after its directory was synced must not come back after a
    // crash beside the message it was made of.
    if (!result.source_removed && pending_[i].second->Undo()) {
      Ignore(SyncOnce(pending_[i].second->To().dir, undone_synced),
             "the move has failed already: its own failure is what is told");
    }
  }
  // A message put back is where it was on disk too. A message removed is removed for good
  // once the directory it was removed from is synced: its work directory, where the rename
  // that took it out of its own directory reaches the disk together with the removal (a
  // rename is one step of the file system's journal), or its own directory where it could
  // not be renamed.
  SyncLog sources_synced;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const Move& move = *pending_[i].second;
    MoveResult& result = results[i].second;
    if (result.source_removed) {
      record(result,
             SyncOnce(move.WentAside() ? move.From().work : move.From().dir, sources_synced));
    }
  }
  for (const auto& [ticket, move] : pending_) {
    Ignore(files_.Close(move->Source()),
           "nothing was written through it, and its lock and lease end with it either way");
  }
  pending_.clear();
  return finished;
}

int MoveBatch::SyncOnce(FileSystem::DirHandle dir, SyncLog& synced) {
  for (const auto& [done, error] : synced) {
    if (done == dir) {
      return error;
    }
  }
  const int error = files_.SyncDirectoryAt(dir);
  synced.emplace_back(dir, error);
  return error;
}

}  // namespace mailmend::convert
