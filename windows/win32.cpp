#include "windows/win32.h"

#include <string>

#include "platform/ignore.h"

namespace mailmend::windows {

using platform::ErrorCode;
using platform::Ignore;
using platform::Result;
namespace err = platform::err;

namespace {

constexpr DWORD kDiskQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED

// The system's own words for `error`, as the program prints them.
std::string WordsFor(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string words;
  if (length != 0 && buffer != nullptr) {
    words = Utf8(std::wstring_view(buffer, length));
  }
  if (buffer != nullptr) {
    Ignore(LocalFree(buffer), "only the message's buffer is given back");
  }
  // The system's sentences end with a full stop and a line end; ours are inside parentheses.
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                            words.back() == '.')) {
    words.pop_back();
  }
  if (words.empty()) {
    words = "Windows error " + std::to_string(error);
  }
  return words;
}

}  // namespace

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) {
    return {};
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  if (size <= 0) {
    return {};
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  Ignore(WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(),
                             size, nullptr, nullptr),
         "the size was just asked for");
  return text;
}

bool Wide(std::string_view text, std::wstring& out) {
  out.clear();
  if (text.empty()) {
    return true;
  }
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                       static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) {
    return false;
  }
  out.resize(static_cast<std::size_t>(size));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                             static_cast<int>(text.size()), out.data(), size) == size;
}

namespace {

// The program's code for each Win32 error it tells apart: one row each, the one reading of
// that error for every Windows adapter. A call whose answer means something of its own (a
// lease refused with ERROR_ACCESS_DENIED) says so where it is made.
struct Win32Code {
  DWORD error;
  ErrorCode code;
};
constexpr Win32Code kWin32Codes[] = {
    {ERROR_FILE_NOT_FOUND, err::kFileNotFound},
    {ERROR_DELETE_PENDING, err::kFileNotFound},
    {ERROR_PATH_NOT_FOUND, err::kPathNotFound},
    {ERROR_DIRECTORY, err::kPathNotFound},  // a file where a directory was asked for
    {ERROR_INVALID_NAME, err::kPathNotFound},
    {ERROR_BAD_PATHNAME, err::kPathNotFound},
    {ERROR_BAD_NETPATH, err::kPathNotFound},
    {ERROR_INVALID_DRIVE, err::kPathNotFound},
    {ERROR_TOO_MANY_OPEN_FILES, err::kTooManyOpenFiles},
    {ERROR_ACCESS_DENIED, err::kAccessDenied},
    {ERROR_WRITE_PROTECT, err::kAccessDenied},
    {ERROR_DIR_NOT_EMPTY, err::kAccessDenied},
    {ERROR_CANT_ACCESS_FILE, err::kAccessDenied},
    {ERROR_CANT_RESOLVE_FILENAME, err::kAccessDenied},
    {ERROR_PRIVILEGE_NOT_HELD, err::kAccessDenied},
    {ERROR_NOT_ENOUGH_MEMORY, err::kInsufficientMemory},
    {ERROR_OUTOFMEMORY, err::kInsufficientMemory},
    {ERROR_NO_SYSTEM_RESOURCES, err::kInsufficientMemory},
    {ERROR_NOT_SAME_DEVICE, err::kNotSameDevice},
    {ERROR_SHARING_VIOLATION, err::kLocked},
    // A lock that somebody else holds, as a sharing mode that keeps this open out is: the
    // program's locks lie beyond any file's data, so no read or write meets one of them,
    // and a lock that another program put on a message's bytes keeps it as busy.
    {ERROR_LOCK_VIOLATION, err::kLocked},
    {ERROR_INVALID_HANDLE, err::kFileNotOpen},
    {ERROR_HANDLE_DISK_FULL, err::kDiskFull},
    {ERROR_DISK_FULL, err::kDiskFull},
    {kDiskQuotaExceeded, err::kDiskFull},
    {ERROR_INVALID_FUNCTION, err::kNotSupported},
    {ERROR_NOT_SUPPORTED, err::kNotSupported},
    {ERROR_CALL_NOT_IMPLEMENTED, err::kNotSupported},
    {ERROR_FILE_EXISTS, err::kFileExists},
    {ERROR_ALREADY_EXISTS, err::kFileExists},
    {ERROR_FILENAME_EXCED_RANGE, err::kNameTooLong},
};

}  // namespace

ErrorCode MapWin32Error(DWORD error) {
  if (error == ERROR_SUCCESS) {
    return err::kNone;
  }
  for (const auto& [known, code] : kWin32Codes) {
    if (known == error) {
      return code;
    }
  }
  return err::kGeneralFailure;
}

Result Win32Failure(DWORD error, ErrorCode code) {
  return Result(code, platform::SystemError{static_cast<int>(error), WordsFor(error)});
}
Result Win32Failure(DWORD error) {
  return Win32Failure(error, MapWin32Error(error));
}
Result LastFailure() {
  return Win32Failure(GetLastError());
}

}  // namespace mailmend::windows
