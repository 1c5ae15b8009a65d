#include "convert/places.h"

#include "convert/recovery.h"
#include "platform/error_state.h"

namespace mailmend::convert {

int Places::OpenSource(const std::string& path) {
  return OpenPlace(files_, path, source_);
}

int Places::OpenOutput(const std::string& path) {
  if (const int error = OpenPlace(files_, path, output_); error != platform::err::kNone) {
    output_is_source_ = false;  // every move fails with this error
    return error;
  }
  output_is_source_ = output_.id == source_.id;
  if (output_is_source_) {
    ClosePlace(files_, output_);
  }
  return platform::err::kNone;
}

int Places::OpenOutputWork() {
  if (output_is_source_) {
    return platform::err::kNone;
  }
  const int error = OpenWork(files_, output_);
  LearnFileSystemSync(files_, output_);
  return error;
}

int Places::OpenSourceWork() {
  const int error = OpenWork(files_, source_);
  if (output_is_source_) {
    LearnFileSystemSync(files_, source_);
  }
  return error;
}

int Places::Recover(platform::RandomSource& random) {
  return RecoverInterrupted(files_, random, source_, Output());
}

void Places::ForgetUnusedReceipts() {
  if (source_.work != kNoDirectory && Output().work != kNoDirectory) {
    convert::ForgetUnusedReceipts(files_, source_, Output());
  }
}

int Places::LoadTakenNames() {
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
