// The Windows adapters' one reading of the system's errors: each Win32 error the program
// tells apart gives the code the file system's contract expects, whichever call met it.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/error_state.h"
#include "windows/win32.h"

namespace mailmend::windows {
namespace {

namespace err = platform::err;

TEST(Win32Errors, EachErrorHasOneCode) {
  const struct {
    DWORD error;
    platform::ErrorCode code;
  } mappings[] = {
      {ERROR_SUCCESS, err::kNone},
      {ERROR_FILE_NOT_FOUND, err::kFileNotFound},
      {ERROR_DELETE_PENDING, err::kFileNotFound},  // a name being removed is gone
      {ERROR_PATH_NOT_FOUND, err::kPathNotFound},
      {ERROR_DIRECTORY, err::kPathNotFound},
      {ERROR_TOO_MANY_OPEN_FILES, err::kTooManyOpenFiles},
      {ERROR_ACCESS_DENIED, err::kAccessDenied},
      {ERROR_WRITE_PROTECT, err::kAccessDenied},
      {ERROR_DIR_NOT_EMPTY, err::kAccessDenied},  // as ENOTEMPTY on a POSIX system
      {ERROR_NOT_ENOUGH_MEMORY, err::kInsufficientMemory},
      {ERROR_NOT_SAME_DEVICE, err::kNotSameDevice},
      // Somebody else holds the file: by a sharing mode or by a lock, the same refusal.
      {ERROR_SHARING_VIOLATION, err::kLocked},
      {ERROR_LOCK_VIOLATION, err::kLocked},
      {ERROR_INVALID_HANDLE, err::kFileNotOpen},
      {ERROR_DISK_FULL, err::kDiskFull},
      {ERROR_HANDLE_DISK_FULL, err::kDiskFull},
      {ERROR_NOT_SUPPORTED, err::kNotSupported},
      {ERROR_FILE_EXISTS, err::kFileExists},
      {ERROR_ALREADY_EXISTS, err::kFileExists},
      {ERROR_FILENAME_EXCED_RANGE, err::kNameTooLong},
      {ERROR_CRC, err::kGeneralFailure},  // any other
  };
  for (const auto& [error, code] : mappings) {
    EXPECT_EQ(MapWin32Error(error), code) << "Win32 error " << error;
  }
}

TEST(Win32Errors, AFailureCarriesTheSystemsNumberAndWords) {
  const platform::Result failure = Win32Failure(ERROR_LOCK_VIOLATION);
  EXPECT_EQ(failure, err::kLocked);
  EXPECT_EQ(failure.System().number, static_cast<int>(ERROR_LOCK_VIOLATION));
  EXPECT_FALSE(failure.System().words.empty());
  // A code of the adapter's own reading keeps the system's words beside it.
  EXPECT_EQ(Win32Failure(ERROR_ACCESS_DENIED, err::kNotSupported), err::kNotSupported);
}

}  // namespace
}  // namespace mailmend::windows
