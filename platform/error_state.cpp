#include "platform/error_state.h"

#include <array>
#include <utility>

namespace mailmend::platform {

namespace {
constexpr std::array<std::pair<int, std::string_view>, 16> kErrorTexts = {{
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

}  // namespace mailmend::platform
