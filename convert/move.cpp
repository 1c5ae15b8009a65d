// The move that puts a message under its "-" name, and the clearing of the temporary files
// that interrupted moves leave behind.
//
// The move never loses or doubles a message, whatever instant the program dies at:
//   1. the message is opened with an exclusive lock, and its name must still lead to the
//      file that was opened (a file replaced or removed meanwhile is left to the next run);
//      the caller does this, with CheckStillListed, before it reads the message;
//   2. the export is written under a hidden temporary name in the output directory, locked
//      while it is alive; the move then joins its batch (MoveBatch), the message still
//      locked, and the batch takes all its moves through the remaining steps together;
//   3. the export's data is synced;
//   4. it is published under its "-" name without replacing anything (hard link; rename
//      without replacing where there are no hard links; an exclusive create and a second
//      copy where there is neither, the one case in which a crash can leave a partial "-"
//      file behind). A "-" name that holds exactly our bytes was published by an earlier,
//      interrupted run: the message is then only removed. The temporary name goes;
//   5. the output directory is synced, so the export is on disk before the message goes;
//   6. the message is removed and its directory synced.
// A message moved unchanged within one file system is linked under its "-" name in step 2
// and its own data synced in step 3. A sync that fails is never retried (the system may
// call a second one good after dropping the data): the export counts as failed, what the
// move made goes again, and the message stays.
#include "convert/move.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "convert/convert_file.h"
#include "platform/error_state.h"
#include "platform/text.h"

namespace mailmend::convert {
namespace {

using platform::Access;
using platform::FileInfo;
using platform::FileKind;
using platform::FileSystem;
using platform::Lock;
using platform::OpenOptions;
using platform::RandomSource;
namespace err = platform::err;

// Large enough that a message is read in one or two calls.
constexpr std::size_t kChunkSize = 64 * 1024;
// Names drawn before giving up; only a broken random source gets anywhere near it.
constexpr int kMaxNameDraws = 1000;
constexpr std::string_view kTemporaryPrefix = ".mailmend-";
constexpr std::string_view kTemporarySuffix = ".tmp";

bool IsTemporaryName(std::string_view name) {
  return name.size() > kTemporaryPrefix.size() + kTemporarySuffix.size() &&
         name.starts_with(kTemporaryPrefix) && name.ends_with(kTemporarySuffix);
}

// Reads until `buffer` is full or the file ends.
int ReadFull(FileSystem& files, FileSystem::Handle file, std::uint64_t offset,
             std::span<char> buffer, std::size_t& got) {
  got = 0;
  while (got < buffer.size()) {
    std::size_t part = 0;
    if (const int error = files.ReadAt(file, offset + got, buffer.subspan(got), part);
        error != err::kNone) {
      return error;
    }
    if (part == 0) {
      break;
    }
    got += part;
  }
  return err::kNone;
}

}  // namespace

// One move of one message from its directory to its "-" name in the output directory, in
// the steps that its batch takes all its moves through together.
class Move {
 public:
  Move(FileSystem& files, RandomSource& random, const MoveSource& source,
       const std::string& output_dir, std::optional<Replacement> replacement)
      : files_(files),
        random_(random),
        source_dir_(source.dir),
        source_path_(PathIn(source.dir, source.name)),
        file_name_(source.name),
        output_dir_(output_dir),
        source_(source.handle),
        source_size_(source.size),
        replacement_(std::move(replacement)) {}
  Move(const Move&) = delete;
  Move& operator=(const Move&) = delete;

  // Everything up to the syncs. A message moved unchanged within one file system gets its
  // "-" name at once, as a link of its own; otherwise the export is written whole under a
  // hidden temporary name and its way to the disk begun. On an error nothing of this move
  // is left.
  int Prepare() {
    if (!replacement_) {
      // Unchanged: within one file system the message itself gets the "-" name.
      const int error = CreateExportFile(Method::kLinkSource);
      if (error == err::kNone) {
        linked_source_ = true;
        return err::kNone;
      }
      if (error == err::kNotSupported) {
        method_ = Method::kRenameTemporary;
      } else if (error != err::kNotSameDevice) {
        return error;
      }
    }
    if (const int error = WriteTemporary(); error != err::kNone) {
      return DropTemporary(error);
    }
    return err::kNone;
  }

  // The export's bytes made durable: the temporary file's, or for a message linked under
  // its "-" name the message's own. One file sync per move.
  int SyncExport() {
    if (linked_source_) {
      return published_ ? files_.SyncData(source_) : err::kNone;
    }
    return files_.SyncData(*temp_);
  }

  // Gives a synced temporary file its "-" name, then drops the temporary name.
  int Publish() {
    if (!linked_source_) {
      if (const int error = CreateExportFile(method_); error != err::kNone) {
        return error;
      }
    }
    return ReleaseTemporary();
  }

  // After a failure: what this move made goes again, so the message stays exactly once,
  // where it was (a later run would otherwise publish it a second time under another name).
  // A "-" name that an earlier run published is left as it is.
  void Undo() {
    if (published_ && files_.Remove(export_path_) != err::kNone) {
      // The export stays; it holds the message's exact bytes.
    }
    published_ = false;
    [[maybe_unused]] const int dropped = DropTemporary(err::kNone);
  }

  FileSystem::Handle Source() const { return source_; }
  const std::string& SourceDir() const { return source_dir_; }
  const std::string& SourcePath() const { return source_path_; }
  const std::string& OutputDir() const { return output_dir_; }

 private:
  // The ways of giving the export its "-" name, each falling back to the next where the
  // file system lacks what it needs.
  enum class Method { kLinkSource, kLinkTemporary, kRenameTemporary, kCreate };
  enum class Existing { kSame, kDifferent, kGone };

  std::uint64_t ExportSize() const {
    if (!replacement_) {
      return source_size_;
    }
    return source_size_ - (replacement_->end - replacement_->start) + replacement_->text.size();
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
        if (const int error =
                files_.ReadAt(source_, from, std::span(chunk.data() + filled, want), got);
            error != err::kNone) {
          return error;
        }
        if (got == 0) {
          return err::kGeneralFailure;  // the message was cut short under its lock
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
      if (const int error = copy(0, source_size_); error != err::kNone) {
        return error;
      }
    } else {
      if (const int error = copy(0, replacement_->start); error != err::kNone) {
        return error;
      }
      if (const int result = put(replacement_->text); result != err::kNone) {
        return result;
      }
      if (const int error = copy(replacement_->end, source_size_); error != err::kNone) {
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

  // Whether the file at `path` holds exactly the bytes of this export. When it does, it is
  // synced too, because this move then relies on it.
  int CompareExisting(const std::string& path, Existing& existing) {
    existing = Existing::kDifferent;
    FileInfo info;
    if (const int error = files_.StatPath(path, info); error != err::kNone) {
      if (error == err::kFileNotFound) {
        existing = Existing::kGone;
        return err::kNone;
      }
      return error;
    }
    if (info.kind != FileKind::kRegular || info.size != ExportSize()) {
      return err::kNone;
    }
    FileSystem::Handle file = 0;
    if (const int error = files_.Open(
            path,
            OpenOptions{.access = Access::kRead, .lock = Lock::kNone, .create_exclusive = false},
            file);
        error != err::kNone) {
      if (error == err::kFileNotFound) {
        existing = Existing::kGone;
        return err::kNone;
      }
      return error;
    }
    constexpr int kDiffers = -1;
    std::vector<char> theirs;
    int result = StreamExport([&](std::uint64_t offset, std::span<const char> ours) {
      theirs.resize(ours.size());
      std::size_t got = 0;
      if (const int error = ReadFull(files_, file, offset, theirs, got); error != err::kNone) {
        return error;
      }
      if (got != ours.size() || std::memcmp(theirs.data(), ours.data(), got) != 0) {
        return kDiffers;
      }
      return err::kNone;
    });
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
    return std::string(kTemporaryPrefix) + platform::NumberText(random_.Between(0, 999999999)) +
           "-" + platform::NumberText(random_.Between(0, 999999999)) +
           std::string(kTemporarySuffix);
  }

  // Whether `path` still names the open file `file`; 0 or the error that kept us from
  // telling.
  int StillNamed(const std::string& path, FileSystem::Handle file, bool& named) {
    FileInfo opened;
    FileInfo at_path;
    named = false;
    if (const int error = files_.Stat(file, opened); error != err::kNone) {
      return error;
    }
    const int error = files_.StatPath(path, at_path);
    if (error == err::kFileNotFound) {
      return err::kNone;
    }
    if (error != err::kNone) {
      return error;
    }
    named = opened.id == at_path.id;
    return err::kNone;
  }

  // Creates the hidden temporary file and writes the whole export into it.
  int WriteTemporary() {
    for (int draw = 0; draw < kMaxNameDraws && !temp_; ++draw) {
      const std::string path = PathIn(output_dir_, TemporaryName());
      FileSystem::Handle file = 0;
      const int error = files_.Open(
          path,
          OpenOptions{
              .access = Access::kReadWrite, .lock = Lock::kExclusive, .create_exclusive = true},
          file);
      // Taken, or locked by another instance that found it in the instant between our
      // create and our lock and took it for stale: either way, another name.
      if (error == err::kFileExists || error == err::kLocked) {
        continue;
      }
      if (error != err::kNone) {
        return error;
      }
      temp_ = file;
      temp_path_ = path;
      // Between our create and our lock, a clearing pass of another instance may have taken
      // the new file for a stale one and removed it: then the name no longer leads to it,
      // and there is nothing of ours to remove under it.
      bool named = false;
      if (const int error_checking = StillNamed(path, file, named); error_checking != err::kNone) {
        return error_checking;
      }
      if (!named) {
        temp_.reset();
        temp_path_.clear();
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
    // Synced with the rest of the batch; the disk can start on it meanwhile.
    return files_.StartWriteback(*temp_);
  }

  // One try at giving the export the name `path`: 0, err::kFileExists when the name is
  // taken, or another error.
  int Publish(Method method, const std::string& path) {
    switch (method) {
      case Method::kLinkSource:
        return files_.Link(source_path_, path);
      case Method::kLinkTemporary:
        return files_.Link(temp_path_, path);
      case Method::kRenameTemporary: {
        const int error = files_.RenameNoReplace(temp_path_, path);
        if (error == err::kNone) {
          temp_path_.clear();  // the temporary file now is the export
        }
        return error;
      }
      case Method::kCreate:
        return CreateAndCopy(path);
    }
    return err::kGeneralFailure;
  }

  // Without links or a rename that keeps what exists, the export is created under its
  // final name and written there. A crash while it is written leaves a partial "-" file.
  int CreateAndCopy(const std::string& path) {
    FileSystem::Handle file = 0;
    if (const int error = files_.Open(
            path,
            OpenOptions{
                .access = Access::kWrite, .lock = Lock::kExclusive, .create_exclusive = true},
            file);
        error != err::kNone) {
      return error;
    }
    int error = CopyTo(file);
    if (error == err::kNone) {
      error = files_.SyncData(file);
    }
    if (const int closed = files_.Close(file); error == err::kNone) {
      error = closed;
    }
    // Only what this move created is removed; a partial file is never left as an export.
    if (error != err::kNone && files_.Remove(path) != err::kNone) {
      // Nothing more can be done here; the message itself stays where it was.
    }
    return error;
  }

  // `CreateExportFile`: publishes the export under a free "-" name, the message's own name
  // first, then "-" and seven random digits for as long as the name drawn is taken. A name
  // is taken only when a file of that name exists; any other failure fails the export, so
  // nothing that exists is ever replaced. A name that holds exactly our bytes already is
  // this message, published by an earlier run that was interrupted.
  int CreateExportFile(Method method) {
    std::string name = "-" + file_name_;
    for (int tries = 0; tries < kMaxNameDraws; ++tries) {
      const std::string path = PathIn(output_dir_, name);
      const int error = Publish(method, path);
      if (error == err::kNone) {
        export_path_ = path;
        published_ = true;
        return err::kNone;
      }
      if (error == err::kNotSupported && method == Method::kLinkTemporary) {
        method = Method::kRenameTemporary;
        continue;
      }
      if (error == err::kNotSupported && method == Method::kRenameTemporary) {
        method = Method::kCreate;
        continue;
      }
      if (error != err::kFileExists) {
        return error;
      }
      Existing existing = Existing::kDifferent;
      if (const int compared = CompareExisting(path, existing); compared != err::kNone) {
        return compared;
      }
      if (existing == Existing::kSame) {
        export_path_ = path;
        return err::kNone;
      }
      if (existing == Existing::kDifferent) {
        name = "-" + platform::NumberText(random_.Between(1000000, 9999999));
      }
    }
    return err::kFileExists;
  }

  // After publishing: the temporary name goes, then the file (whose lock kept it alive).
  int ReleaseTemporary() {
    int error = err::kNone;
    if (!temp_path_.empty()) {
      error = files_.Remove(temp_path_);
      if (error == err::kNone) {
        temp_path_.clear();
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
    if (!temp_path_.empty() && files_.Remove(temp_path_) != err::kNone) {
      // Left for the next run, which clears stale temporary files.
    }
    temp_path_.clear();
    if (temp_ && files_.Close(*temp_) != err::kNone) {
      // Nothing was published from it.
    }
    temp_.reset();
    return error;
  }

  FileSystem& files_;
  RandomSource& random_;
  const std::string source_dir_;
  const std::string source_path_;
  const std::string file_name_;
  const std::string output_dir_;
  const FileSystem::Handle source_;
  const std::uint64_t source_size_;
  std::optional<Replacement> replacement_;
  // How a temporary file is to be published.
  Method method_ = Method::kLinkTemporary;
  // The message itself got the "-" name.
  bool linked_source_ = false;
  std::optional<FileSystem::Handle> temp_;
  std::string temp_path_;
  std::string export_path_;
  bool published_ = false;  // this move made `export_path_`
};

std::string PathIn(const std::string& directory, std::string_view name) {
  if (directory.empty()) {
    return std::string(name);
  }
  std::string path = directory;
  if (path.back() != '/') {
    path += '/';
  }
  path += name;
  return path;
}

int CheckStillListed(FileSystem& files, FileSystem::Handle handle, const std::string& path,
                     FileInfo& opened) {
  if (const int error = files.Stat(handle, opened); error != err::kNone) {
    return error;
  }
  FileInfo listed;
  if (const int error = files.StatPath(path, listed); error != err::kNone) {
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
                const std::string& output_dir, std::optional<Replacement> replacement,
                MoveBatch& batch) {
  auto move = std::make_unique<Move>(files, random, source, output_dir, std::move(replacement));
  if (const int error = move->Prepare(); error != err::kNone) {
    return error;
  }
  batch.pending_.push_back(std::move(move));
  return err::kNone;
}

MoveBatch::MoveBatch(FileSystem& files) : files_(files) {}

MoveBatch::~MoveBatch() {
  if (!pending_.empty()) {
    [[maybe_unused]] const std::vector<MoveResult> results = Finish();
  }
}

std::vector<MoveResult> MoveBatch::Finish() {
  std::vector<MoveResult> results(pending_.size());
  // Each step is taken by every move before the next step starts, so that the syncs of a
  // step overlap on the disk or are shared. A move that fails a step takes no further one.
  auto step = [&](auto&& take) {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (results[i].error == err::kNone) {
        results[i].error = take(*pending_[i]);
      }
    }
  };
  // The exports' bytes, then their "-" names, must be on disk before any message goes.
  step([](Move& move) { return move.SyncExport(); });
  step([](Move& move) { return move.Publish(); });
  SyncLog outputs_synced;
  step([&](Move& move) { return SyncOnce(move.OutputDir(), outputs_synced); });
  step([&](Move& move) { return files_.Remove(move.SourcePath()); });
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    results[i].source_removed = results[i].error == err::kNone;
    if (!results[i].source_removed) {
      pending_[i]->Undo();
    }
  }
  SyncLog sources_synced;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (results[i].source_removed) {
      results[i].error = SyncOnce(pending_[i]->SourceDir(), sources_synced);
    }
  }
  for (const std::unique_ptr<Move>& move : pending_) {
    if (files_.Close(move->Source()) != err::kNone) {
      // Nothing was written through it, and its lock ends with it either way.
    }
  }
  pending_.clear();
  return results;
}

int MoveBatch::SyncOnce(const std::string& dir, SyncLog& synced) {
  for (const auto& [done, error] : synced) {
    if (done == dir) {
      return error;
    }
  }
  const int error = files_.SyncDirectory(dir);
  synced.emplace_back(dir, error);
  return error;
}

int ClearStaleTemporaries(FileSystem& files, const std::string& directory) {
  FileSystem::DirHandle listing = 0;
  if (const int error = files.OpenDirectory(directory, listing); error != err::kNone) {
    return error;
  }
  int first_error = err::kNone;
  auto note = [&first_error](int error) {
    if (first_error == err::kNone) {
      first_error = error;
    }
  };
  bool removed = false;
  for (;;) {
    std::optional<platform::DirectoryItem> item;
    if (const int error = files.ReadDirectory(listing, item); error != err::kNone) {
      note(error);
      break;
    }
    if (!item) {
      break;
    }
    if (item->kind != FileKind::kRegular || !IsTemporaryName(item->name)) {
      continue;
    }
    // A temporary file that a live move holds is locked; one that can be locked is stale.
    const std::string path = PathIn(directory, item->name);
    FileSystem::Handle file = 0;
    const int opened = files.Open(
        path,
        OpenOptions{.access = Access::kRead, .lock = Lock::kExclusive, .create_exclusive = false},
        file);
    if (opened == err::kLocked || opened == err::kFileNotFound) {
      continue;
    }
    if (opened != err::kNone) {
      note(opened);
      continue;
    }
    // Gone already: its owner finished with it between our listing and our lock.
    if (const int error = files.Remove(path); error == err::kNone) {
      removed = true;
    } else if (error != err::kFileNotFound) {
      note(error);
    }
    if (const int error = files.Close(file); error != err::kNone) {
      note(error);
    }
  }
  if (const int error = files.CloseDirectory(listing); error != err::kNone) {
    note(error);
  }
  if (removed) {
    if (const int error = files.SyncDirectory(directory); error != err::kNone) {
      note(error);
    }
  }
  return first_error;
}

}  // namespace mailmend::convert
