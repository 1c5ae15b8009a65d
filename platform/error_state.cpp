/*
 * Puts failure codes into words. Describe builds the line from a Result, whose Text looks the code
 * up through ErrorTextFor, and adds the number and the system's words as `told` asks; the stream
 * operator prints it with both.
 */
#include "platform/error_state.h"

#include <array>
#include <ostream>
#include <utility>

#include "platform/text.h"

namespace mailmend::platform {

namespace {
// The size must match the rows: an extra row does not compile, and a size too large adds {0, ""}
// pairs that code 0 would match.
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

std::ostream& operator<<(std::ostream& out, const Result& result) {
  return out << Describe(result);
}

std::string Describe(const Result& failure, Told told) {
  std::string text = told.number ? NumberText(failure.Code()) + " - " : std::string();
  text += failure.Text();
  // Without system words the parentheses go too: Result(32) gives "32 - File Is Already Locked".
  if (const std::string& words = failure.System().words; told.system_words && !words.empty()) {
    text += " (" + words + ")";
  }
  return text;
}

}  // namespace mailmend::platform
