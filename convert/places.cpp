#include "convert/places.h"

#include "convert/recovery.h"
#include "platform/error_state.h"

namespace mailmend::convert {

namespace {

using platform::Result;
namespace err = platform::err;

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
    constexpr std::uint32_t kWritableByOthers = 0022;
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
  Result error = OpenWorkAndCheck(files_, output_);
  LearnFileSystemSync(files_, output_);
  return error;
}

Result Places::OpenSourceWork() {
  Result error = OpenWorkAndCheck(files_, source_);
  if (output_is_source_) {
    LearnFileSystemSync(files_, source_);
  }
  return error;
}

Result Places::CheckOutputWork() {
  return output_is_source_ ? Result() : CheckWork(files_, output_);
}

Result Places::CheckSourceWork() {
  return CheckWork(files_, source_);
}

Result Places::Recover(platform::RandomSource& random) {
  return RecoverInterrupted(files_, random, source_, Output());
}

void Places::ForgetUnusedReceipts() {
  if (source_.work != kNoDirectory && Output().work != kNoDirectory) {
    convert::ForgetUnusedReceipts(files_, source_, Output());
  }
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
  ClosePlace(files_, output_);
  ClosePlace(files_, source_);
}

}  // namespace mailmend::convert
