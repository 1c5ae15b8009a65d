// What the tests of the real binary's stops (full disk, stop signals, the audit file's
// opening) share beside message_dir.h and tmux_session.h: a child process whose standard
// output and error are pipes, so that the program runs without a terminal; a private mount
// namespace for a tmpfs; messages with the bytes their exports must hold and the one check
// that every message is there exactly once and complete; the transcript and audit lines.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "message_dir.h"
#include "tmux_session.h"

namespace mailmend::system_test {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Files and directories

// `name` made under `dir`.
fs::path SubDir(const TempDir& dir, const std::string& name);

void WriteBytes(const fs::path& path, std::string_view bytes);

// Every name in `dir`, hidden ones included, with its bytes.
std::map<std::string, std::string> DirectoryContents(const fs::path& dir);

// True when some mount of this process's namespace lies at or below `dir`.
bool MountedUnder(const fs::path& dir);

// ---------------------------------------------------------------------------------------
// A child process without a terminal

struct Ended {
  bool exited = false;  // ended by exit(), with `status`
  int status = -1;
  int signal = 0;  // the signal that killed it, when it did not exit
  bool timed_out = false;
  std::string out;
  std::string err;
};

std::ostream& operator<<(std::ostream& os, const Ended& ended);

// Runs `argv` with standard input from /dev/null and standard output and error into pipes,
// with the stop signals at their defaults, in a process group of its own so that a deadline
// can end everything it started.
class Child {
 public:
  // `out_capacity`, when not 0, shrinks the standard-output pipe to about that many bytes
  // (the system rounds it up to a page): a child that writes more than the reader has read
  // and the pipe holds then waits in its write until the reader reads on.
  explicit Child(std::vector<std::string> argv, int out_capacity = 0);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // What the standard-output pipe holds at most, in bytes.
  std::size_t OutCapacity() const { return out_capacity_; }
  // The standard output read so far.
  const std::string& OutSoFar() const { return ended_.out; }

  // Reads the output until `done` holds for the standard output so far; false when the
  // deadline passes or the output ends first.
  bool ReadUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds limit);

  // Reads everything and reaps the child; at the deadline its process group is killed.
  Ended Wait(std::chrono::milliseconds limit);

 private:
  bool Pump(std::chrono::steady_clock::time_point deadline);

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::size_t out_capacity_ = 0;
  bool reaped_ = false;
  Ended ended_;
};

Ended RunToEnd(std::vector<std::string> argv,
               std::chrono::milliseconds limit = std::chrono::seconds(120));

// The program's arguments: I=, and O= and A= where given.
std::vector<std::string> Mailmend(const fs::path& import_dir, const fs::path& output_dir,
                                  const fs::path& audit_file);

// ---------------------------------------------------------------------------------------
// A private mount namespace

// The words that run a command in a mount namespace of its own, where it may mount a tmpfs
// that nobody else sees and that goes with it: as root a plain mount namespace, else a user
// namespace too. Empty, with the reason in `why`, when the machine refuses both.
std::vector<std::string> PrivateMountNamespace(std::string& why);

// ---------------------------------------------------------------------------------------
// Messages

enum class Kind {
  kConvert,  // an addressee line with an Internet address: rewritten and moved
  kMarked,   // an addressee line already marked "INTERNET:": moved unchanged
  kLocal,    // an addressee on the board itself: left where it is
};

struct Message {
  Kind kind = Kind::kLocal;
  std::string name;
  std::string original;
  std::optional<std::string> exported;  // the bytes of its "-" copy; none for a local one
};

// Message `number` (named as MessageName gives it) of the given kind, with a body of at
// least `body_size` bytes.
Message MakeMessage(Kind kind, int number, std::size_t body_size = 200);

// Messages numbered from 1, their kinds cycling through `pattern`.
std::vector<Message> MakeMessages(int count, const std::vector<Kind>& pattern,
                                  std::size_t body_size = 200);

void WriteMessages(const std::vector<Message>& messages, const fs::path& dir);

// Where the messages were found.
struct Placement {
  std::set<std::string> in_place;  // under their own name, original bytes
  std::set<std::string> exported;  // under their "-" name, export bytes
  int converted = 0;               // exported ones that were rewritten
};

// Every message exactly once and complete: under its own name in `import_dir` with its
// original bytes, or under its "-" name in `output_dir` with the bytes its export must hold
// (a local message only in place), never both, never neither; and nothing else in either
// directory: no temporary file, no partial copy. `output_dir` may be `import_dir`.
::testing::AssertionResult EveryMessageOnceComplete(const std::vector<Message>& messages,
                                                    const fs::path& import_dir,
                                                    const fs::path& output_dir,
                                                    Placement* placement = nullptr);

// ---------------------------------------------------------------------------------------
// The transcript and the audit file

// What the transcript on standard output says about the run.
struct Transcript {
  std::map<std::string, std::string> outcome;  // name -> "converted", "moved", "left", "failed"
  // name -> the export's name where the transcript gives it ("converted 1.MSG as -8206953"):
  // one that is not the message's own
  std::map<std::string, std::string> exported_as;
  std::vector<std::string> order;  // the names as they were handled
  // The lines that count what other programs had ("3 messages were held by ...").
  std::vector<std::string> others;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> summary;  // found, converted
  std::vector<std::string> unknown;                                // lines of no known form
};

Transcript ParseTranscript(const std::string& out);

// The transcript agrees with the files: what it calls converted or moved was exported,
// what it calls left or failed is in place, each name once, and the summary counts it.
::testing::AssertionResult TranscriptMatches(const Transcript& transcript,
                                             const Placement& placement);

// The lines of an audit file, each of which must end in CR LF.
std::vector<std::string> AuditLines(const fs::path& audit_file);

// A conversion run's audit line with these counts, at any time of any day.
::testing::AssertionResult IsAuditLine(const std::string& line, std::uint64_t found,
                                       std::uint64_t converted);

// ---------------------------------------------------------------------------------------
// The screen

// The characters of screen row `row` from column `column` (both 1-based), `width` of them,
// read from a capture with escapes; a cell the capture lacks reads as a blank.
std::string ScreenText(const ShownScreen& screen, int row, int column, int width);

// The number of characters of a UTF-8 text.
int CharacterCount(const std::string& text);

}  // namespace mailmend::system_test
