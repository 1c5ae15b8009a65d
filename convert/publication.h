// Publication: a temporary export given its "-" name in the output directory, in one rename
// that replaces nothing. Once published, an export is never taken back.
#pragma once

#include <cstdint>
#include <string>

#include "convert/places.h"
#include "convert/temporary_export.h"
#include "platform/devices.h"
#include "platform/error_state.h"
#include "platform/file_system.h"
#include "platform/time_source.h"

namespace mailmend::convert {

// What became of a publication.
enum class Publication {
  kYes,      // the export has its "-" name (or had it: the gateway may have taken it since)
  kNo,       // its temporary name still holds it: nothing was published
  kUnknown,  // a rename that failed, and no look could tell whether it was done
};

// The publications of one step of a batch. Where the output's file system does not declare a
// rename without replacing (FAT through FUSE), a free "-" name is looked at and then renamed to,
// while the output directory is locked against every other run of this program: only
// mailmend makes "-" names, so no other run can take the name between the look and the
// rename. The lock is held until the publisher ends, and waited for (the time source's
// waits, up to kLockWaitHundredths; without a time source it is tried once).
class Publisher {
 public:
  static constexpr std::int32_t kLockWaitHundredths = 3000;

  Publisher(platform::FileSystem& files, platform::TimeSource* time) : files_(files), time_(time) {}
  // Gives up the locks it took.
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Publishes `temporary` in `output` under a free "-" name: the message's own name with "-"
  // first (as DOS would store it, FirstExportName, unless the file system cannot hold it),
  // then "-" and seven random digits for as long as the name drawn is taken. A name is taken
  // when a file of that name exists or, as DOS and FAT see names, one of that name in another
  // letter case (the place's TakenNames). A rename that reports any other failure is judged
  // by the temporary name: gone, it was done (the export may have been collected since).
  // `export_name` receives the name of a published export.
  platform::Result Publish(const Place& output, TemporaryExport& temporary,
                           platform::RandomSource& random, const std::string& message_name,
                           std::string& export_name, Publication& published);

 private:
  // One try at the name `name`: success, err::kFileExists when it is taken, or another error.
  platform::Result TryName(const Place& output, TemporaryExport& temporary,
                           const std::string& name);
  // The lock on `output` that a look and a rename that may replace need.
  platform::Result LockForLook(const Place& output);
  platform::FileSystem& files_;
  platform::TimeSource* time_;
  // The output directory locked by this publisher, if any.
  platform::FileSystem::DirHandle locked_ = kNoDirectory;
};

}  // namespace mailmend::convert
