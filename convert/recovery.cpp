// What an interrupted run leaves behind, and how the next run tells a message that it
// delivered from one it did not: by the receipt of its export (origin.h), never by a name or
// an identity that can recur.
#include "convert/recovery.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "convert/origin.h"
#include "convert/work_names.h"
#include "platform/error_state.h"
#include "platform/ignore.h"

namespace mailmend::convert {

using platform::Access;
using platform::FileInfo;
using platform::FileKind;
using platform::FileSystem;
using platform::Ignore;
using platform::LastLink;
using platform::Lock;
using platform::OpenOptions;
using platform::RandomSource;
using platform::Result;
namespace err = platform::err;

namespace {

// Calls `take` with each name of directory `dir` that `wanted` picks, as the listing gives
// them. Returns 0 or the first error met, listing and taking alike.
Result EachEntry(FileSystem& files, FileSystem::DirHandle dir,
                 const std::function<bool(const platform::DirectoryItem&)>& wanted,
                 const std::function<Result(const std::string&)>& take) {
  FileSystem::DirHandle listing = kNoDirectory;
  if (Result error = files.OpenDirectoryAt(dir, ".", LastLink::kRefuse, listing); error.Failed()) {
    return error;
  }
  Result first_error;
  auto note = [&first_error](Result error) {
    if (first_error.Ok()) {
      first_error = error;
    }
  };
  for (;;) {
    std::optional<platform::DirectoryItem> item;
    if (Result error = files.ReadDirectory(listing, item); error.Failed()) {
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
Result OpenIfStale(FileSystem& files, FileSystem::DirHandle dir, const std::string& name,
                   std::optional<FileSystem::Handle>& file) {
  file.reset();
  FileSystem::Handle opened;
  Result error = files.OpenAt(
      dir, name, OpenOptions{.access = Access::kRead, .lock = Lock::kExclusive}, opened);
  if (error == err::kLocked || error == err::kFileNotFound) {
    return {};
  }
  if (error.Failed()) {
    return error;
  }
  file = opened;
  return {};
}

// The names of `dir` that `wanted` picks, as one listing gives them.
Result ListNames(FileSystem& files, FileSystem::DirHandle dir, bool (*wanted)(std::string_view),
                 std::vector<std::string>& names) {
  return EachEntry(
      files, dir, [&](const platform::DirectoryItem& item) { return wanted(item.name); },
      [&](const std::string& name) {
        names.push_back(name);
        return Result();
      });
}

// Removes those of the files `names` of `dir` that no live run holds.
Result ClearStale(FileSystem& files, FileSystem::DirHandle dir,
                  const std::vector<std::string>& names) {
  Result first_error;
  bool removed = false;
  for (const std::string& name : names) {
    std::optional<FileSystem::Handle> file;
    Result result = OpenIfStale(files, dir, name, file);
    if (result.Ok() && file) {
      result = files.RemoveAt(dir, name);
      removed = removed || result.Ok();
      // Gone already: its owner finished with it between our listing and our lock.
      if (result == err::kFileNotFound) {
        result = Result();
      }
      if (Result closed = files.Close(*file); result.Ok()) {
        result = closed;
      }
    }
    if (first_error.Ok()) {
      first_error = result;
    }
  }
  if (removed) {
    if (Result synced = files.SyncDirectoryAt(dir); first_error.Ok()) {
      first_error = synced;
    }
  }
  return first_error;
}

bool IsLeftover(std::string_view name) {
  return IsTemporaryName(name) || IsReceiptName(name);
}

// The hash of the bytes of `file`, read whole.
Result HashFile(FileSystem& files, FileSystem::Handle file, std::uint64_t& value) {
  BytesHash hash;
  std::vector<char> chunk(64 * 1024);
  for (std::uint64_t offset = 0;;) {
    std::size_t got = 0;
    if (Result error = platform::ReadFull(files, file, offset, chunk, got); error.Failed()) {
      return error;
    }
    hash.Add(std::span<const char>(chunk.data(), got));
    offset += got;
    if (got < chunk.size()) {
      break;
    }
  }
  value = hash.Value();
  return {};
}

// The receipt `name` of `output`'s work directory, unless a live run holds it: one whose
// temporary name is gone proves a published export and goes into `output.receipts`; one
// beside its temporary name proves nothing and goes (before the temporary file, which the
// clearing takes later).
Result ReadReceipt(FileSystem& files, const Place& output, const std::string& name) {
  std::optional<FileSystem::Handle> file;
  if (Result opening = OpenIfStale(files, output.work, name, file); opening.Failed()) {
    return opening;
  }
  if (!file) {
    return {};
  }
  std::string mark;
  Result result = files.ReadMark(*file, mark);
  if (result == err::kNotSupported) {
    result = Result();  // no mark, no proof
  }
  FileInfo temporary;
  if (result.Ok()) {
    result = files.StatAt(output.work, TemporaryNameOf(name), temporary);
  }
  const bool published = result == err::kFileNotFound;
  if (published) {
    result = Result();
  }
  Result closed = files.Close(*file);
  if (result.Failed()) {
    return result;
  }
  if (published && !IdentityOfMark(mark).empty()) {
    output.receipts->AddFound(Receipts::Receipt{.name = name, .mark = mark});
    return closed;
  }
  Result removed = files.RemoveAt(output.work, name);
  if (removed.Failed() && removed != err::kFileNotFound) {
    return removed;
  }
  return closed;
}

// What became of the message `name` found in `source`'s work directory, open as `file`:
// removed when a receipt proves this very version delivered (`delivered` then names the
// receipt's identity), else put back.
Result Settle(FileSystem& files, RandomSource& random, const Place& source, const Place& output,
              const std::string& name, FileSystem::Handle file,
              std::optional<std::string>& delivered, bool& put_back) {
  FileInfo facts;
  if (Result error = files.Stat(file, facts); error.Failed()) {
    return error;
  }
  const std::string identity = OriginIdentity(source.id, facts);
  if (const std::optional<Receipts::Receipt> receipt = output.receipts->Find(identity)) {
    std::uint64_t hash = 0;
    if (Result error = HashFile(files, file, hash); error.Failed()) {
      return error;
    }
    if (OriginMark(identity, hash) == receipt->mark) {
      Result error = files.RemoveAt(source.work, name);
      bool still_there = true;
      // A lost reply can make a removal that was done look failed: the name tells.
      if (error.Ok() || (IsEntry(files, source.work, name, facts.id, still_there) == err::kNone &&
                         !still_there)) {
        delivered = identity;
        return {};
      }
      return error;
    }
  }
  Result error = PutBack(files, random, source, name);
  put_back = put_back || error.Ok();
  return error;
}

}  // namespace

Result RecoverInterrupted(FileSystem& files, RandomSource& random, const Place& source,
                          const Place& output) {
  Result first_error;
  auto note = [&first_error](Result error) {
    if (first_error.Ok()) {
      first_error = error;
    }
  };
  // One listing of the output's work directory: the receipts are read first, the
  // temporary files cleared last.
  std::vector<std::string> leftovers;
  note(ListNames(files, output.work, IsLeftover, leftovers));
  for (const std::string& name : leftovers) {
    if (IsReceiptName(name)) {
      note(ReadReceipt(files, output, name));
    }
  }
  std::vector<std::string> old_temporaries;
  note(ListNames(files, output.dir, IsOldTemporaryName, old_temporaries));
  note(ClearStale(files, output.dir, old_temporaries));
  // A message still in the work directory was being taken out of its directory when its run
  // ended.
  bool put_back = false;
  std::vector<std::string> delivered;
  note(EachEntry(
      files, source.work,
      [](const platform::DirectoryItem& item) { return item.name.front() != '.'; },
      [&](const std::string& name) -> Result {
        std::optional<FileSystem::Handle> file;
        if (Result opening = OpenIfStale(files, source.work, name, file); opening.Failed()) {
          return opening;
        }
        if (!file) {
          return {};
        }
        std::optional<std::string> removed;
        Result result = Settle(files, random, source, output, name, *file, removed, put_back);
        if (removed) {
          delivered.push_back(*removed);
        }
        Result closed = files.Close(*file);
        return result.Failed() ? result : closed;
      }));
  if (put_back) {
    note(files.SyncDirectoryAt(source.dir));
  }
  if (put_back || !delivered.empty()) {
    Result synced = files.SyncDirectoryAt(source.work);
    note(synced);
    // Once the removals are on disk, their receipts are done with.
    if (synced.Ok()) {
      for (const std::string& identity : delivered) {
        if (const std::optional<Receipts::Receipt> receipt = output.receipts->Find(identity)) {
          Ignore(files.RemoveAt(output.work, receipt->name),
                 "a receipt whose message is gone proves nothing; a complete run clears it");
        }
        output.receipts->Forget(identity);
      }
    }
  }
  std::vector<std::string> temporaries;
  for (const std::string& name : leftovers) {
    if (IsTemporaryName(name)) {
      temporaries.push_back(name);
    }
  }
  note(ClearStale(files, output.work, temporaries));
  return first_error;
}

void ForgetUnusedReceipts(FileSystem& files, const Place& source, const Place& output) {
  for (const Receipts::Receipt& receipt : output.receipts->Unused()) {
    if (MarkFromDirectory(receipt.mark, source.id)) {
      Ignore(files.RemoveAt(output.work, receipt.name),
             "a receipt whose message is gone proves nothing; a later run clears it");
      output.receipts->Forget(IdentityOfMark(receipt.mark));
    }
  }
}

}  // namespace mailmend::convert
