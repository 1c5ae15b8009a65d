// The program's one error value: the code of a failure in the DOS numbering that the audit
// tools and sysops know (the system's adapter maps the system's own errors onto it), with
// the system's own error behind it; the table of codes and their texts, the one way a
// failure is told, and the error state that every line-file operation resets and a failing
// one sets.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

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

// The system's own error behind a failure, as the system's adapter took it the moment the
// call failed: its number (errno on a POSIX system) and its words for it.
struct SystemError {
  int number = 0;
  std::string words;
  friend bool operator==(const SystemError&, const SystemError&) = default;
};

// What a call came to: success, or the code of its failure with the system's own error
// behind it where there is one. The two are made together where the failure happens and
// travel together from then on, so no report can pair a code with another failure's words.
class [[nodiscard]] Result {
 public:
  // Success.
  Result() = default;
  // A failure the program found itself, or one whose code is the adapter's own reading of
  // what the system answered (a lock refused is "File Is Already Locked", whichever number
  // the system said it with): no system error stands behind it.
  explicit Result(int code) : code_(code) {}
  // A failure the system reported: `system` is what it said.
  Result(int code, SystemError system) : code_(code), system_(std::move(system)) {}

  bool Ok() const { return code_ == err::kNone; }
  bool Failed() const { return code_ != err::kNone; }
  int Code() const { return code_; }
  // The code's text: "File Not Found"; empty for success.
  std::string_view Text() const { return Ok() ? std::string_view() : ErrorTextFor(code_); }
  const SystemError& System() const { return system_; }

  // A result is compared by its code: `result == err::kFileNotFound`.
  friend bool operator==(const Result& result, int code) { return result.code_ == code; }

 private:
  int code_ = err::kNone;
  SystemError system_;
};

// For test failures: the code, and the system's words where there are any.
std::ostream& operator<<(std::ostream& out, const Result& result);

// What a told failure shows besides its text: the code's number in front, and the system's
// words in parentheses behind. A sentence that names no code leaves the number out; a line
// with no room for them (the message window) the words.
struct Told {
  bool number = true;
  bool system_words = true;
};

// The one way a failure is told: "5 - Access Denied (Permission denied)", or with less as
// `told` asks ("Path Not Found (No such file or directory)", "2 - File Not Found").
std::string Describe(const Result& failure, Told told = {});

class ErrorState {
 public:
  int ErrorCode() const { return error_.Code(); }
  std::string_view ErrorText() const { return error_.Text(); }
  // The name of the file the error occurred on; empty when none.
  const std::string& ErrorFile() const { return file_; }
  // The failure itself, with the system's error behind it.
  const Result& Error() const { return error_; }

  void Reset() {
    error_ = Result();
    file_.clear();
  }
  void Set(Result error, std::string_view file) {
    error_ = std::move(error);
    file_ = std::string(file);
  }

 private:
  Result error_;
  std::string file_;
};

}  // namespace mailmend::platform
