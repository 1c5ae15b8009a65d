#include "convert/publication.h"

#include "convert/export_name.h"
#include "platform/ignore.h"
#include "platform/text.h"

namespace mailmend::convert {
namespace {

using platform::FileInfo;
using platform::Ignore;
using platform::Lock;
using platform::Result;
namespace err = platform::err;

// Names drawn before giving up; only a broken random source gets anywhere near it.
constexpr int kMaxNameDraws = 1000;
// Between two tries at the lock of an output directory.
constexpr std::int32_t kLockPollHundredths = 1;

std::string RandomExportName(platform::RandomSource& random) {
  return "-" + platform::NumberText(random.Between(1000000, 9999999));
}

}  // namespace

Publisher::~Publisher() {
  if (locked_ != kNoDirectory) {
    Ignore(files_.LockDirectory(locked_, Lock::kNone),
           "the lock ends with the directory's handle at the latest");
  }
}

Result Publisher::LockForLook(const Place& output) {
  if (locked_ == output.dir) {
    return {};
  }
  std::int32_t waited = 0;
  for (;;) {
    Result error = files_.LockDirectory(output.dir, Lock::kExclusive);
    if (error != err::kLocked || time_ == nullptr || waited >= kLockWaitHundredths) {
      if (error.Ok()) {
        locked_ = output.dir;
      }
      return error;
    }
    // Another run publishes there: it holds the lock for one step of a batch.
    time_->Wait(kLockPollHundredths);
    waited += kLockPollHundredths;
  }
}

Result Publisher::TryName(const Place& output, TemporaryExport& temporary,
                          const std::string& name) {
  if (output.capabilities.renames_without_replacing) {
    return files_.RenameAt(output.work, temporary.Name(), output.dir, name);
  }
  if (Result error = LockForLook(output); error.Failed()) {
    return error;
  }
  FileInfo there;
  Result looked = files_.StatAt(output.dir, name, there);
  if (looked.Ok()) {
    return Result(err::kFileExists);
  }
  if (looked != err::kFileNotFound) {
    return looked;
  }
  return files_.RenameReplacingAt(output.work, temporary.Name(), output.dir, name);
}

Result Publisher::Publish(const Place& output, TemporaryExport& temporary,
                          platform::RandomSource& random, const std::string& message_name,
                          std::string& export_name, Publication& published) {
  published = Publication::kNo;
  std::string name = FirstExportName(message_name);
  if (name.size() > output.capabilities.name_max) {
    name = RandomExportName(random);
  }
  for (int tries = 0; tries < kMaxNameDraws; ++tries) {
    // A name held in any case is not tried: a second spelling of it would be a second file
    // here and one name for a DOS gateway.
    if (output.taken != nullptr && output.taken->Has(name)) {
      name = RandomExportName(random);
      continue;
    }
    Result error = TryName(output, temporary, name);
    if (error.Failed()) {
      // A lost reply can make a rename that was done look failed: the temporary name tells,
      // since only this move publishes it.
      bool there = true;
      if (Result looked = temporary.StillNamed(there); looked.Failed()) {
        published = Publication::kUnknown;
        return looked;
      }
      if (!there) {
        error = Result();
      }
    }
    if (error.Ok()) {
      temporary.Published();
      published = Publication::kYes;
      export_name = name;
      if (output.taken != nullptr) {
        output.taken->Add(name);
      }
      return {};
    }
    if (error == err::kNameTooLong || error == err::kFileExists) {
      name = RandomExportName(random);
      continue;
    }
    return error;
  }
  return Result(err::kFileExists);
}

}  // namespace mailmend::convert
