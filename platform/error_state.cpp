#include "platform/error_state.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/posix_file_system.h"

namespace mailmend::platform {

namespace {
constexpr std::array<std::pair<int, std::string_view>, 17> kErrorTexts = {{
    {err::kFileNotFound, "File Not Found"},
    {err::kPathNotFound, "Path Not Found"},
    {err::kTooManyOpenFiles, "Too Many Open Files"},
    {err::kAccessDenied, "Access Denied"},
    {err::kInsufficientMemory, "Insufficient Memory"},
    {err::kNotSameDevice, "Not Same Device"},
    {err::kGeneralFailure, "General Failure"},
    {err::kLocked, "File Is Already Locked"},
    {err::kRecordNotAvailable, "Record Not Available"},
    {err::kFileNotOpen, "File Not Open"},
    {err::kDiskFull, "Insufficient Disk Space"},
    {err::kNotSupported, "Function Not Supported"},
    {err::kFileAlreadyOpen, "File Already Open"},
    {err::kNoCreateAttribute, "No Create Attribute"},
    {err::kFileExists, "File Exists"},
    {err::kNameTooLong, "Filename Exceeds Range"},
    {err::kChangedMeanwhile, "File Changed While Being Moved"},
}};
}  // namespace

std::string_view ErrorTextFor(int code) {
  for (const auto& [known, text] : kErrorTexts) {
    if (known == code) {
      return text;
    }
  }
  return "Unknown Error Posted";
}

std::string SystemErrorText(int code, int system_error) {
  if (system_error == 0 || code == err::kNone) {
    return {};
  }
  // A missing entry is "File Not Found" or "Path Not Found" by where it is missing.
  const bool explains = system_error == ENOENT
                            ? code == err::kFileNotFound || code == err::kPathNotFound
                            : MapSystemError(system_error, "") == code;
  if (!explains) {
    return {};
  }
  // The program has one thread, so strerror's shared buffer is safe here.
  const char* text = std::strerror(system_error);
  return text != nullptr ? std::string(text) : std::string();
}

std::string DescribeError(int code, int system_error) {
  std::string text(ErrorTextFor(code));
  if (const std::string system = SystemErrorText(code, system_error); !system.empty()) {
    text += " (" + system + ")";
  }
  return text;
}

}  // namespace mailmend::platform
