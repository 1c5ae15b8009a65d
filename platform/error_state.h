// The program's one error value: the code of a failure in the DOS numbering that the audit
// tools and sysops know (the system's adapter maps the system's own errors onto it, one
// table each), with the system's own error behind it and the operation and name it failed
// on; the table of codes and their texts, and the one way a failure is told.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace mailmend::platform {

// A failure's code. The numbers are the DOS ones (and this platform's two beyond them):
// they are what exit statuses and audit lines show, taken by NumberOf where they are shown.
enum class ErrorCode : int {
  kNone = 0,
  kFileNotFound = 2,         // "File Not Found"
  kPathNotFound = 3,         // "Path Not Found"
  kTooManyOpenFiles = 4,     // "Too Many Open Files"
  kAccessDenied = 5,         // "Access Denied"
  kInsufficientMemory = 8,   // "Insufficient Memory"
  kNotSameDevice = 17,       // "Not Same Device": a link across file systems
  kGeneralFailure = 31,      // "General Failure": an I/O error, or any other
  kLocked = 32,              // "File Is Already Locked"
  kRecordNotAvailable = 33,  // "Record Not Available"
  kFileNotOpen = 37,         // "File Not Open"
  kDiskFull = 39,            // "Insufficient Disk Space"
  kNotSupported = 50,        // "Function Not Supported" (no hard links, ...)
  kFileAlreadyOpen = 52,     // "File Already Open"
  kNoCreateAttribute = 54,   // "No Create Attribute"
  kFileExists = 80,          // "File Exists"
  // Codes this platform adds beyond the DOS table.
  kNameTooLong = 206,       // "Filename Exceeds Range"
  kChangedMeanwhile = 207,  // "File Changed While Being Moved"
};

// The codes as the program spells them: err::kFileNotFound.
namespace err {
using enum ErrorCode;
}  // namespace err

// The code's number, for where it is shown: an exit status, an audit line, "5 - ...".
constexpr int NumberOf(ErrorCode code) {
  return static_cast<int>(code);
}

// The text for a code; codes outside the table give "Unknown Error Posted".
std::string_view ErrorTextFor(ErrorCode code);

// For test failures: "2 (File Not Found)".
std::ostream& operator<<(std::ostream& out, ErrorCode code);

// The system's own error behind a failure, as the system's adapter took it the moment the
// call failed: its number (errno on a POSIX system) and its words for it.
struct SystemError {
  int number = 0;
  std::string words;
  friend bool operator==(const SystemError&, const SystemError&) = default;
};

// What a call came to: success, or the code of its failure with the system's own error
// behind it where there is one, and the operation and the name it failed on where they are
// known. All are made together where the failure happens and travel together from then on,
// so no report can pair a code with another failure's words or another file's name.
class [[nodiscard]] Result {
 public:
  // Success.
  Result() = default;
  // A failure the program found itself, or one whose code is the adapter's own reading of
  // what the system answered (a lock refused is "File Is Already Locked", whichever number
  // the system said it with): no system error stands behind it.
  explicit Result(ErrorCode code) : code_(code) {}
  // A failure the system reported: `system` is what it said.
  Result(ErrorCode code, SystemError system) : code_(code), system_(std::move(system)) {}

  bool Ok() const { return code_ == err::kNone; }
  bool Failed() const { return code_ != err::kNone; }
  ErrorCode Code() const { return code_; }
  // The code's text: "File Not Found"; empty for success.
  std::string_view Text() const { return Ok() ? std::string_view() : ErrorTextFor(code_); }
  const SystemError& System() const { return system_; }
  // What failed: the operation ("open", "rename", "read", ...; empty where nobody said)
  // and the name it was given (an entry of an open directory, or the whole path where the
  // caller knows the one the user gave; empty for an operation on an open file that nobody
  // named).
  std::string_view Operation() const { return operation_; }
  const std::string& Name() const { return name_; }

  // The failure, said to be of `operation` (a literal: it is kept as it is) on `name`.
  // Success stays success, with nothing to say.
  Result At(const char* operation, std::string_view name) &&;
  // The failure, said of the whole name `name` in place of the one it had; of `operation`
  // where nobody said what failed. Success stays success.
  Result Named(std::string_view name, const char* operation) &&;

  // A result is compared by its code: `result == err::kFileNotFound`.
  friend bool operator==(const Result& result, ErrorCode code) { return result.code_ == code; }

 private:
  ErrorCode code_ = err::kNone;
  SystemError system_;
  const char* operation_ = "";
  std::string name_;
};

// For test failures: the code, the system's words where there are any, and what failed:
// `2 - File Not Found (No such file or directory), open of "msg.txt"`.
std::ostream& operator<<(std::ostream& out, const Result& result);

// What a told failure shows besides its text: the code's number in front, and the system's
// words in parentheses behind. A sentence that names no code leaves the number out; a line
// with no room for them (the message window) the words.
struct Told {
  bool number = true;
  bool system_words = true;
};

// The one way a failure is told: "5 - Access Denied (Permission denied)", or with less as
// `told` asks ("Path Not Found (No such file or directory)", "2 - File Not Found"). The
// operation and the name are not part of it: the screens and lines that tell a failure
// name the file in their own words.
std::string Describe(const Result& failure, Told told = {});

}  // namespace mailmend::platform
