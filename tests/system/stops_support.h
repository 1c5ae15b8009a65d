// What the tests of the real binary's stops share: temporary directories, a child process
// whose standard output and error are pipes (so the program runs without a terminal), a
// private mount namespace for a tmpfs, the messages of a test with the bytes their exports
// must hold, the one check that every message is there exactly once and complete, the
// transcript and the audit lines, and a detached tmux pane for the runs on a real terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mailmend::system_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// Files and directories

inline std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void WriteBytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// Every name in `dir`, hidden ones included, with its bytes.
inline std::map<std::string, std::string> DirectoryContents(const fs::path& dir) {
  std::map<std::string, std::string> contents;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    contents[entry.path().filename().string()] =
        entry.is_regular_file() ? ReadBytes(entry.path()) : std::string("<not a file>");
  }
  return contents;
}

// A fresh directory of its own under the temporary directory, removed with all it holds.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    std::string pattern = (fs::temp_directory_path() / ("mailmend-" + tag + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) {
      fs::remove_all(path_, ignored);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool Made() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }
  // A subdirectory, made now.
  fs::path Sub(const std::string& name) const {
    const fs::path sub = path_ / name;
    fs::create_directories(sub);
    return sub;
  }

 private:
  fs::path path_;
};

// True when some mount of this process's namespace lies at or below `dir`.
inline bool MountedUnder(const fs::path& dir) {
  std::ifstream mounts("/proc/self/mountinfo");
  const std::string prefix = dir.string();
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    if (mount_point == prefix || mount_point.starts_with(prefix + "/")) {
      return true;
    }
  }
  return false;
}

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

inline std::ostream& operator<<(std::ostream& os, const Ended& ended) {
  os << (ended.timed_out ? "timed out; " : "");
  if (ended.exited) {
    os << "exit status " << ended.status;
  } else {
    os << "killed by signal " << ended.signal;
  }
  return os << "\n--- stdout ---\n" << ended.out << "--- stderr ---\n" << ended.err;
}

// Runs `argv` with standard input from /dev/null and standard output and error into pipes,
// in a process group of its own so that a deadline can end everything it started.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) : argv_(std::move(argv)) {
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};
    if (pipe2(out.data(), O_CLOEXEC) != 0 || pipe2(err.data(), O_CLOEXEC) != 0) {
      return;
    }
    std::vector<char*> args;
    for (std::string& arg : argv_) {
      args.push_back(arg.data());
    }
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      (void)setpgid(0, 0);
      // A test started in the background of a shell inherits SIGINT ignored, and the
      // program rightly keeps an ignored stop signal ignored: it starts as from a terminal.
      for (const int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        (void)signal(stop, SIG_DFL);
      }
      sigset_t none;
      (void)sigemptyset(&none);
      (void)sigprocmask(SIG_SETMASK, &none, nullptr);
      const int null = open("/dev/null", O_RDONLY);
      if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
          dup2(err[1], STDERR_FILENO) < 0) {
        _exit(126);
      }
      execvp(args[0], args.data());
      _exit(127);
    }
    (void)close(out[1]);
    (void)close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      (void)kill(-pid_, SIGKILL);
      int ignored = 0;
      (void)waitpid(pid_, &ignored, 0);
    }
    CloseFd(out_fd_);
    CloseFd(err_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return ended_.out; }

  // Reads the output until `done` holds for the standard output so far; false when the
  // deadline passes or the output ends first.
  bool ReadUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(ended_.out)) {
      if (!Pump(deadline)) {
        return done(ended_.out);
      }
    }
    return true;
  }

  // Reads everything and reaps the child; at the deadline its process group is killed.
  Ended Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Pump(deadline)) {
    }
    if (std::chrono::steady_clock::now() >= deadline && (out_fd_ >= 0 || err_fd_ >= 0)) {
      ended_.timed_out = true;
      (void)kill(-pid_, SIGKILL);
    }
    int status = 0;
    while (!reaped_) {
      const pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_ || (got < 0 && errno != EINTR)) {
        reaped_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline && !ended_.timed_out) {
        ended_.timed_out = true;
        (void)kill(-pid_, SIGKILL);
      }
      std::this_thread::sleep_for(5ms);
    }
    // Whatever is still buffered after the end.
    while (Pump(std::chrono::steady_clock::now() + 100ms)) {
    }
    ended_.exited = WIFEXITED(status);
    ended_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ended_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return ended_;
  }

 private:
  static void CloseFd(int& fd) {
    if (fd >= 0) {
      (void)close(fd);
      fd = -1;
    }
  }

  // One round of reading; false when both pipes are closed or the deadline has passed.
  bool Pump(std::chrono::steady_clock::time_point deadline) {
    if (out_fd_ < 0 && err_fd_ < 0) {
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    std::array<pollfd, 2> fds{pollfd{out_fd_, POLLIN, 0}, pollfd{err_fd_, POLLIN, 0}};
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      return false;
    }
    ReadSome(fds[0], out_fd_, ended_.out);
    ReadSome(fds[1], err_fd_, ended_.err);
    return true;
  }

  static void ReadSome(const pollfd& polled, int& fd, std::string& into) {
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

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  Ended ended_;
};

inline Ended RunToEnd(std::vector<std::string> argv, std::chrono::milliseconds limit = 120s) {
  Child child(std::move(argv));
  if (!child.Started()) {
    return Ended{};
  }
  return child.Wait(limit);
}

// The program's arguments: I=, O= and A= only where given.
inline std::vector<std::string> Mailmend(const fs::path& import_dir, const fs::path& output_dir,
                                         const fs::path& audit_file) {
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
// A private mount namespace

// The words that run a command in a mount namespace of its own, where it may mount a tmpfs
// that nobody else sees and that vanishes with it: as root a plain mount namespace, else a
// user namespace too. Empty, with the reason in `why`, when the machine refuses both.
inline std::vector<std::string> PrivateMountNamespace(std::string& why) {
  TempDir probe("probe");
  if (!probe.Made()) {
    why = "no temporary directory";
    return {};
  }
  std::vector<std::vector<std::string>> tries;
  if (geteuid() == 0) {
    tries.push_back({"unshare", "-m", "--propagation", "private"});
  }
  tries.push_back({"unshare", "-r", "-m", "--propagation", "private"});
  std::string refusals;
  for (const std::vector<std::string>& prefix : tries) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"sh", "-c", "mount -t tmpfs -o size=16k tmpfs \"$1\"", "sh",
                             probe.path().string()});
    const Ended ended = RunToEnd(argv, 30s);
    if (ended.exited && ended.status == 0) {
      return prefix;
    }
    std::string words;
    for (const std::string& word : prefix) {
      words += (words.empty() ? "" : " ") + word;
    }
    refusals += "'" + words + " ... mount -t tmpfs' failed (" +
                (ended.exited ? "exit " + std::to_string(ended.status) : "no exit") +
                "): " + ended.err;
  }
  why = "this machine refuses a private mount namespace with a tmpfs: " + refusals;
  return {};
}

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

// Body lines of about 70 characters until the message holds at least `size` bytes.
inline std::string Body(int number, std::size_t size) {
  std::string body;
  for (int line = 1; body.size() < size; ++line) {
    body += "Line " + std::to_string(line) + " of message " + std::to_string(number) +
            ", words to fill the line up to its usual length....\r\n";
  }
  return body;
}

inline Message MakeMessage(Kind kind, int number, std::size_t body_size = 200) {
  char name[16];
  std::snprintf(name, sizeof name, "%05d.MSG", number);
  const std::string address = "user" + std::to_string(number) + "@example.com";
  const std::string rest =
      "FROM: Sysop\r\nSUBJECT: Note " + std::to_string(number) + "\r\n" + Body(number, body_size);
  Message message;
  message.kind = kind;
  message.name = name;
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
      message.original = "TO: Bob Smith\r\n" + rest;
      break;
  }
  return message;
}

// Messages numbered from 1, their kinds cycling through `pattern`.
inline std::vector<Message> MakeMessages(int count, const std::vector<Kind>& pattern,
                                         std::size_t body_size = 200) {
  std::vector<Message> messages;
  for (int i = 0; i < count; ++i) {
    messages.push_back(
        MakeMessage(pattern[static_cast<std::size_t>(i) % pattern.size()], i + 1, body_size));
  }
  return messages;
}

inline void WriteMessages(const std::vector<Message>& messages, const fs::path& dir) {
  for (const Message& message : messages) {
    WriteBytes(dir / message.name, message.original);
  }
}

// Where the messages were found.
struct Placement {
  std::set<std::string> in_place;  // under their own name, original bytes
  std::set<std::string> exported;  // under their "-" name, export bytes
  int converted = 0;               // exported ones that were rewritten
};

// Every message exactly once and complete: under its own name in `import_dir` with its
// original bytes, or under its "-" name in `output_dir` with the bytes its export must hold
// (a local message only in place), never both, never neither; and nothing else in either
// directory: no temporary file, no partial copy.
inline ::testing::AssertionResult EveryMessageOnceComplete(const std::vector<Message>& messages,
                                                           const fs::path& import_dir,
                                                           const fs::path& output_dir,
                                                           Placement* placement = nullptr) {
  std::map<std::string, std::string> sources = DirectoryContents(import_dir);
  std::map<std::string, std::string> other_outputs;
  if (output_dir != import_dir) {
    other_outputs = DirectoryContents(output_dir);
  }
  // Without an output directory of its own the exports stand beside the messages.
  std::map<std::string, std::string>& outputs = output_dir == import_dir ? sources : other_outputs;
  Placement found;
  std::ostringstream faults;
  int fault_count = 0;
  const auto fault = [&](const std::string& text) {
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
// The transcript and the audit file

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) {
    lines.push_back(line);
  }
  return lines;
}

// What the transcript on standard output says about the run.
struct Transcript {
  std::map<std::string, std::string> outcome;  // name -> "converted", "moved", "left", "failed"
  std::vector<std::string> order;              // the names as they were handled
  std::optional<std::pair<std::uint64_t, std::uint64_t>> summary;  // found, converted
  std::vector<std::string> unknown;                                // lines of no known form
};

inline Transcript ParseTranscript(const std::string& out) {
  Transcript transcript;
  static const std::regex kSummary(R"(There Were (\d+) Messages Found And (\d+) Converted\.)");
  static const std::regex kFile(R"((converted|moved|left|failed) ([^ :]+)(: .*)?)");
  for (const std::string& line : Lines(out)) {
    std::smatch match;
    if (std::regex_match(line, match, kSummary)) {
      transcript.summary = std::pair{std::stoull(match[1]), std::stoull(match[2])};
    } else if (std::regex_match(line, match, kFile)) {
      transcript.outcome[match[2]] = match[1];
      transcript.order.push_back(match[2]);
    } else {
      transcript.unknown.push_back(line);
    }
  }
  return transcript;
}

inline std::uint64_t CountOf(const Transcript& transcript, const std::string& outcome) {
  return static_cast<std::uint64_t>(
      std::count_if(transcript.outcome.begin(), transcript.outcome.end(),
                    [&](const auto& item) { return item.second == outcome; }));
}

// The transcript agrees with the files: what it calls converted or moved was exported,
// what it calls left or failed is in place, each name once, and the summary counts it.
inline ::testing::AssertionResult TranscriptMatches(const Transcript& transcript,
                                                    const Placement& placement) {
  std::ostringstream faults;
  if (transcript.order.size() != transcript.outcome.size()) {
    faults << "\n  a name is listed more than once";
  }
  for (const auto& [name, outcome] : transcript.outcome) {
    const bool exported = placement.exported.contains(name);
    if ((outcome == "converted" || outcome == "moved") != exported) {
      faults << "\n  " << outcome << " " << name << " but it is "
             << (exported ? "exported" : "in place");
    }
  }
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

// A count as the audit line shows it: right-aligned in 6, a comma before the hundreds.
inline std::string AuditCount(std::uint64_t count) {
  std::string digits = std::to_string(count);
  for (std::size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, ",");
  }
  return digits.size() >= 6 ? digits : std::string(6 - digits.size(), ' ') + digits;
}

// The lines of an audit file, each of which must end in CR LF.
inline std::vector<std::string> AuditLines(const fs::path& audit_file) {
  const std::string bytes = ReadBytes(audit_file);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(bytes.substr(at) + "<no CR LF at the end>");
      break;
    }
    lines.push_back(bytes.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// A conversion run's audit line with these counts, at any time of any day.
inline ::testing::AssertionResult IsAuditLine(const std::string& line, std::uint64_t found,
                                              std::uint64_t converted) {
  static const std::regex kDated(R"(MAILMEND Pre [ 12]\d:[0-5]\d:[0-5]\d  [ 123]\d )"
                                 R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4}   )");
  const std::string counts =
      AuditCount(found) + " Message Found -> " + AuditCount(converted) + " Converted";
  if (line.size() != 37 + counts.size() || !std::regex_match(line.substr(0, 37), kDated) ||
      line.substr(37) != counts) {
    return ::testing::AssertionFailure()
           << "audit line \"" << line << "\" is not a run's line ending in \"" << counts << "\"";
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------
// A detached tmux pane

inline std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// A shell command's standard output and status.
inline std::pair<int, std::string> Shell(const std::string& command) {
  const Ended ended = RunToEnd({"sh", "-c", command}, 30s);
  return {ended.exited ? ended.status : -1, ended.out};
}

// An 80x25 tmux pane on a server of its own, killed with the object. The pane runs a shell
// script; `Run` wraps a command so that the pane shows a marker before it, tells whether
// the terminal modes came back unchanged and shows the exit status after it.
class TmuxPane {
 public:
  static bool Available() { return Shell("command -v tmux").first == 0; }

  TmuxPane() {
    static int counter = 0;
    socket_ = "mailmend-stops-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  }
  ~TmuxPane() { (void)Shell(Tmux() + " kill-server 2>/dev/null"); }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // `command` is a shell command; its standard error goes to `err_file`.
  bool Run(const std::string& command, const fs::path& err_file) {
    const std::string script = "echo SHELL-MARKER; before=$(stty -g); " + command + " 2>" +
                               Quoted(err_file.string()) +
                               "; status=$?; [ \"$(stty -g)\" = \"$before\" ] && echo MODES-SAME;"
                               " echo END status=$status; exec sleep 120";
    const std::string start = "LC_ALL=C.UTF-8 " + Tmux() +
                              " new-session -d -s run -x 80 -y 25 -e LANG=C.UTF-8"
                              " -e LC_ALL=C.UTF-8 " +
                              Quoted("sh -c " + Quoted(script));
    return Shell(start).first == 0;
  }

  std::string Capture(bool with_escapes = false) const {
    return Shell(Tmux() + " capture-pane -p " + (with_escapes ? "-e " : "") + "-t run").second;
  }

  std::string Display(const std::string& format) const {
    std::string shown = Shell(Tmux() + " display -p -t run " + Quoted(format)).second;
    while (!shown.empty() && shown.back() == '\n') {
      shown.pop_back();
    }
    return shown;
  }

  bool SendKeys(const std::string& keys) const {
    return Shell(Tmux() + " send-keys -t run " + keys).first == 0;
  }

  // Polls the pane until `shown` holds for its text; false at the deadline, the last
  // capture kept. The program sends its screen at intervals, so a part may come later.
  bool WaitUntil(const std::function<bool(const std::string&)>& shown,
                 std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      last_capture_ = Capture();
      if (shown(last_capture_)) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool WaitForText(const std::string& wanted, std::chrono::milliseconds limit = 20s) {
    return WaitUntil(
        [&](const std::string& text) { return text.find(wanted) != std::string::npos; }, limit);
  }

  const std::string& last_capture() const { return last_capture_; }

  // After the program has ended: the shell's screen is back with its marker, the terminal
  // modes are as before, the alternate screen is off and the cursor is shown.
  void ExpectTerminalRestored() const {
    const std::string text = Capture();
    EXPECT_NE(text.find("SHELL-MARKER\n"), std::string::npos) << text;
    EXPECT_NE(text.find("MODES-SAME"), std::string::npos) << text;
    EXPECT_EQ(Display("#{alternate_on} #{cursor_flag}"), "0 1");
  }

 private:
  std::string Tmux() const { return "tmux -u -L " + Quoted(socket_) + " -f /dev/null"; }

  std::string socket_;
  std::string last_capture_;
};

// The characters of one captured line, each as its UTF-8 bytes.
inline std::vector<std::string> Characters(const std::string& line) {
  std::vector<std::string> characters;
  for (std::size_t i = 0; i < line.size();) {
    const auto lead = static_cast<unsigned char>(line[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    characters.push_back(line.substr(i, length));
    i += length;
  }
  return characters;
}

// The text of screen row `row` from column `column` (both 1-based), `width` characters;
// the columns past the end of a captured line (tmux leaves trailing blanks out) are blanks.
inline std::string ScreenText(const std::string& capture, int row, int column, int width) {
  const std::vector<std::string> rows = Lines(capture);
  const std::vector<std::string> characters =
      static_cast<std::size_t>(row) <= rows.size()
          ? Characters(rows[static_cast<std::size_t>(row - 1)])
          : std::vector<std::string>{};
  std::string text;
  for (int at = column; at < column + width; ++at) {
    const auto index = static_cast<std::size_t>(at - 1);
    text += index < characters.size() ? characters[index] : " ";
  }
  return text;
}

}  // namespace mailmend::system_test
