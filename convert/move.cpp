// The move that puts a message under its "-" name.
//
// The move never loses or doubles a message, whatever instant the program dies at and
// whoever else uses the files without taking a lock (the board, an editor, the gateway,
// somebody who can rename a directory). Its steps, numbered as in the design of the move:
//   1-2. the message is opened for reading with an exclusive lock (other runs), and a read
//      lease where one can be had (writers: none may have it open, and one who opens it
//      later is noticed); its name must still lead to the file that was opened. The caller
//      does this (CheckStillListed), and 3. reads what it needs to decide;
//   4. the export is written under a hidden temporary name (".t" and a number) in the
//      output directory's work directory: a new file of the run's own, for a message moved
//      unchanged too, so that no name the run publishes ever leads to the message's file or
//      to any file that existed before the run. It is locked while the move lives, and gets
//      the message's permissions (never the set-id bits), its owner where the run may give
//      files away, the mark of the message version it was made of (origin.h), and a second
//      name, its receipt (".r" and the same number). The move then joins its batch
//      (MoveBatch), the message still locked, and the batch takes all its moves through the
//      remaining steps together;
//   5. the exports' data is synced, then the output's work directory: the receipts are on
//      disk before any export is published;
//   7a. the message is taken out of its directory into its own work directory, in one
//      rename that replaces nothing, and only when it is still the file that was copied,
//      unchanged (size, times, lease): what was renamed is checked to be that file, and put
//      back if it is not. From here on, nobody who lists the directory finds the name;
//   6. the export is published under its "-" name without replacing anything: its temporary
//      name is renamed (whose disappearance the receipt proves); where the file system
//      cannot rename without replacing, a link of the open file, and the temporary name goes
//      once the link is on disk; where there are no links either, an exclusive create and a
//      second copy, the one case in which a crash can leave a partial "-" file behind. A "-"
//      name that provably holds this very message already (our mark for it with exactly our
//      bytes; never the message's own file) was published by an earlier, interrupted run;
//      so was an export whose receipt the recovery found: the message is then only removed.
//      The output directory is synced;
//   7b. the message is checked once more and removed, and the directory it was removed from
//      is synced (its work directory: the rename out of its own directory is one step of the
//      file system's journal, and reaches the disk with the removal). A removal that reports
//      a failure is judged by the name: gone, or leading to another file, the message is
//      gone. Then the receipt goes.
// Until its export is published, a failure undoes the move: the receipt and the temporary
// file go, the message is put back. Once the export has its "-" name nothing takes it back:
// a message that changed after it was copied goes back under its name as a new message, so
// that the next run delivers its new version too; a message that could not be removed goes
// back for the next run, which finds it delivered (by the receipt or the mark) and only
// removes it. A sync that fails is never retried (the system may call a second one good after
// dropping the data). A message whose every name somebody else removed meanwhile counts as
// moved: its export is all that is left of it.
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

#include "convert/work_names.h"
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
using platform::Lock;
using platform::OpenOptions;
using platform::RandomSource;
using platform::Result;
namespace err = platform::err;

// Large enough that a message is read in one or two calls.
constexpr std::size_t kChunkSize = 64 * 1024;
// Names drawn before giving up; only a broken random source gets anywhere near it.
constexpr int kMaxNameDraws = 1000;
// Permission bits an export may take over: never the set-id bits.
constexpr std::uint32_t kPermissionBits = 0777;
// What a file needs to take a mark: its owner's right to write it.
constexpr std::uint32_t kOwnerWrite = 0200;

}  // namespace

// One move of one message from its directory to its "-" name in the output directory, in
// the steps that its batch takes all its moves through together.
class Move {
 public:
  Move(FileSystem& files, RandomSource& random, const MoveSource& source, const Place& output,
       std::optional<Replacement> replacement);
  Move(const Move&) = delete;
  Move& operator=(const Move&) = delete;

  // Everything up to the syncs: the export written whole under a hidden temporary name, with
  // its receipt, and its way to the disk begun; or, for a message whose delivery a receipt of
  // an interrupted run proves, nothing. On an error nothing of this move is left.
  Result Prepare();

  // Whether the export's bytes are made durable by a sync of the whole output file system,
  // shared by the batch, rather than by a sync of their own.
  bool SyncsWithFileSystem() const { return temp_.has_value() && to_.syncs_file_system; }
  // The file system could not be synced whole: the export's bytes get a sync of their own.
  void SyncOnItsOwn() { synced_with_file_system_ = false; }
  void SyncedWithFileSystem() { synced_with_file_system_ = true; }

  // The export's bytes made durable by a file sync of their own, unless the whole file
  // system's sync did that.
  Result SyncExport();

  // Whether this move left a receipt that must yet be made durable, by a sync of the work
  // directory, before the export is published (a whole file system's sync took it along).
  bool ReceiptToSync() const { return !receipt_name_.empty() && !synced_with_file_system_; }
  bool HasReceipt() const { return !receipt_name_.empty(); }

  // Takes the message out of its directory into the work directory, if it is still the
  // file that was copied, unchanged. Where the file system cannot rename without replacing,
  // the message stays under its name until it is removed.
  Result TakeAside();

  // Gives the synced export its "-" name; nothing to do for a delivery the receipt proves.
  Result Publish() { return proven_receipt_.empty() ? CreateExportFile() : Result(); }

  // Whether the output directory must be synced before the message goes: it holds the new
  // "-" name, or the one found delivered.
  bool NeedsOutputSync() const { return proven_receipt_.empty(); }

  // Once the export's name is on disk: a temporary name still there (the export was linked,
  // created or found) goes, so that from now on the receipt proves the delivery.
  Result DropTemporaryName();

  // The message goes, if it still is what was copied; one that changed after it was copied
  // goes back under its name as a new message. A message whose names somebody else removed
  // meanwhile is moved all the same: the export is all that is left of it.
  Result RemoveSource();

  // After a failure, or once a message that changed after it was copied is back. Before
  // publishing, what this move made goes again and the message is put back, so it stays
  // exactly once, where it was. A published export stays: the message is put back for the
  // next run, and a receipt that proves the delivery is kept, on disk and for the rest of
  // this run (the scan may list the message again): unchanged, the message is then found
  // delivered and only removed; changed, it is another version, which the receipt does not
  // name.
  void Abandon();

  // Once the message's removal is on disk: its receipt is done with.
  void Release();

  // The export has its "-" name: published by this move, found delivered by an earlier one,
  // or proven so by a receipt.
  bool Published() const { return published_ || found_delivered_ || !proven_receipt_.empty(); }
  // The message changed after it was copied: its new version went back as a new message.
  bool ChangedAfterCopy() const { return changed_after_copy_; }
  // Whether the message went through its work directory on its way out.
  bool WentAside() const { return went_aside_; }
  const std::string& ExportName() const { return export_name_; }
  FileSystem::Handle Source() const { return source_; }
  const Place& From() const { return from_; }
  const Place& To() const { return to_; }

 private:
  // The ways of giving the export its "-" name, each falling back to the next where the
  // file system lacks what it needs.
  enum class Method { kRename, kLink, kCreate };
  enum class Existing { kSame, kDifferent, kGone };

  std::uint64_t ExportSize() const;

  std::string Mark() const { return OriginMark(identity_, hash_); }

  // Whether the message is still as it was read: the same size and data time, the lease
  // (where there is one) not broken, and, until this move renames it itself, the same change
  // time.
  Result CheckUnchanged();

  // Somebody removed every name of the message: it exists only as our open file.
  bool Vanished();

  // Fills `into` with the message's bytes from `from` on; a message cut short by somebody
  // who takes no lock is one that changed.
  Result ReadMessage(std::uint64_t from, std::span<char> into);

  // The hash of the message's bytes, read whole.
  Result HashMessage();

  // Hands the export's bytes to `sink` in order, in chunks of kChunkSize (the last one
  // shorter); stops at the first failure and returns it. The message is read once,
  // in order, and its bytes (the replaced ones too) go into `hash` where one is given.
  Result StreamExport(const std::function<Result(std::uint64_t, std::span<const char>)>& sink,
                      BytesHash* hash = nullptr);

  Result CopyTo(FileSystem::Handle target, BytesHash* hash = nullptr);

  // Whether the file `name` of the output directory provably is this message, delivered by
  // an earlier run that was interrupted: a file with our mark for this very version and
  // exactly the bytes of this export. Equal bytes alone prove nothing: two messages can give
  // equal exports. The message's own file under that name is never its delivery: its bytes
  // are the message's, and the board may still change them. A file found delivered is synced
  // too, because this move then relies on it.
  Result CompareExisting(const std::string& name, Existing& existing);

  // Creates the hidden temporary file and writes the whole export into it, with the
  // message's permissions (never wider), its owner where the run may give files away, the
  // mark of the message it was made of, and its receipt.
  Result WriteTemporary();

  // The receipt: a second name of the temporary file. Where the file system has no links,
  // or the name is taken, the move goes on without one (an interruption after publishing
  // may then deliver the message twice, never lose it).
  Result MakeReceipt();

  // The export `file`, which is `now`, gets the message's owner where the run may give
  // files away, the mark of the message it was made of, and the message's permissions
  // (never wider): in this order, since giving a file away may clear bits and a read-only
  // file takes no mark. What the file system keeps none of (FAT keeps no owners, modes or
  // marks) is left out, and so is what the file has already. `marked` tells whether the
  // mark was kept.
  Result TakeOverFacts(FileSystem::Handle file, const FileInfo& now, bool& marked);

  // One try at giving the export the name `name`: success, err::kFileExists when the name
  // is taken, or another error.
  Result Publish(Method method, const std::string& name);

  // Without links or a rename that keeps what exists, the export is created under its
  // final name and written there. A crash while it is written leaves a partial "-" file.
  Result CreateAndCopy(const std::string& name);

  // `CreateExportFile`: publishes the export under a free "-" name, the message's own name
  // first (cut to what DOS would store, FirstExportName, unless the file system cannot hold
  // it), then "-" and seven random digits for as long as the name drawn is taken. A name is
  // taken when a file of that name exists, or, as DOS and FAT see names, one of that name in
  // another letter case (the place's TakenNames); any other failure fails the export, so
  // nothing that exists is ever replaced.
  Result CreateExportFile();

  std::string RandomExportName();

  void CloseTemporary();

  // On a failure before publishing: the receipt goes, then the temporary file (in this
  // order: a receipt without its temporary name proves a publication); returns `error`.
  Result DropTemporary(Result error);

  FileSystem& files_;
  RandomSource& random_;
  const Place& from_;
  const Place& to_;
  const std::string name_;
  const FileSystem::Handle source_;
  // The message as it was read.
  const FileInfo facts_;
  const std::string identity_;
  // The message's first bytes, read already.
  const std::string head_;
  std::optional<Replacement> replacement_;
  // Of the message's bytes as they were copied.
  std::uint64_t hash_ = 0;
  std::optional<FileSystem::Handle> temp_;
  std::uint32_t number_ = 0;
  std::string temp_name_;     // in the output's work directory, until the export is published
  std::string receipt_name_;  // this move's receipt, while it is this move's to remove
  // The receipt of an interrupted run that proves this message delivered.
  std::string proven_receipt_;
  std::string export_name_;
  bool published_ = false;        // this move made `export_name_`
  bool found_delivered_ = false;  // an earlier run's export under `export_name_`
  platform::FileId export_id_;    // of the file published as `export_name_`
  bool aside_ = false;  // what went aside under the message's name is in the work directory
  bool went_aside_ = false;
  // This move renamed the message itself: its change time is ours from then on.
  bool renamed_ = false;
  bool vanished_ = false;  // somebody else removed every name of the message
  bool changed_after_copy_ = false;
  bool synced_with_file_system_ = false;
};

Move::Move(FileSystem& files, RandomSource& random, const MoveSource& source, const Place& output,
           std::optional<Replacement> replacement)
    : files_(files),
      random_(random),
      from_(source.place),
      to_(output),
      name_(source.name),
      source_(source.handle),
      facts_(source.facts),
      identity_(OriginIdentity(source.place.id, source.facts)),
      head_(source.head.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(
                                      source.head.size(), source.facts.size)))),
      replacement_(std::move(replacement)) {}

Result Move::Prepare() {
  if (const std::optional<Receipts::Receipt> receipt = to_.receipts->Find(identity_)) {
    // Its export was published, but its way out of its directory never reached the disk:
    // only its removal is left, if it still is that very version.
    if (Result error = HashMessage(); error.Failed()) {
      return error;
    }
    if (receipt->mark == Mark()) {
      proven_receipt_ = receipt->name;
      to_.receipts->Take(identity_);
      return {};
    }
  }
  if (Result error = WriteTemporary(); error.Failed()) {
    return DropTemporary(error);
  }
  return {};
}

Result Move::SyncExport() {
  return temp_ && !synced_with_file_system_ ? files_.SyncData(*temp_) : Result();
}

Result Move::TakeAside() {
  if (Result error = CheckUnchanged(); error.Failed()) {
    return error;
  }
  Result error = files_.RenameAt(from_.dir, name_, from_.work, name_);
  if (error == err::kNotSupported) {
    return {};
  }
  if (error == err::kFileNotFound) {
    // Somebody renamed or removed the name first. Moved only if no name is left at all.
    return Vanished() ? Result() : Result(err::kChangedMeanwhile);
  }
  if (error.Failed()) {
    return error;
  }
  aside_ = true;
  went_aside_ = true;
  renamed_ = true;
  // What was renamed must be what was copied, still unchanged: somebody may have put
  // another file under the name, or written to it, after our last look. The name's facts
  // are those of the file it leads to. Undo puts it back.
  FileInfo renamed;
  Result looking = files_.StatAt(from_.work, name_, renamed);
  if (looking == err::kFileNotFound) {
    return Result(err::kChangedMeanwhile);
  }
  if (looking.Failed()) {
    return looking;
  }
  if (renamed.kind != FileKind::kRegular || !(renamed.id == facts_.id) ||
      renamed.size != facts_.size || renamed.modified_ns != facts_.modified_ns ||
      files_.LeaseBroken(source_)) {
    return Result(err::kChangedMeanwhile);
  }
  return {};
}

Result Move::DropTemporaryName() {
  if (temp_name_.empty()) {
    return {};
  }
  Result error = files_.RemoveAt(to_.work, temp_name_);
  if (error.Ok() || error == err::kFileNotFound) {
    temp_name_.clear();
    return {};
  }
  return error;
}

Result Move::RemoveSource() {
  if (vanished_) {
    return {};
  }
  if (Result error = CheckUnchanged(); error.Failed()) {
    if (error != err::kChangedMeanwhile) {
      return error;
    }
    // The export holds the version that was copied; the new version is a message of its
    // own now, for the next run.
    changed_after_copy_ = true;
    if (aside_) {
      if (Result putting = PutBack(files_, random_, from_, name_); putting.Failed()) {
        return putting;
      }
      aside_ = false;
    }
    return {};
  }
  FileSystem::DirHandle dir = from_.work;
  if (!aside_) {
    // No rename without replacing here: the last look and the removal are two steps.
    dir = from_.dir;
    bool same = false;
    if (Result error = IsEntry(files_, dir, name_, facts_.id, same); error.Failed()) {
      return error;
    }
    if (!same) {
      return {};  // its name leads elsewhere: the version copied is gone from it
    }
  }
  Result error = files_.RemoveAt(dir, name_);
  if (error.Ok()) {
    aside_ = false;
    return {};
  }
  // A lost reply can make a removal that was done look failed: the name tells.
  bool still_there = true;
  if (IsEntry(files_, dir, name_, facts_.id, still_there) == err::kNone && !still_there) {
    aside_ = false;
    return {};
  }
  return error;
}

void Move::Abandon() {
  if (aside_) {
    Ignore(PutBack(files_, random_, from_, name_),
           "left in the work directory if it cannot go back now; the next run recovers it");
    aside_ = false;
  }
  if (!Published()) {
    Ignore(DropTemporary(Result()), "it only hands back the result it is given");
    return;
  }
  if (HasReceipt() && temp_name_.empty()) {
    to_.receipts->Keep(Receipts::Receipt{.name = receipt_name_, .mark = Mark()});
    receipt_name_.clear();  // no longer this move's to remove
  }
  CloseTemporary();
}

void Move::Release() {
  if (!proven_receipt_.empty()) {
    Ignore(files_.RemoveAt(to_.work, proven_receipt_),
           "a receipt whose message is gone proves nothing; a complete run clears it");
    to_.receipts->Forget(identity_);
  }
  if (HasReceipt()) {
    Ignore(files_.RemoveAt(to_.work, receipt_name_),
           "a receipt whose message is gone proves nothing; a complete run clears it");
  }
  CloseTemporary();
}

std::uint64_t Move::ExportSize() const {
  if (!replacement_) {
    return facts_.size;
  }
  return facts_.size - (replacement_->end - replacement_->start) + replacement_->text.size();
}

Result Move::CheckUnchanged() {
  FileInfo now;
  if (Result error = files_.Stat(source_, now); error.Failed()) {
    return error;
  }
  if (now.size != facts_.size || now.modified_ns != facts_.modified_ns ||
      (!renamed_ && now.changed_ns != facts_.changed_ns) || files_.LeaseBroken(source_)) {
    return Result(err::kChangedMeanwhile);
  }
  return {};
}

bool Move::Vanished() {
  FileInfo now;
  vanished_ = files_.Stat(source_, now).Ok() && now.links == 0;
  return vanished_;
}

Result Move::ReadMessage(std::uint64_t from, std::span<char> into) {
  std::size_t got = 0;
  if (Result error = platform::ReadFull(files_, source_, from, into, got); error.Failed()) {
    return error;
  }
  return got < into.size() ? Result(err::kChangedMeanwhile) : Result();
}

Result Move::HashMessage() {
  BytesHash hash;
  std::vector<char> chunk(
      static_cast<std::size_t>(std::clamp<std::uint64_t>(facts_.size, 1, kChunkSize)));
  for (std::uint64_t from = 0; from < facts_.size;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), facts_.size - from));
    const std::span<char> part(chunk.data(), want);
    if (Result error = ReadMessage(from, part); error.Failed()) {
      return error;
    }
    hash.Add(part);
    from += want;
  }
  hash_ = hash.Value();
  return {};
}

Result Move::StreamExport(const std::function<Result(std::uint64_t, std::span<const char>)>& sink,
                          BytesHash* hash) {
  // No larger than the message or the export: most messages are a few kilobytes.
  std::vector<char> in(
      static_cast<std::size_t>(std::clamp<std::uint64_t>(facts_.size, 1, kChunkSize)));
  std::vector<char> out(
      static_cast<std::size_t>(std::clamp<std::uint64_t>(ExportSize(), 1, kChunkSize)));
  std::size_t filled = 0;
  std::uint64_t out_offset = 0;
  auto put = [&](std::string_view bytes) -> Result {
    while (!bytes.empty()) {
      if (filled == out.size()) {
        Result result = sink(out_offset, std::span<const char>(out.data(), filled));
        if (result.Failed()) {
          return result;
        }
        out_offset += filled;
        filled = 0;
      }
      const std::size_t part = std::min(out.size() - filled, bytes.size());
      std::memcpy(out.data() + filled, bytes.data(), part);
      filled += part;
      bytes.remove_prefix(part);
    }
    return {};
  };
  const std::uint64_t cut_start = replacement_ ? replacement_->start : facts_.size;
  const std::uint64_t cut_end = replacement_ ? replacement_->end : facts_.size;
  bool replaced = !replacement_;
  auto replace_here = [&]() -> Result {
    replaced = true;
    return put(replacement_->text);
  };
  for (std::uint64_t offset = 0; offset < facts_.size;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), facts_.size - offset));
    const std::span<char> part(in.data(), want);
    if (offset + want <= head_.size()) {
      std::memcpy(part.data(), head_.data() + offset, want);
    } else if (Result error = ReadMessage(offset, part); error.Failed()) {
      return error;
    }
    if (hash != nullptr) {
      hash->Add(part);
    }
    // What of [offset, offset + want) lies outside the bytes replaced, in order.
    const std::uint64_t part_end = offset + want;
    for (std::uint64_t at = offset; at < part_end;) {
      if (!replaced && at == cut_start) {
        if (Result result = replace_here(); result.Failed()) {
          return result;
        }
      }
      const std::uint64_t upto = at < cut_start ? std::min(cut_start, part_end)
                                 : at < cut_end ? std::min(cut_end, part_end)
                                                : part_end;
      if (at < cut_start || at >= cut_end) {
        const auto from = static_cast<std::size_t>(at - offset);
        if (Result result =
                put(std::string_view(in.data() + from, static_cast<std::size_t>(upto - at)));
            result.Failed()) {
          return result;
        }
      }
      at = upto;
    }
    offset = part_end;
  }
  if (!replaced) {
    if (Result result = replace_here(); result.Failed()) {
      return result;
    }
  }
  return filled == 0 ? Result() : sink(out_offset, std::span<const char>(out.data(), filled));
}

Result Move::CopyTo(FileSystem::Handle target, BytesHash* hash) {
  return StreamExport(
      [&](std::uint64_t offset, std::span<const char> bytes) {
        return files_.WriteAt(target, offset, bytes);
      },
      hash);
}

Result Move::CompareExisting(const std::string& name, Existing& existing) {
  existing = Existing::kDifferent;
  FileInfo info;
  if (Result error = files_.StatAt(to_.dir, name, info); error.Failed()) {
    if (error == err::kFileNotFound) {
      existing = Existing::kGone;
      return {};
    }
    return error;
  }
  if (info.kind != FileKind::kRegular || info.id == facts_.id || info.size != ExportSize()) {
    return {};
  }
  FileSystem::Handle file;
  if (Result error = files_.OpenAt(to_.dir, name, OpenOptions{.access = Access::kRead}, file);
      error.Failed()) {
    if (error == err::kFileNotFound) {
      existing = Existing::kGone;
      return {};
    }
    // Not ours to read: then it is not ours at all.
    return error == err::kAccessDenied ? Result() : error;
  }
  // Not a failure: the comparison ends there, the file is not this message's.
  constexpr int kDiffers = -1;
  std::string mark;
  FileInfo opened;
  Result result = files_.Stat(file, opened);
  if (result.Ok() && !(opened.id == info.id)) {
    result = Result(kDiffers);  // replaced between the look and the open
  }
  if (result.Ok()) {
    result = files_.ReadMark(file, mark);
    if (result == err::kNotSupported || (result.Ok() && mark != Mark())) {
      result = Result(kDiffers);
    }
  }
  std::vector<char> theirs;
  if (result.Ok()) {
    result = StreamExport([&](std::uint64_t offset, std::span<const char> ours) -> Result {
      theirs.resize(ours.size());
      std::size_t got = 0;
      if (Result error = platform::ReadFull(files_, file, offset, theirs, got); error.Failed()) {
        return error;
      }
      if (got != ours.size() || std::memcmp(theirs.data(), ours.data(), got) != 0) {
        return Result(kDiffers);
      }
      return {};
    });
  }
  if (result.Ok()) {
    result = files_.SyncData(file);
  }
  Result closed = files_.Close(file);
  if (result == kDiffers) {
    return closed;
  }
  if (result.Failed()) {
    return result;
  }
  existing = Existing::kSame;
  return closed;
}

Result Move::WriteTemporary() {
  FileInfo temp_facts;
  for (int draw = 0; draw < kMaxNameDraws && !temp_; ++draw) {
    const auto number = static_cast<std::uint32_t>(random_.Between(0, 999999999));
    const std::string name = TemporaryName(number);
    FileSystem::Handle file;
    // Made with the message's permissions (and the owner's right to write, which its mark
    // needs), so that most exports need no change of mode: nobody else can reach the work
    // directory.
    Result error =
        files_.OpenAt(to_.work, name,
                      OpenOptions{.access = Access::kReadWrite,
                                  .lock = Lock::kExclusive,
                                  .create_exclusive = true,
                                  .create_mode = (facts_.mode & kPermissionBits) | kOwnerWrite},
                      file, &temp_facts);
    // Taken, or locked by another run that found it in the instant between our create
    // and our lock and took it for stale: either way, another name.
    if (error == err::kFileExists || error == err::kLocked) {
      continue;
    }
    if (error.Failed()) {
      return error;
    }
    temp_ = file;
    temp_name_ = name;
    number_ = number;
    // Between our create and our lock, a clearing pass of another run may have taken the
    // new file for a stale one and removed it: then it has no name left (nobody but this
    // program's runs puts names in the work directory, and none but this move the name it
    // drew), and there is nothing of ours to remove under it. The open's look at the file
    // was taken under the lock.
    export_id_ = temp_facts.id;
    if (temp_facts.links == 0) {
      temp_.reset();
      temp_name_.clear();
      if (Result closed = files_.Close(file); closed.Failed()) {
        return closed;
      }
    }
  }
  if (!temp_) {
    return Result(err::kFileExists);
  }
  BytesHash hash;
  if (Result error = CopyTo(*temp_, &hash); error.Failed()) {
    return error;
  }
  hash_ = hash.Value();
  bool marked = false;
  if (Result error = TakeOverFacts(*temp_, temp_facts, marked); error.Failed()) {
    return error;
  }
  if (marked) {
    if (Result error = MakeReceipt(); error.Failed()) {
      return error;
    }
  }
  // Synced with the rest of the batch. Where each export gets a sync of its own, the disk
  // can start on it meanwhile; a sync of the whole file system writes the batch out at
  // once, which costs less than starting each file on its way.
  return to_.syncs_file_system ? Result() : files_.StartWriteback(*temp_);
}

Result Move::MakeReceipt() {
  const std::string name = ReceiptName(number_);
  Result error = files_.LinkAt(to_.work, temp_name_, to_.work, name);
  if (error.Ok()) {
    receipt_name_ = name;
    return {};
  }
  return error == err::kNotSupported || error == err::kFileExists ? Result() : error;
}

Result Move::TakeOverFacts(FileSystem::Handle file, const FileInfo& now, bool& marked) {
  auto kept = [](Result error) { return error == err::kNotSupported ? Result() : error; };
  if (files_.CanChangeOwner() && (now.owner != facts_.owner || now.group != facts_.group)) {
    if (Result error = kept(files_.SetOwner(file, facts_.owner, facts_.group)); error.Failed()) {
      return error;
    }
  }
  Result marking = files_.SetMark(file, Mark());
  marked = marking.Ok();
  if (Result error = kept(marking); error.Failed()) {
    return error;
  }
  const std::uint32_t mode = facts_.mode & kPermissionBits;
  return now.mode == mode ? Result() : kept(files_.SetMode(file, mode));
}

Result Move::Publish(Method method, const std::string& name) {
  switch (method) {
    case Method::kRename: {
      Result error = files_.RenameAt(to_.work, temp_name_, to_.dir, name);
      if (error.Ok()) {
        temp_name_.clear();  // the temporary file now is the export
      }
      return error;
    }
    case Method::kLink:
      return files_.LinkOpenFile(*temp_, to_.dir, name);
    case Method::kCreate:
      return CreateAndCopy(name);
  }
  return Result(err::kGeneralFailure);
}

Result Move::CreateAndCopy(const std::string& name) {
  FileSystem::Handle file;
  if (Result error = files_.OpenAt(
          to_.dir, name,
          OpenOptions{.access = Access::kWrite, .lock = Lock::kExclusive, .create_exclusive = true},
          file);
      error.Failed()) {
    return error;
  }
  FileInfo info;
  Result error = files_.Stat(file, info);
  export_id_ = info.id;
  bool marked = false;
  if (error.Ok()) {
    error = CopyTo(file);
  }
  if (error.Ok()) {
    error = TakeOverFacts(file, info, marked);
  }
  if (error.Ok()) {
    error = files_.SyncData(file);
  }
  if (Result closed = files_.Close(file); error.Ok()) {
    error = closed;
  }
  // Only what this move created is removed; a partial file is never left as an export.
  if (error.Failed()) {
    Ignore(files_.RemoveAt(to_.dir, name), "the failure that made the copy useless is told");
  }
  return error;
}

Result Move::CreateExportFile() {
  Method method = Method::kRename;
  std::string name = FirstExportName(name_);
  if (name.size() > to_.name_max) {
    name = RandomExportName();
  }
  for (int tries = 0; tries < kMaxNameDraws; ++tries) {
    // A name held in any case is not tried: a second spelling of it would be a second file
    // here and one name for a DOS gateway. It is looked at as a taken name is, since it may
    // be this very message's delivery by an interrupted run.
    const bool taken = to_.taken != nullptr && to_.taken->Has(name);
    Result error = taken ? Result(err::kFileExists) : Publish(method, name);
    if (error.Ok()) {
      export_name_ = name;
      published_ = true;
      if (to_.taken != nullptr) {
        to_.taken->Add(name);
      }
      return {};
    }
    if (error == err::kNotSupported && method != Method::kCreate) {
      method = method == Method::kRename ? Method::kLink : Method::kCreate;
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
    if (Result compared = CompareExisting(name, existing); compared.Failed()) {
      return compared;
    }
    if (existing == Existing::kSame) {
      export_name_ = name;
      found_delivered_ = true;
      return {};
    }
    // A name gone meanwhile is tried again, unless it is held in another case.
    if (existing == Existing::kDifferent || taken) {
      name = RandomExportName();
    }
  }
  return Result(err::kFileExists);
}

std::string Move::RandomExportName() {
  return "-" + platform::NumberText(random_.Between(1000000, 9999999));
}

void Move::CloseTemporary() {
  if (temp_) {
    Ignore(files_.Close(*temp_), "its data and names are settled; only its lock ends");
    temp_.reset();
  }
}

Result Move::DropTemporary(Result error) {
  if (HasReceipt()) {
    Ignore(files_.RemoveAt(to_.work, receipt_name_),
           "left for the next run, which clears a receipt beside its temporary file");
    receipt_name_.clear();
  }
  if (!temp_name_.empty()) {
    Ignore(files_.RemoveAt(to_.work, temp_name_),
           "left for the next run, which clears stale temporary files, if it cannot go now");
  }
  temp_name_.clear();
  CloseTemporary();
  return error;
}

Result CheckStillListed(FileSystem& files, FileSystem::Handle handle, const Place& place,
                        const std::string& name, FileInfo& opened) {
  if (Result error = files.Stat(handle, opened); error.Failed()) {
    return error;
  }
  FileInfo listed;
  if (Result error = files.StatAt(place.dir, name, listed); error.Failed()) {
    return error;
  }
  if (listed.kind != FileKind::kRegular || opened.kind != FileKind::kRegular) {
    return Result(err::kAccessDenied);
  }
  if (!(listed.id == opened.id)) {
    return Result(err::kFileNotFound);
  }
  return {};
}

Result MoveMessage(FileSystem& files, RandomSource& random, const MoveSource& source,
                   const Place& output, std::optional<Replacement> replacement, MoveBatch& batch,
                   MoveTicket& ticket) {
  if (output.work == kNoDirectory) {
    return output.work_error;
  }
  if (source.place.work == kNoDirectory) {
    return source.place.work_error;
  }
  auto move = std::make_unique<Move>(files, random, source, output, std::move(replacement));
  if (Result error = move->Prepare(); error.Failed()) {
    return error;
  }
  ticket = MoveTicket{.number = ++batch.tickets_issued_};
  batch.pending_.emplace_back(ticket, std::move(move));
  return {};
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
  // Each step is taken by every move before the next step starts, so that the syncs of a
  // step overlap on the disk or are shared. A move that fails a step takes no further one.
  auto step = [&](auto&& take) {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (results[i].second.error.Ok()) {
        results[i].second.error = take(*pending_[i].second);
      }
    }
  };
  // The exports' bytes and their receipts must be on disk before their "-" names, and those
  // before any message goes. The messages leave their directory before their exports are
  // published, so nothing shows under a "-" name that a change to the message could still
  // take back.
  // Where the kernel writes the files back, one sync of the output file system makes every
  // export's data and every receipt durable; elsewhere each export's data is synced, then
  // the work directory that holds the receipts. A file system that has no such sync gets
  // the second way; one whose sync failed fails every move of the batch on it.
  FileSystemSyncLog file_systems_synced;
  step([&](Move& move) {
    if (!move.SyncsWithFileSystem()) {
      return Result();
    }
    Result error = SyncFileSystemOnce(move.To(), file_systems_synced);
    if (error.Ok()) {
      move.SyncedWithFileSystem();
    }
    return error == err::kNotSupported ? Result() : error;
  });
  step([](Move& move) { return move.SyncExport(); });
  SyncLog receipts_synced;
  step([&](Move& move) {
    return move.ReceiptToSync() ? SyncOnce(move.To().work, receipts_synced) : Result();
  });
  step([](Move& move) { return move.TakeAside(); });
  step([](Move& move) { return move.Publish(); });
  SyncLog outputs_synced;
  step([&](Move& move) {
    return move.NeedsOutputSync() ? SyncOnce(move.To().dir, outputs_synced) : Result();
  });
  step([](Move& move) { return move.DropTemporaryName(); });
  step([](Move& move) { return move.RemoveSource(); });
  SettleRemovals(results);
  for (const auto& [ticket, move] : pending_) {
    Ignore(files_.Close(move->Source()),
           "nothing was written through it, and its lock and lease end with it either way");
  }
  pending_.clear();
  return finished;
}

void MoveBatch::SettleRemovals(std::vector<std::pair<MoveTicket, MoveResult>>& results) {
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    Move& move = *pending_[i].second;
    MoveResult& result = results[i].second;
    result.source_removed = result.error.Ok();
    if (move.Published()) {
      result.export_name = move.ExportName();
    }
    if (!result.source_removed) {
      move.Abandon();
    }
  }
  // A message removed is removed for good once the directory it was removed from is
  // synced: its work directory, where the rename that took it out of its own directory
  // reaches the disk together with the removal (a rename is one step of the file system's
  // journal), or its own directory where it could not be renamed. So is the new version of a
  // message that changed after it was copied, put back from there.
  SyncLog sources_synced;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    Move& move = *pending_[i].second;
    MoveResult& result = results[i].second;
    if (!result.source_removed) {
      continue;
    }
    result.error = SyncOnce(move.WentAside() ? move.From().work : move.From().dir, sources_synced);
    if (result.error.Ok() && !move.ChangedAfterCopy()) {
      move.Release();
    } else {
      // Its receipt stays: the message is back (a writer broke its lease, or changed it),
      // or its removal may not be on disk. Unchanged, the next run finds it delivered.
      move.Abandon();
      if (result.error.Ok()) {
        result.error = Result(err::kChangedMeanwhile);
      }
    }
  }
}

Result MoveBatch::SyncFileSystemOnce(const Place& place, FileSystemSyncLog& synced) {
  const std::uint64_t device = place.id.device;
  for (const auto& [done, error] : synced) {
    if (done == device) {
      return error;
    }
  }
  Result error = files_.SyncFileSystem(place.work);
  synced.emplace_back(device, error);
  return error;
}

Result MoveBatch::SyncOnce(FileSystem::DirHandle dir, SyncLog& synced) {
  for (const auto& [done, error] : synced) {
    if (done == dir) {
      return error;
    }
  }
  Result error = files_.SyncDirectoryAt(dir);
  synced.emplace_back(dir, error);
  return error;
}

}  // namespace mailmend::convert
