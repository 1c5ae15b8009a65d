#include "platform/error_state.h"

#include <array>
#include <ostream>
#include <utility>

#include "platform/text.h"

namespace mailmend::platform {

namespace {
constexpr std::array<std::pair<ErrorCode, std::string_view>, 17> kErrorTexts = {{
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

std::string_view ErrorTextFor(ErrorCode code) {
  for (const auto& [known, text] : kErrorTexts) {
    if (known == code) {
      return text;
    }
  }
  return "Unknown Error Posted";
}

std::ostream& operator<<(std::ostream& out, ErrorCode code) {
  if (code == err::kNone) {
    return out << "0 (success)";
  }
  return out << NumberOf(code) << " (" << ErrorTextFor(code) << ")";
}

Result Result::At(const char* operation, std::string_view name) && {
  if (Failed()) {
    operation_ = operation;
    name_ = std::string(name);
  }
  return std::move(*this);
}

Result Result::Named(std::string_view name, const char* operation) && {
  if (Failed()) {
    if (*operation_ == '\0') {
      operation_ = operation;
    }
    name_ = std::string(name);
  }
  return std::move(*this);
}

std::ostream& operator<<(std::ostream& out, const Result& result) {
  if (result.Ok()) {
    return out << "0 (success)";
  }
  out << Describe(result);
  if (!result.Operation().empty()) {
    out << ", " << result.Operation();
    if (!result.Name().empty()) {
      out << " of \"" << EscapeControls(result.Name()) << "\"";
    }
  } else if (!result.Name().empty()) {
    out << ", of \"" << EscapeControls(result.Name()) << "\"";
  }
  return out;
}

std::string Describe(const Result& failure, Told told) {
  std::string text = told.number ? NumberText(NumberOf(failure.Code())) + " - " : std::string();
  text += failure.Text();
  if (const std::string& words = failure.System().words; told.system_words && !words.empty()) {
    text += " (" + words + ")";
  }
  return text;
}

}  // namespace mailmend::platform
