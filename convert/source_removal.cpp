#include "convert/source_removal.h"

#include <algorithm>
#include <span>
#include <vector>

#include "convert/journal.h"
#include "platform/text.h"

namespace mailmend::convert {
namespace {

using platform::FileInfo;
using platform::FileKind;
using platform::FileSystem;
using platform::Result;
namespace err = platform::err;

// Names drawn before giving up; only a broken random source gets anywhere near it.
constexpr int kMaxNameDraws = 1000;

// Whether `name` of `dir` is the file `id`: success with `same` false when the name is gone
// or leads to another file; a failure when nobody can tell.
Result IsFile(FileSystem& files, FileSystem::DirHandle dir, const std::string& name,
              const platform::FileId& id, bool& same) {
  same = false;
  FileInfo entry;
  Result error = files.StatAt(dir, name, entry);
  if (error == err::kFileNotFound) {
    return {};
  }
  if (error.Failed()) {
    return error;
  }
  same = entry.kind == FileKind::kRegular && entry.id == id;
  return {};
}

// Whether `name` of `dir` is gone: success with `gone`; a failure when nobody can tell.
Result IsGone(FileSystem& files, FileSystem::DirHandle dir, const std::string& name, bool& gone) {
  FileInfo entry;
  Result error = files.StatAt(dir, name, entry);
  gone = error == err::kFileNotFound;
  return gone ? Result() : error;
}

}  // namespace

std::string SpareName(platform::RandomSource& random, const std::string& name,
                      std::size_t name_max) {
  const std::string digits = platform::NumberText(random.Between(1000000, 9999999));
  const auto dot = name.rfind('.');
  const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  return digits.size() + extension.size() <= name_max ? digits + extension : digits;
}

Result RenameToOwnName(FileSystem& files, const Place& place, FileSystem::DirHandle from_dir,
                       const std::string& from, FileSystem::DirHandle to_dir,
                       const std::string& to) {
  if (place.capabilities.renames_without_replacing) {
    return files.RenameAt(from_dir, from, to_dir, to);
  }
  // Nobody but this run makes the name, so there is nothing there to replace.
  return files.RenameReplacingAt(from_dir, from, to_dir, to);
}

// Whether `name` of `place` is the very file that `aside_name` of its work directory is: a
// power cut between the syncs of a rename's two directories, where the file system logs each
// on its own, leaves both names.
bool SameFile(FileSystem& files, const Place& place, const std::string& aside_name,
              const std::string& name) {
  FileInfo aside;
  FileInfo named;
  return files.StatAt(place.work, aside_name, aside).Ok() &&
         files.StatAt(place.dir, name, named).Ok() && aside.kind == FileKind::kRegular &&
         named.kind == FileKind::kRegular && aside.id == named.id;
}

Result PutBack(FileSystem& files, platform::RandomSource& random, const Place& place,
               const std::string& aside_name, const std::string& name) {
  Result error;
  if (place.capabilities.renames_without_replacing) {
    error = files.RenameAt(place.work, aside_name, place.dir, name);
    if (error == err::kFileExists && SameFile(files, place, aside_name, name)) {
      // The message is back under its name already: only the aside name goes.
      error = files.RemoveAt(place.work, aside_name);
    }
    for (int draw = 0; error == err::kFileExists && draw < kMaxNameDraws; ++draw) {
      error = files.RenameAt(place.work, aside_name, place.dir,
                             SpareName(random, name, place.capabilities.name_max));
    }
  } else {
    // A rename that may replace goes only to a name just found free, and never to the
    // message's own: a board that makes a new message meanwhile makes it under the name it
    // numbers next, which this one had, not under seven random digits.
    error = Result(err::kFileExists);
    for (int draw = 0; error == err::kFileExists && draw < kMaxNameDraws; ++draw) {
      const std::string spare = SpareName(random, name, place.capabilities.name_max);
      bool free = false;
      error = IsGone(files, place.dir, spare, free);
      if (error.Ok()) {
        error = free ? files.RenameReplacingAt(place.work, aside_name, place.dir, spare)
                     : Result(err::kFileExists);
      }
    }
  }
  if (error.Ok()) {
    return {};
  }
  // A lost reply can make a rename that was done look failed: the aside name tells.
  bool gone = false;
  if (IsGone(files, place.work, aside_name, gone).Ok() && gone) {
    return {};
  }
  return error;
}

Result MessageAside::CheckUnchanged() {
  // Under a lease that nobody broke, no writer has had the message open since its facts were
  // taken: its bytes are those copied, and a look at it would prove nothing more.
  if (leased_) {
    return files_.LeaseBroken(handle_) ? Result(err::kChangedMeanwhile) : Result();
  }
  FileInfo now;
  if (Result error = files_.Stat(handle_, now); error.Failed()) {
    return error;
  }
  return Unchanged(now);
}

Result MessageAside::Unchanged(const FileInfo& now) {
  // A name more is a message more: somebody linked it into a directory (this move's renames
  // keep the count).
  const bool linked = source_.capabilities.hard_links && now.links != facts_.links;
  if (now.size != facts_.size || linked || (!renamed_ && now.changed_ns != facts_.changed_ns) ||
      files_.LeaseBroken(handle_)) {
    return Result(err::kChangedMeanwhile);
  }
  return now.modified_ns == facts_.modified_ns ? Result() : SameBytes();
}

Result MessageAside::SameBytes() {
  BytesHash hash;
  std::vector<char> chunk(
      static_cast<std::size_t>(std::clamp<std::uint64_t>(facts_.size, 1, 65536)));
  for (std::uint64_t offset = 0; offset < facts_.size;) {
    std::size_t got = 0;
    if (Result error = platform::ReadFull(files_, handle_, offset, chunk, got); error.Failed()) {
      return error;
    }
    if (got == 0) {
      break;
    }
    hash.Add(std::span<const char>(chunk.data(), got));
    offset += got;
  }
  return hash.Value() == copied_hash_ ? Result() : Result(err::kChangedMeanwhile);
}

Result MessageAside::TakeAside() {
  if (Result error = CheckUnchanged(); error.Failed()) {
    return error;
  }
  Result error = RenameToOwnName(files_, source_, source_.dir, name_, source_.work, aside_name_);
  if (error.Failed()) {
    // Judged by the names: the aside name holding our file means the rename was done.
    bool aside = false;
    const Result looked = IsFile(files_, source_.work, aside_name_, facts_.id, aside);
    if (looked.Failed()) {
      may_be_aside_ = true;  // nobody can tell: the undo tries to put it back
      return error;
    }
    if (!aside) {
      if (error != err::kFileNotFound) {
        return error;
      }
      // Somebody renamed or removed the name first. Moved only if no name is left at all.
      FileInfo now;
      vanished_ = files_.Stat(handle_, now).Ok() && now.links == 0;
      return vanished_ ? Result() : Result(err::kChangedMeanwhile);
    }
  }
  may_be_aside_ = true;
  renamed_ = true;
  // What was renamed must be what was copied, still unchanged: somebody may have put another
  // file under the name, or written to it, after our last look. The name's facts are those of
  // the file it leads to. The undo puts it back.
  FileInfo renamed;
  Result looking = files_.StatAt(source_.work, aside_name_, renamed);
  if (looking == err::kFileNotFound) {
    return Result(err::kChangedMeanwhile);
  }
  if (looking.Failed()) {
    return looking;
  }
  if (renamed.kind != FileKind::kRegular || !(renamed.id == facts_.id)) {
    return Result(err::kChangedMeanwhile);
  }
  return Unchanged(renamed);
}

Result MessageAside::Remove() {
  if (!may_be_aside_) {
    return {};
  }
  Result error = files_.RemoveAt(source_.work, aside_name_);
  bool gone = error.Ok() || error == err::kFileNotFound;
  // A lost reply can make a removal that was done look failed: the name tells.
  if (!gone && IsGone(files_, source_.work, aside_name_, gone).Ok() && gone) {
    error = Result();
  }
  if (gone) {
    may_be_aside_ = false;
    return {};
  }
  return error;
}

Result MessageAside::PutBack() {
  if (!may_be_aside_) {
    return {};
  }
  if (Result error = convert::PutBack(files_, random_, source_, aside_name_, name_);
      error.Failed()) {
    return error;
  }
  may_be_aside_ = false;
  return {};
}

}  // namespace mailmend::convert
