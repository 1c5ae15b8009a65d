#include "windows/win32.h"

#include <string>

#include "platform/ignore.h"

namespace mailmend::windows {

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

int MapWin32Error(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return err::kNone;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DELETE_PENDING:
      return err::kFileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:  // a file where a directory was asked for
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
      return err::kPathNotFound;
    case ERROR_TOO_MANY_OPEN_FILES:
      return err::kTooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_DIR_NOT_EMPTY:
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_PRIVILEGE_NOT_HELD:
      return err::kAccessDenied;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return err::kInsufficientMemory;
    case ERROR_NOT_SAME_DEVICE:
      return err::kNotSameDevice;
    case ERROR_SHARING_VIOLATION:
      return err::kLocked;
    case ERROR_LOCK_VIOLATION:
      return err::kRecordNotAvailable;
    case ERROR_INVALID_HANDLE:
      return err::kFileNotOpen;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
    case kDiskQuotaExceeded:
      return err::kDiskFull;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return err::kNotSupported;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return err::kFileExists;
    case ERROR_FILENAME_EXCED_RANGE:
      return err::kNameTooLong;
    default:
      return err::kGeneralFailure;
  }
}

Result Win32Failure(DWORD error, int code) {
  return Result(code, platform::SystemError{static_cast<int>(error), WordsFor(error)});
}
Result Win32Failure(DWORD error) {
  return Win32Failure(error, MapWin32Error(error));
}
Result LastFailure() {
  return Win32Failure(GetLastError());
}

}  // namespace mailmend::windows
