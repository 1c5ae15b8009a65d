#include "convert/places.h"

#include <string>

#include "convert/recovery.h"
#include "platform/error_state.h"
#include "platform/ignore.h"

namespace mailmend::convert {

namespace {

using platform::FileInfo;
using platform::FileSystem;
using platform::Ignore;
using platform::LastLink;
using platform::Lock;
using platform::Result;
namespace err = platform::err;

// Tries at a work directory that another run removes at the same moment.
constexpr int kMaxWorkTries = 100;
// Others who may write to a work directory could swap what lies in it.
constexpr std::uint32_t kWritableByOthers = 0022;

Result OpenWorkDirectory(FileSystem& files, Place& place) {
  if (place.dir == kNoDirectory) {
    return Result(err::kPathNotFound);
  }
  const std::string name(kWorkDirectoryName);
  for (int attempt = 0; attempt < kMaxWorkTries; ++attempt) {
    if (Result error = files.MakeDirectoryAt(place.dir, name);
        error.Failed() && error != err::kFileExists) {
      return error;
    }
    FileSystem::DirHandle work = kNoDirectory;
    Result opened = files.OpenDirectoryAt(place.dir, name, LastLink::kRefuse, work);
    if (opened == err::kFileNotFound || opened == err::kPathNotFound) {
      continue;  // removed by a run that ended just now
    }
    if (opened.Failed()) {
      return opened;
    }
    // A run that ends removes the work directory under an exclusive lock; once ours is held,
    // the directory must still be the one named, or that run removed it first.
    FileInfo held;
    FileInfo named;
    Result error = files.LockDirectory(work, Lock::kShared);
    if (error.Ok()) {
      error = files.StatAt(work, ".", held);
    }
    if (error.Ok()) {
      error = files.StatAt(place.dir, name, named);
    }
    if (error.Ok() && held.id == named.id) {
      if (held.owner != files.ProcessUser() || (held.mode & kWritableByOthers) != 0) {
        Ignore(files.CloseDirectory(work), "the refusal is what is told");
        return Result(err::kAccessDenied);
      }
      place.work = work;
      return {};
    }
    Ignore(files.CloseDirectory(work), "it is given up: what made it unusable is what counts");
    if (error.Failed() && error != err::kLocked && error != err::kFileNotFound) {
      return error;
    }
  }
  return Result(err::kAccessDenied);
}

Result OpenWorkAndCheck(platform::FileSystem& files, Place& place) {
  if (Result error = OpenWork(files, place); error.Failed()) {
    return error;
  }
  // A work directory left by an earlier run can stand in a directory that no longer takes
  // new names; the moves would then fail one by one.
  return files.MayCreateIn(place.dir);
}

// What OpenWorkAndCheck would meet, with nothing made: an existing work directory must be
// one that OpenWork accepts (a directory of this user's, that nobody else may write to).
Result CheckWork(platform::FileSystem& files, const Place& place) {
  if (place.dir == kNoDirectory) {
    return place.work_error;
  }
  platform::FileInfo work;
  Result found = files.StatAt(place.dir, std::string(kWorkDirectoryName), work);
  if (found.Ok()) {
    if (work.kind != platform::FileKind::kDirectory || work.owner != files.ProcessUser() ||
        (work.mode & kWritableByOthers) != 0) {
      return Result(err::kAccessDenied);
    }
  } else if (found != err::kFileNotFound) {
    return found;
  }
  return files.MayCreateIn(place.dir);
}

}  // namespace

Result OpenPlace(FileSystem& files, const std::string& path, Place& out) {
  out = Place{};
  out.path = path;
  FileSystem::DirHandle dir = kNoDirectory;
  if (Result error = files.OpenDirectoryAt(FileSystem::kCurrentDirectory, path.empty() ? "." : path,
                                           LastLink::kFollow, dir);
      error.Failed()) {
    // What is missing is a directory, so it is a path that is not found.
    if (error == err::kFileNotFound) {
      error = Result(err::kPathNotFound, error.System());
    }
    out.work_error = error;
    return error;
  }
  FileInfo info;
  if (Result error = files.StatAt(dir, ".", info); error.Failed()) {
    Ignore(files.CloseDirectory(dir), "the failed look at it is what is told");
    out.work_error = error;
    return error;
  }
  out.dir = dir;
  out.id = info.id;
  // Asked once: the moves choose their ways by it (publication.h, source_removal.h) and sync
  // each file and directory they touch, whatever the file system could sync at once.
  out.capabilities = files.CapabilitiesOf(dir);
  return {};
}

Result OpenWork(FileSystem& files, Place& place) {
  if (place.work != kNoDirectory) {
    return {};
  }
  place.work_error = OpenWorkDirectory(files, place);
  return place.work_error;
}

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

Result Places::OpenSource(const std::string& path) {
  return OpenPlace(files_, path, source_);
}

Result Places::OpenOutput(const std::string& path) {
  if (Result error = OpenPlace(files_, path, output_); error != platform::err::kNone) {
    output_is_source_ = false;  // every move fails with this error
    return error;
  }
  output_is_source_ = output_.id == source_.id;
  if (output_is_source_) {
    ClosePlace(files_, output_);
  }
  return {};
}

Result Places::OpenOutputWork() {
  if (output_is_source_) {
    return {};
  }
  return OpenWorkAndCheck(files_, output_);
}

Result Places::OpenSourceWork() {
  return OpenWorkAndCheck(files_, source_);
}

Result Places::StartJournal(platform::RandomSource& random) {
  Place& output = output_is_source_ ? source_ : output_;
  if (output.work == kNoDirectory) {
    return output.work_error;
  }
  if (source_.work == kNoDirectory) {
    return source_.work_error;
  }
  output.journal = &journal_;
  return journal_.Start(random, source_, output);
}

Result Places::CheckOutputWork() {
  return output_is_source_ ? Result() : CheckWork(files_, output_);
}

Result Places::CheckSourceWork() {
  return CheckWork(files_, source_);
}

Result Places::Recover(platform::RandomSource& random) {
  Recovered ignored;
  return Recover(random, ignored);
}

Result Places::Recover(platform::RandomSource& random, Recovered& recovered) {
  return RecoverInterrupted(files_, random, source_, Output(), journal_.Id(), &recovered);
}

Result Places::LoadTakenNames() {
  Place& output = output_is_source_ ? source_ : output_;
  if (output.dir == kNoDirectory) {
    return output.work_error;
  }
  output.taken = &taken_;
  return taken_.Load(files_, output.dir);
}

void Places::Close() {
  journal_.End();
  ClosePlace(files_, output_);
  ClosePlace(files_, source_);
}

}  // namespace mailmend::convert
