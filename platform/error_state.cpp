#include "platform/error_state.h"

#include <array>
#include <utility>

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

std::string DescribeError(int code, std::string_view system_words) {
  std::string text(ErrorTextFor(code));
  if (!system_words.empty()) {
    text += " (" + std::string(system_words) + ")";
  }
  return text;
}

}  // namespace mailmend::platform
