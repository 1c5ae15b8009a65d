/*
 * Runs a program as a child process and checks what it left behind on disk, in its output and in
 * its audit file. A test makes messages, writes them to a directory and starts the program;
 * `Child` then gathers both output pipes in one `Ended` record until the child is reaped. The
 * directories are compared with the messages to give a `Placement`, and the parsed transcript is
 * held against that placement, so the file check has to come first. The checks collect their
 * faults and return them as one assertion result, so a failed run shows more than its first fault.
 */
#include "stops_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/ignore.h"

namespace mailmend::system_test {

using namespace std::chrono_literals;

// A directory that exists already is no error. A failure is recorded against the running test
// without stopping it, and the path is returned all the same.
fs::path SubDir(const TempDir& dir, const std::string& name) {
  const fs::path sub = dir.path() / name;
  std::error_code error;
  fs::create_directories(sub, error);
  EXPECT_FALSE(error) << "cannot make " << sub << ": " << error.message();
  return sub;
}

void WriteBytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing comes before the check because the stream buffers: a full disk may show only when the
  // last bytes are flushed.
  out.close();
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

std::map<std::string, std::string> DirectoryContents(const fs::path& dir) {
  std::map<std::string, std::string> contents;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    // Something that is not a regular file keeps its name with a placeholder text, so a leftover
    // subdirectory still shows up as a stray entry.
    contents[entry.path().filename().string()] = entry.is_regular_file()
                                                     ? ReadWholeFile(entry.path().string())
                                                     : std::string("<not a file>");
  }
  return contents;
}

bool MountedUnder(const fs::path& dir) {
  std::ifstream mounts("/proc/self/mountinfo");
  const std::string prefix = dir.string();
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    // The mount point is the fifth field of a mountinfo line; the four before it are read only to
    // get past them.
    fields >> id >> parent >> device >> root >> mount_point;
    // The added slash keeps siblings apart: for /tmp/a, a mount at /tmp/a/b counts and one at
    // /tmp/ab does not.
    if (mount_point == prefix || mount_point.starts_with(prefix + "/")) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------

std::ostream& operator<<(std::ostream& os, const Ended& ended) {
  os << (ended.timed_out ? "timed out; " : "");
  if (ended.exited) {
    os << "exit status " << ended.status;
  } else {
    os << "killed by signal " << ended.signal;
  }
  return os << "\n--- stdout ---\n" << ended.out << "--- stderr ---\n" << ended.err;
}

namespace {

// Takes the descriptor by reference and sets it to -1, so closing twice does nothing and cannot
// hit a number that the system has since given to another file.
void CloseFd(int& fd) {
  if (fd >= 0) {
    platform::Ignore(close(fd),
                     "the test is done with this end; a failing close changes nothing it reads");
    fd = -1;
  }
}

void ReadSome(const pollfd& polled, int& fd, std::string& into) {
  // A hang-up is read too: the writer may be gone while its last bytes are still in the pipe, and
  // only a read of 0 bytes tells that they are used up.
  if (fd < 0 || (polled.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
    return;
  }
  std::array<char, 65536> buffer{};
  const ssize_t got = read(fd, buffer.data(), buffer.size());
  if (got > 0) {
    into.append(buffer.data(), static_cast<std::size_t>(got));
  } else if (got == 0 || errno != EINTR) {
    CloseFd(fd);
  }
}

}  // namespace

// Each early return leaves `pid_` at -1, so `Started()` is false and the caller must ask it before
// relying on the child. The pipe ends opened up to that point are closed first.
Child::Child(std::vector<std::string> argv, int out_capacity) : argv_(std::move(argv)) {
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  // With close-on-exec the program inherits only the copies that dup2 makes below. A write end
  // left open in it or in another child would keep end of file from reaching the reader.
  if (pipe2(out.data(), O_CLOEXEC) != 0) {
    return;
  }
  // Before the child exists, while the pipe is empty: a pipe holding more than the new
  // size cannot shrink.
  if (out_capacity > 0 && fcntl(out[0], F_SETPIPE_SZ, out_capacity) < 0) {
    CloseFd(out[0]);
    CloseFd(out[1]);
    return;
  }
  // Asks for the real size because the system rounds the request up: with pages of 4096 bytes, a
  // request for 1000 gives 4096.
  const int capacity = fcntl(out[0], F_GETPIPE_SZ);
  if (capacity < 0) {
    CloseFd(out[0]);
    CloseFd(out[1]);
    return;
  }
  out_capacity_ = static_cast<std::size_t>(capacity);
  if (pipe2(err.data(), O_CLOEXEC) != 0) {
    CloseFd(out[0]);
    CloseFd(out[1]);
    return;
  }
  // Built before the fork, as allocating memory in the child could hang on a lock that another
  // thread held at that moment. The pointers lead into `argv_`, which must not change before the
  // exec; the null pointer ends the list for execvp.
  std::vector<char*> args;
  for (std::string& arg : argv_) {
    args.push_back(arg.data());
  }
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // Only calls that are safe between fork and exec.
    platform::Ignore(setpgid(0, 0),
                     "without a group of its own the kill below still reaches the child");
    // A test started in the background of a shell inherits SIGINT ignored, and the program
    // rightly keeps an ignored stop signal ignored: it starts as from a terminal.
    for (const int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      platform::Ignore(signal(stop, SIG_DFL),
                       "the program starts as from a terminal, with these at their defaults");
    }
    // The signal mask survives an exec, so a signal blocked in the test process would stay blocked
    // in the program.
    sigset_t none;
    platform::Ignore(sigemptyset(&none), "an empty set cannot fail");
    platform::Ignore(sigprocmask(SIG_SETMASK, &none, nullptr),
                     "a signal left blocked shows as a test that fails");
    const int null = open("/dev/null", O_RDONLY);
    // dup2 gives copies without close-on-exec, so descriptors 0, 1 and 2 outlive the exec while
    // the original pipe ends close.
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
        dup2(err[1], STDERR_FILENO) < 0) {
      // _exit skips the exit handlers and the buffered output copied from the test process. Status
      // 126 means the setup failed and 127 that the program could not be run, much as a shell
      // reports it.
      _exit(126);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent must give up its write ends: while it held one, its own reads would never reach end
  // of file and `Wait` would run to its deadline.
  CloseFd(out[1]);
  CloseFd(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (pid_ < 0) {
    CloseFd(out_fd_);
    CloseFd(err_fd_);
  }
}

// Covers a test that ends early without calling `Wait`. The check of `reaped_` matters because a
// reaped pid may by then belong to another process.
Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    platform::Ignore(kill(-pid_, SIGKILL), "a child that is gone already needs no signal");
    int ignored = 0;
    platform::Ignore(waitpid(pid_, &ignored, 0), "the child is only cleared away");
  }
  CloseFd(out_fd_);
  CloseFd(err_fd_);
}

bool Child::ReadUntil(const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds limit) {
  // The limit covers the whole call, not one read. Output read earlier counts as well, since
  // `done` is asked before the first read. Standard error is drained along the way, so a child
  // cannot get stuck on a full error pipe.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(ended_.out)) {
    if (!Pump(deadline)) {
      return done(ended_.out);
    }
  }
  return true;
}

Ended Child::Wait(std::chrono::milliseconds limit) {
  // A second call, or one for a child that never started, returns the stored result without
  // waiting.
  if (pid_ <= 0 || reaped_) {
    return ended_;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The pipes are read before the child is waited for, since a child blocked on a full pipe could
  // not end.
  while (Pump(deadline)) {
  }
  int status = 0;
  while (!reaped_) {
    // WNOHANG gives 0 while the child still runs. A child may close its outputs and go on running,
    // so the end of the pipes alone does not show that it has ended.
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_ || (got < 0 && errno != EINTR)) {
      reaped_ = true;
      break;
    }
    // Comes after the waitpid, so a child that has ended by the deadline is not called timed out.
    // The flag also makes the kill happen once; the loop then goes on until the killed child is
    // reaped.
    if (std::chrono::steady_clock::now() >= deadline && !ended_.timed_out) {
      ended_.timed_out = true;
      platform::Ignore(kill(-pid_, SIGKILL), "a child that is gone already needs no signal");
    }
    std::this_thread::sleep_for(5ms);
  }
  // Whatever is still in the pipes after the end.
  while (Pump(std::chrono::steady_clock::now() + 100ms)) {
  }
  // A child killed at the deadline gives `exited` false, `status` -1 and `signal` 9, so its status
  // cannot be taken for a success.
  ended_.exited = WIFEXITED(status);
  ended_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ended_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return ended_;
}

// One round of reading; false when both pipes are closed or the deadline has passed.
bool Child::Pump(std::chrono::steady_clock::time_point deadline) {
  if (out_fd_ < 0 && err_fd_ < 0) {
    return false;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The time left is cut to whole milliseconds, so less than one counts as none. This also keeps a
  // negative value from poll, which would wait without end.
  if (left.count() <= 0) {
    return false;
  }
  // poll skips negative descriptors, so a pipe that is closed already needs no case of its own.
  std::array<pollfd, 2> fds{pollfd{out_fd_, POLLIN, 0}, pollfd{err_fd_, POLLIN, 0}};
  // A poll that is interrupted or runs out of time still returns true after reading nothing; the
  // next call finds out whether the deadline has passed.
  if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
    return false;
  }
  ReadSome(fds[0], out_fd_, ended_.out);
  ReadSome(fds[1], err_fd_, ended_.err);
  return true;
}

Ended RunToEnd(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  Child child(std::move(argv));
  if (!child.Started()) {
    // The default record has `exited` false and `status` -1, so a command that could not be
    // started does not look like one that ended with 0.
    return Ended{};
  }
  return child.Wait(limit);
}

std::vector<std::string> Mailmend(const fs::path& import_dir, const fs::path& output_dir,
                                  const fs::path& audit_file) {
  // The arguments go to execvp without a shell, so a path with spaces needs no quotes. An empty
  // path leaves its argument out.
  std::vector<std::string> argv{MAILMEND_BINARY, "I=" + import_dir.string()};
  if (!output_dir.empty()) {
    argv.push_back("O=" + output_dir.string());
  }
  if (!audit_file.empty()) {
    argv.push_back("A=" + audit_file.string());
  }
  return argv;
}

// ---------------------------------------------------------------------------------------

std::vector<std::string> PrivateMountNamespace(std::string& why) {
  // The machine is tested by doing the thing itself: a small tmpfs is mounted on this directory
  // inside the new namespace. The mount goes when the probe's shell ends, so nothing has to be
  // unmounted.
  const TempDir probe("mailmend-probe");
  if (probe.path().empty()) {
    why = "no temporary directory for the probe";
    return {};
  }
  std::vector<std::vector<std::string>> tries;
  // Root tries the plain namespace first and falls back to the user namespace. Others start with
  // the latter, where -r maps the caller to root so that mount is allowed.
  if (geteuid() == 0) {
    tries.push_back({"unshare", "-m", "--propagation", "private"});
  }
  tries.push_back({"unshare", "-r", "-m", "--propagation", "private"});
  std::string refusals;
  for (const std::vector<std::string>& prefix : tries) {
    std::vector<std::string> argv = prefix;
    // The second "sh" becomes $0 and the directory $1, so the path never becomes part of the
    // script's text.
    argv.insert(argv.end(), {"sh", "-c", "mount -t tmpfs -o size=16k tmpfs \"$1\"", "sh",
                             probe.path().string()});
    const Ended ended = RunToEnd(argv, 30s);
    if (ended.exited && ended.status == 0) {
      // Only the leading words are returned; the caller appends the command to run.
      return prefix;
    }
    std::string words;
    for (const std::string& word : prefix) {
      words += (words.empty() ? "" : " ") + word;
    }
    refusals += "\n  '" + words + " ... mount -t tmpfs' failed (" +
                (ended.exited ? "exit " + std::to_string(ended.status) : "no exit") +
                "): " + ended.err;
  }
  why = "this machine refuses a private mount namespace with a tmpfs:" + refusals;
  return {};
}

// ---------------------------------------------------------------------------------------

namespace {

// Body lines of about 70 characters until the body holds at least `size` bytes.
std::string Body(int number, std::size_t size) {
  std::string body;
  // Whole lines are added, so the body may pass `size`: for message 1 and 200 bytes it takes three
  // lines of 72 bytes, 216 in all. Both numbers stand in each line, so mixed-up or missing lines
  // change the bytes.
  for (int line = 1; body.size() < size; ++line) {
    body += "Line " + std::to_string(line) + " of message " + std::to_string(number) +
            ", words to fill the line up to its usual length....\r\n";
  }
  return body;
}

}  // namespace

Message MakeMessage(Kind kind, int number, std::size_t body_size) {
  const std::string address = "user" + std::to_string(number) + "@example.com";
  const std::string rest =
      "FROM: Sysop\r\nSUBJECT: Note " + std::to_string(number) + "\r\n" + Body(number, body_size);
  Message message;
  message.kind = kind;
  message.name = MessageName(number);
  switch (kind) {
    case Kind::kConvert:
      message.original = "TO: Name " + address + "\r\n" + rest;
      message.exported = "To: INTERNET: " + address + "\r\n" + rest;
      break;
    case Kind::kMarked:
      message.original = "TO: INTERNET: " + address + "\r\n" + rest;
      message.exported = message.original;
      break;
    case Kind::kLocal:
      // `exported` stays unset, which `EveryMessageOnceComplete` reads as a message that must not
      // be moved.
      message.original = "TO: Bob Smith\r\n" + rest;
      break;
  }
  return message;
}

std::vector<Message> MakeMessages(int count, const std::vector<Kind>& pattern,
                                  std::size_t body_size) {
  std::vector<Message> messages;
  for (int i = 0; i < count; ++i) {
    messages.push_back(
        MakeMessage(pattern[static_cast<std::size_t>(i) % pattern.size()], i + 1, body_size));
  }
  return messages;
}

void WriteMessages(const std::vector<Message>& messages, const fs::path& dir) {
  for (const Message& message : messages) {
    WriteBytes(dir / message.name, message.original);
  }
}

::testing::AssertionResult EveryMessageOnceComplete(const std::vector<Message>& messages,
                                                    const fs::path& import_dir,
                                                    const fs::path& output_dir,
                                                    Placement* placement) {
  // Works by elimination: what belongs to a message is erased from these maps once checked, and
  // whatever remains at the end is a stray file.
  std::map<std::string, std::string> sources = DirectoryContents(import_dir);
  std::map<std::string, std::string> other_outputs;
  // When both paths are equal, one map serves for both lookups and `other_outputs` stays empty, so
  // a stray file is reported once.
  if (output_dir != import_dir) {
    other_outputs = DirectoryContents(output_dir);
  }
  // Without an output directory of its own the exports stand beside the messages.
  std::map<std::string, std::string>& outputs = output_dir == import_dir ? sources : other_outputs;
  Placement found;
  std::ostringstream faults;
  int fault_count = 0;
  const auto fault = [&](const std::string& text) {
    // Only the first 20 faults are spelled out, but the count goes on, so the final message gives
    // the full number.
    if (++fault_count <= 20) {
      faults << "\n  " << text;
    }
  };
  for (const Message& message : messages) {
    const auto source = sources.find(message.name);
    const auto output = outputs.find("-" + message.name);
    const bool here = source != sources.end();
    const bool there = output != outputs.end();
    if (here && source->second != message.original) {
      fault(message.name + " in the import directory is not its original bytes (" +
            std::to_string(source->second.size()) + " of " +
            std::to_string(message.original.size()) + ")");
    }
    if (there) {
      if (!message.exported.has_value()) {
        fault(message.name + " was moved although it is addressed on the board");
      } else if (output->second != *message.exported) {
        fault("-" + message.name + " is not the expected export (" +
              std::to_string(output->second.size()) + " of " +
              std::to_string(message.exported->size()) + " bytes)");
      }
    }
    // A message found twice or not at all goes into neither set of the placement. One with wrong
    // bytes is still placed where it was found, beside its fault.
    if (here && there) {
      fault(message.name + " is there twice: in place and exported");
    } else if (!here && !there) {
      fault(message.name + " is lost: neither in place nor exported");
    } else if (here) {
      found.in_place.insert(message.name);
    } else {
      found.exported.insert(message.name);
      if (message.kind == Kind::kConvert) {
        ++found.converted;
      }
    }
    // Two different names: erasing one leaves the other's iterator valid in one map.
    if (here) {
      sources.erase(source);
    }
    if (there) {
      outputs.erase(output);
    }
  }
  for (const auto& [name, bytes] : sources) {
    fault("stray file " + name + " (" + std::to_string(bytes.size()) + " bytes) in " +
          import_dir.string());
  }
  for (const auto& [name, bytes] : other_outputs) {
    fault("stray file " + name + " (" + std::to_string(bytes.size()) + " bytes) in " +
          output_dir.string());
  }
  // Filled in even when there are faults, so the caller can go on to compare the transcript.
  if (placement != nullptr) {
    *placement = found;
  }
  if (fault_count > 0) {
    return ::testing::AssertionFailure()
           << fault_count << " fault(s) among " << messages.size() << " messages:" << faults.str();
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------

Transcript ParseTranscript(const std::string& out) {
  Transcript transcript;
  // The patterns must match a whole line, and a line that fits none lands in `unknown`, so
  // unexpected output is kept for `TranscriptMatches` to report.
  static const std::regex kSummary(R"(There Were (\d+) Messages Found And (\d+) Converted\.)");
  static const std::regex kFile(
      R"((converted|moved|left|failed) ([^ :]+)( as (-[0-9]{7}))?(: .*)?)");
  static const std::regex kOthers(
      R"([0-9]+ messages? (was|were) (held by another mailmend, which moves (it|them)|gone before (it|they) could be read))");
  for (const std::string& line : SplitLines(out)) {
    std::smatch match;
    if (std::regex_match(line, match, kSummary)) {
      transcript.summary = std::pair{std::stoull(match[1]), std::stoull(match[2])};
    } else if (std::regex_match(line, match, kFile)) {
      // A name listed twice overwrites its outcome here but is added to `order` again;
      // `TranscriptMatches` finds repeats by comparing the two sizes.
      transcript.outcome[match[2]] = match[1];
      transcript.order.push_back(match[2]);
      // Group 4 is the name after "as": "converted 1.MSG as -8206953" stores -8206953 under 1.MSG.
      // Without that part nothing is stored.
      if (match[4].matched) {
        transcript.exported_as[match[2]] = match[4];
      }
    } else if (std::regex_match(line, kOthers)) {
      transcript.others.push_back(line);
    } else {
      transcript.unknown.push_back(line);
    }
  }
  return transcript;
}

namespace {

std::uint64_t CountOf(const Transcript& transcript, const std::string& outcome) {
  return static_cast<std::uint64_t>(
      std::count_if(transcript.outcome.begin(), transcript.outcome.end(),
                    [&](const auto& item) { return item.second == outcome; }));
}

// A count as the audit line shows it: right-aligned in 6, a comma before the hundreds.
std::string AuditCount(std::uint64_t count) {
  std::string digits = std::to_string(count);
  // Works from the right, so an inserted comma does not shift the places still to come: 1234567
  // becomes 1234,567 and then 1,234,567.
  for (std::size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, ",");
  }
  // 42 gets four blanks in front and 1,234 gets one; a longer number is not cut.
  return digits.size() >= 6 ? digits : std::string(6 - digits.size(), ' ') + digits;
}

}  // namespace

::testing::AssertionResult TranscriptMatches(const Transcript& transcript,
                                             const Placement& placement) {
  std::ostringstream faults;
  if (transcript.order.size() != transcript.outcome.size()) {
    faults << "\n  a name is listed more than once";
  }
  for (const auto& [name, outcome] : transcript.outcome) {
    const bool exported = placement.exported.contains(name);
    // Fails in both directions: a message called moved that is still in place, and one called left
    // or failed that was exported.
    if ((outcome == "converted" || outcome == "moved") != exported) {
      faults << "\n  " << outcome << " " << name << " but it is "
             << (exported ? "exported" : "in place");
    }
  }
  // Only exported messages must be listed. One still in place may lack a line, as after a run that
  // was stopped before reaching it.
  for (const std::string& name : placement.exported) {
    if (!transcript.outcome.contains(name)) {
      faults << "\n  " << name << " was exported but the transcript does not list it";
    }
  }
  if (!transcript.unknown.empty()) {
    faults << "\n  unexpected line: " << transcript.unknown.front();
  }
  if (!transcript.summary.has_value()) {
    faults << "\n  no summary line";
  } else if (transcript.summary->first != transcript.order.size() ||
             transcript.summary->second != CountOf(transcript, "converted")) {
    faults << "\n  the summary counts " << transcript.summary->first << " found, "
           << transcript.summary->second << " converted; the transcript lists "
           << transcript.order.size() << " and " << CountOf(transcript, "converted");
  }
  const std::string text = faults.str();
  if (!text.empty()) {
    return ::testing::AssertionFailure() << "transcript and files disagree:" << text;
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> AuditLines(const fs::path& audit_file) {
  const std::string bytes = ReadWholeFile(audit_file.string());
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos) {
      // The mark keeps an unfinished last line from passing `IsAuditLine`. A file of "A", CR LF,
      // "B" gives "A" and "B" with the mark.
      lines.push_back(bytes.substr(at) + "<no CR LF at the end>");
      break;
    }
    lines.push_back(bytes.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

::testing::AssertionResult IsAuditLine(const std::string& line, std::uint64_t found,
                                       std::uint64_t converted) {
  static const std::regex kDated(R"(MAILMEND Pre [ 12]\d:[0-5]\d:[0-5]\d  [ 123]\d )"
                                 R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4}   )");
  const std::string counts =
      AuditCount(found) + " Message Found -> " + AuditCount(converted) + " Converted";
  // The dated part is 37 characters wide: 13 up to the time, 8 for the time, 2 blanks, 11 for the
  // date and 3 blanks. The length is compared first because substr(37) throws on a shorter line.
  if (line.size() != 37 + counts.size() || !std::regex_match(line.substr(0, 37), kDated) ||
      line.substr(37) != counts) {
    return ::testing::AssertionFailure()
           << "audit line \"" << line << "\" is not a run's line ending in \"" << counts << "\"";
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------

std::string ScreenText(const ShownScreen& screen, int row, int column, int width) {
  std::string text;
  for (int at = column; at < column + width; ++at) {
    const ShownCell* cell = CellAt(screen, row, at);
    // A missing cell adds one blank, so the cells after it keep their columns.
    text += cell != nullptr ? cell->ch : " ";
  }
  return text;
}

int CharacterCount(const std::string& text) {
  return static_cast<int>(std::count_if(text.begin(), text.end(), [](char c) {
    // UTF-8 continuation bytes have 10 as their top bits and are skipped: the bytes C3 A9 of one
    // accented letter count as 1. A combining mark counts as a character of its own.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace mailmend::system_test
