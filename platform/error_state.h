// The error state that every line-file operation resets and a failing one sets, and the
// table of error codes and their texts. The codes follow the DOS numbering that the audit
// tools and sysops know; the platform maps the system's own errors onto them.
#pragma once

#include <string>
#include <string_view>

namespace mailmend::platform {

namespace err {
inline constexpr int kNone = 0;
inline constexpr int kFileNotFound = 2;         // "File Not Found"
inline constexpr int kPathNotFound = 3;         // "Path Not Found"
inline constexpr int kTooManyOpenFiles = 4;     // "Too Many Open Files"
inline constexpr int kAccessDenied = 5;         // "Access Denied"
inline constexpr int kInsufficientMemory = 8;   // "Insufficient Memory"
inline constexpr int kNotSameDevice = 17;       // "Not Same Device": a link across file systems
inline constexpr int kGeneralFailure = 31;      // "General Failure": an I/O error, or any other
inline constexpr int kLocked = 32;              // "File Is Already Locked"
inline constexpr int kRecordNotAvailable = 33;  // "Record Not Available"
inline constexpr int kFileNotOpen = 37;         // "File Not Open"
inline constexpr int kDiskFull = 39;            // "Insufficient Disk Space"
inline constexpr int kNotSupported = 50;        // "Function Not Supported" (no hard links, ...)
inline constexpr int kFileAlreadyOpen = 52;     // "File Already Open"
inline constexpr int kNoCreateAttribute = 54;   // "No Create Attribute"
inline constexpr int kFileExists = 80;          // "File Exists"
// Codes this platform adds beyond the DOS table.
inline constexpr int kNameTooLong = 206;       // "Filename Exceeds Range"
inline constexpr int kChangedMeanwhile = 207;  // "File Changed While Being Moved"
}  // namespace err

// The text for a code; codes outside the table give "Unknown Error Posted".
std::string_view ErrorTextFor(int code);

// The code's text, followed by the system's words in parentheses where there are any:
// "Path Not Found (No such file or directory)".
std::string DescribeError(int code, std::string_view system_words);

class ErrorState {
 public:
  int ErrorCode() const { return code_; }
  const std::string& ErrorText() const { return text_; }
  // The name of the file the error occurred on; empty when none.
  const std::string& ErrorFile() const { return file_; }

  void Reset() {
    code_ = err::kNone;
    text_.clear();
    file_.clear();
  }
  void Set(int code, std::string_view file) {
    code_ = code;
    text_ = std::string(ErrorTextFor(code));
    file_ = std::string(file);
  }

 private:
  int code_ = err::kNone;
  std::string text_;
  std::string file_;
};

}  // namespace mailmend::platform
