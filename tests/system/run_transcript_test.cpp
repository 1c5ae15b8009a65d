// The program without a terminal to draw on: standard output a pipe, or a terminal that
// cannot draw (TERM dumb or unset). It draws nothing, sounds nothing, does not pause, and
// writes a transcript: one line per list entry, then the run summary, or the usage text.
// The messages used here are addressed to local users, so every run leaves them alone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/golden_text.h"
#include "message_dir.h"
#include "platform/ignore.h"
#include "tmux_session.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using mailmend::fakes::GoldenUsageText;
using mailmend::system_test::ListingOrder;
using mailmend::system_test::LocalMessageText;
using mailmend::system_test::MarkedScript;
using mailmend::system_test::MessageName;
using mailmend::system_test::Quoted;
using mailmend::system_test::ReadWholeFile;
using mailmend::system_test::SplitLines;
using mailmend::system_test::TempDir;
using mailmend::system_test::TmuxAvailable;
using mailmend::system_test::TmuxSession;
using mailmend::system_test::UniqueName;
using mailmend::system_test::WriteLocalMessage;
using mailmend::system_test::WriteLocalMessages;
namespace fs = std::filesystem;

// Only a safety net: whether the program paused is read from the waits it made, never
// from how long it took, which a busy machine stretches.
constexpr auto kRunLimit = 120s;

bool StraceAvailable() {
  static const bool available =
      mailmend::system_test::RunCommand("strace -o /dev/null true").status == 0;
  return available;
}

// The words that run a command under strace, its waits written to `trace`. The leak check
// of a sanitized build cannot run under a tracer, so it is left out there (the other tests
// of the binary keep it).
std::vector<std::string> TracingWaits(const fs::path& trace) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string options =
      (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) +
      "detect_leaks=0";
  std::vector<std::string> words = {"strace", "-f", "-qq", "-o", trace.string()};
  words.insert(words.end(), {"-E", "ASAN_OPTIONS=" + options});
  words.insert(words.end(), {"-e", "trace=poll,ppoll,select,pselect6,nanosleep,clock_nanosleep"});
  return words;
}

// The longest wait that the traced program asked for, in milliseconds (0 for none): a
// poll's timeout, or the time of a sleep or of a ppoll or pselect. -1 for a wait without
// a limit (a poll for a key or for room in a pipe). A pause is a wait of seconds.
long long LongestWait(const fs::path& trace) {
  static const std::regex kPoll(R"(\bpoll\(.*, (-?[0-9]+)(\)| <unfinished))");
  static const std::regex kSeconds(
      R"(\b(ppoll|pselect6|nanosleep|clock_nanosleep)\(.*tv_sec=([0-9]+))");
  long long longest = 0;
  std::ifstream file(trace);
  for (std::string line; std::getline(file, line);) {
    std::smatch match;
    if (std::regex_search(line, match, kPoll)) {
      longest = std::max(longest, std::stoll(match[1]));
    } else if (std::regex_search(line, match, kSeconds)) {
      longest = std::max(longest, std::stoll(match[2]) * 1000);
    }
  }
  return longest;
}

struct Finished {
  bool ended = false;  // within the limit; otherwise the program was killed
  bool exited = false;
  int exit_status = -1;
  std::string out;
  std::string err;
  // The longest wait the program made, in milliseconds, where strace could tell it.
  std::optional<long long> longest_wait;
};

// A pipe end the test is done with; a failing close changes nothing it reads.
void CloseEnd(int fd) {
  mailmend::platform::Ignore(
      close(fd), "the test is done with this end; a failing close changes nothing it reads");
}

// Runs the binary with `arguments`, standard input from /dev/null and standard output and
// error into two pipes, and collects both until it ends or `limit` passes. A `locale` is
// given to the program as LC_ALL; without one it has this process's environment. Where
// strace is there, the program runs under it and its longest wait is read from its trace.
Finished RunBinary(const std::vector<std::string>& arguments, std::chrono::milliseconds limit,
                   const char* locale = nullptr) {
  Finished finished;
  std::array<int, 2> out_pipe{-1, -1};
  std::array<int, 2> err_pipe{-1, -1};
  if (pipe2(out_pipe.data(), O_CLOEXEC) != 0)
    return finished;
  if (pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    CloseEnd(out_pipe[0]);
    CloseEnd(out_pipe[1]);
    return finished;
  }
  posix_spawn_file_actions_t actions;
  bool prepared = posix_spawn_file_actions_init(&actions) == 0;
  const bool made = prepared;
  prepared =
      prepared &&
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO) == 0;

  const TempDir trace_dir("mailmend-waits");
  const fs::path trace = trace_dir.path() / "waits";
  std::vector<std::string> words;
  if (StraceAvailable() && !trace_dir.path().empty())
    words = TracingWaits(trace);
  words.push_back(MAILMEND_BINARY);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (locale == nullptr || std::string_view(*variable).rfind("LC_ALL=", 0) != 0)
      variables.emplace_back(*variable);
  }
  if (locale != nullptr)
    variables.push_back(std::string("LC_ALL=") + locale);
  std::vector<char*> envp;
  for (std::string& variable : variables)
    envp.push_back(variable.data());
  envp.push_back(nullptr);

  pid_t child = -1;
  const int spawned =
      prepared ? posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data()) : -1;
  if (made) {
    mailmend::platform::Ignore(posix_spawn_file_actions_destroy(&actions),
                               "the child has started or failed already");
  }
  CloseEnd(out_pipe[1]);
  CloseEnd(err_pipe[1]);
  if (spawned != 0) {
    CloseEnd(out_pipe[0]);
    CloseEnd(err_pipe[0]);
    return finished;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&finished.out, &finished.err};
  int open_pipes = 2;
  bool in_time = true;
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      in_time = false;
      break;
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0)
      break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      std::array<char, 4096> buffer{};
      const ssize_t got = read(fds[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
      } else {
        CloseEnd(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0)
      CloseEnd(fd.fd);
  }
  if (!in_time) {
    mailmend::platform::Ignore(
        kill(child, SIGKILL),
        "past the limit the test has failed already; it is only cleared away");
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child)
    return finished;
  finished.ended = in_time;
  finished.exited = WIFEXITED(status);
  finished.exit_status = finished.exited ? WEXITSTATUS(status) : -1;
  if (words.front() == "strace")
    finished.longest_wait = LongestWait(trace);
  return finished;
}

// The program made no pause: no wait of a second or more.
void ExpectNoPause(const std::optional<long long>& longest_wait, const std::string& out) {
  if (!longest_wait) {
    std::cout << "[ note     ] strace is not there: whether the program paused is not checked\n";
    return;
  }
  EXPECT_LT(*longest_wait, 1000) << "the program waited " << *longest_wait
                                 << " ms: a pause was not skipped\n"
                                 << out;
}

std::string Summary(int found, int converted) {
  return "There Were " + std::to_string(found) + " Messages Found And " +
         std::to_string(converted) + " Converted.";
}

// The transcript lines of files left alone, in the order the directory lists them; only
// the names in `messages` are expected there.
std::vector<std::string> LeftLines(const fs::path& directory,
                                   const std::set<std::string>& messages) {
  std::vector<std::string> lines;
  for (const std::string& name : ListingOrder(directory)) {
    if (messages.count(name) != 0)
      lines.push_back("left " + name);
  }
  return lines;
}

void ExpectEndedNormally(const Finished& finished) {
  EXPECT_TRUE(finished.ended) << "still running after " << kRunLimit.count() << " s\n"
                              << finished.out;
  ExpectNoPause(finished.longest_wait, finished.out);
  EXPECT_TRUE(finished.exited);
  EXPECT_EQ(finished.exit_status, 0);
  EXPECT_EQ(finished.err, "");
}

// Entries that are not message files: a subdirectory (holding a message of its own), a
// name that begins with "-" (an earlier run's copy), a symbolic link to a message and a
// hidden file. Returns false when one could not be made.
bool AddEntriesThatAreNotMessages(const fs::path& directory, const fs::path& link_target) {
  std::error_code error;
  fs::create_directory(directory / "SUBDIR", error);
  if (error || !WriteLocalMessage(directory / "SUBDIR" / "INSIDE.MSG", 900))
    return false;
  if (!WriteLocalMessage(directory / "-00901.MSG", 901) ||
      !WriteLocalMessage(directory / ".HIDDEN.MSG", 902))
    return false;
  fs::create_symlink(link_target, directory / "LINK.MSG", error);
  return !error;
}

class Transcript : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    import_ = temp_.path() / "in";
    output_ = temp_.path() / "out";
    ASSERT_TRUE(fs::create_directory(import_));
    ASSERT_TRUE(fs::create_directory(output_));
  }

  TempDir temp_{"mailmend-transcript"};
  fs::path import_;
  fs::path output_;
};

TEST_F(Transcript, ListsEveryMessageInListingOrderThenTheSummary) {
  constexpr int kMessages = 100;
  ASSERT_TRUE(WriteLocalMessages(import_, kMessages));
  ASSERT_TRUE(AddEntriesThatAreNotMessages(import_, import_ / MessageName(1)));
  std::set<std::string> messages;
  for (int number = 1; number <= kMessages; ++number)
    messages.insert(MessageName(number));

  const Finished finished =
      RunBinary({"I=" + import_.string(), "O=" + output_.string()}, kRunLimit);
  ExpectEndedNormally(finished);
  std::vector<std::string> expected = LeftLines(import_, messages);
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kMessages));
  expected.push_back(Summary(kMessages, 0));
  EXPECT_EQ(SplitLines(finished.out), expected);
  EXPECT_EQ(finished.out.back(), '\n');

  // Nothing was moved or changed, the skipped entries included.
  for (int number = 1; number <= kMessages; ++number) {
    EXPECT_EQ(ReadWholeFile((import_ / MessageName(number)).string()), LocalMessageText(number));
  }
  EXPECT_EQ(ReadWholeFile((import_ / "-00901.MSG").string()), LocalMessageText(901));
  EXPECT_EQ(ReadWholeFile((import_ / "SUBDIR" / "INSIDE.MSG").string()), LocalMessageText(900));
  EXPECT_TRUE(fs::is_symlink(import_ / "LINK.MSG"));
  EXPECT_TRUE(ListingOrder(output_).empty());
}

TEST_F(Transcript, OutputDirectoryDefaultsToTheImportDirectory) {
  ASSERT_TRUE(WriteLocalMessages(import_, 3));
  const Finished finished = RunBinary({"I=" + import_.string()}, kRunLimit);
  ExpectEndedNormally(finished);
  std::vector<std::string> expected =
      LeftLines(import_, {MessageName(1), MessageName(2), MessageName(3)});
  expected.push_back(Summary(3, 0));
  EXPECT_EQ(SplitLines(finished.out), expected);
  EXPECT_EQ(ListingOrder(import_).size(), 3u);
}

struct EmptyCase {
  const char* name;
  // Fills the scanned directory, which is made beforehand unless `missing`; `outside` is a
  // message elsewhere. False on failure.
  bool (*fill)(const fs::path& directory, const fs::path& outside);
  bool missing;
};

void PrintTo(const EmptyCase& value, std::ostream* out) {
  *out << value.name;
}

class NothingToTake : public Transcript, public ::testing::WithParamInterface<EmptyCase> {};

TEST_P(NothingToTake, EndsWithBothCountsZero) {
  const fs::path scanned = temp_.path() / "scanned";
  const fs::path outside = import_ / "OUTSIDE.MSG";
  ASSERT_TRUE(WriteLocalMessage(outside, 1));
  if (!GetParam().missing) {
    ASSERT_TRUE(fs::create_directory(scanned));
    ASSERT_TRUE(GetParam().fill(scanned, outside));
  }
  const Finished finished =
      RunBinary({"I=" + scanned.string(), "O=" + output_.string()}, kRunLimit);
  if (GetParam().missing) {
    // The run still ends with its summary, but says why nothing was found, and fails.
    EXPECT_TRUE(finished.ended);
    ExpectNoPause(finished.longest_wait, finished.out);
    EXPECT_TRUE(finished.exited);
    EXPECT_EQ(finished.exit_status, 66);
    EXPECT_EQ(finished.err,
              "mailmend: I=" + scanned.string() + ": Path Not Found (No such file or directory)\n");
  } else {
    ExpectEndedNormally(finished);
  }
  EXPECT_EQ(finished.out, Summary(0, 0) + "\n");
  EXPECT_TRUE(ListingOrder(output_).empty());
  EXPECT_EQ(ReadWholeFile(outside.string()), LocalMessageText(1));
}

INSTANTIATE_TEST_SUITE_P(
    Directories, NothingToTake,
    ::testing::Values(
        EmptyCase{"Missing", [](const fs::path&, const fs::path&) { return true; }, true},
        EmptyCase{"Empty", [](const fs::path&, const fs::path&) { return true; }, false},
        EmptyCase{"OnlyEntriesThatAreNotMessages", AddEntriesThatAreNotMessages, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct UsageCase {
  const char* name;
  bool with_output_and_audit;
  // Words that name no directory to scan are a mistake; no words at all ask for the text.
  int status;
  const char* locale;  // LC_ALL of the program
  const char* bar;     // the bar between the contact lines' two columns
};

void PrintTo(const UsageCase& value, std::ostream* out) {
  *out << value.name;
}

class UsageTranscript : public Transcript, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTranscript, FormatLineThenTheExplanationAndNothingTouched) {
  const fs::path audit = temp_.path() / "AUDIT.TXT";
  std::vector<std::string> arguments;
  if (GetParam().with_output_and_audit)
    arguments = {"O=" + output_.string(), "A=" + audit.string()};
  const Finished finished = RunBinary(arguments, kRunLimit, GetParam().locale);
  EXPECT_TRUE(finished.ended);
  // Nobody to hear the alert or to wait for.
  ExpectNoPause(finished.longest_wait, finished.out);
  EXPECT_TRUE(finished.exited);
  EXPECT_EQ(finished.exit_status, GetParam().status);
  EXPECT_EQ(finished.err, "");

  const std::vector<std::string> lines = SplitLines(finished.out);
  // The usage screen's text as its golden file has it, with the locale's bar.
  const std::string bar = GetParam().bar;
  std::vector<std::string> expected = GoldenUsageText(MAILMEND_SOURCE_DIR "/tests");
  ASSERT_EQ(expected.size(), 15u);
  for (std::string& line : expected) {
    if (const std::size_t at = line.find("\xe2\x94\x82"); at != std::string::npos)
      line.replace(at, 3, bar);
  }
  if (bar == "|") {
    for (char c : finished.out)
      ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "not ASCII:\n" << finished.out;
  }
  EXPECT_EQ(lines, expected) << finished.out;

  EXPECT_FALSE(fs::exists(audit));
  EXPECT_TRUE(ListingOrder(output_).empty());
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, UsageTranscript,
    ::testing::Values(UsageCase{"NoArguments", false, 0, "C.UTF-8", "\xe2\x94\x82"},
                      UsageCase{"OnlyOutputAndAudit", true, 64, "C.UTF-8", "\xe2\x94\x82"},
                      UsageCase{"NoArgumentsWithoutUtf8", false, 0, "C", "|"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A terminal that cannot draw gets the transcript too, and the shell's screen is left as
// it was: no alternate screen, no pause.
struct DumbCase {
  const char* name;
  const char* environment;  // the env(1) words that set up TERM
};

void PrintTo(const DumbCase& value, std::ostream* out) {
  *out << value.name;
}

class TranscriptOnDumbTerminal : public ::testing::TestWithParam<DumbCase> {
 protected:
  void SetUp() override {
    if (!TmuxAvailable())
      GTEST_SKIP() << "tmux is not installed: a terminal that cannot draw is not tested";
    ASSERT_FALSE(temp_.path().empty());
    session_ = std::make_unique<TmuxSession>(UniqueName("mailmend-dumb"));
  }
  void TearDown() override { session_.reset(); }

  TempDir temp_{"mailmend-dumb"};
  std::unique_ptr<TmuxSession> session_;
};

TEST_P(TranscriptOnDumbTerminal, WritesTheTranscriptWithoutPausing) {
  constexpr int kMessages = 5;
  const fs::path import = temp_.path() / "in";
  const fs::path err_file = temp_.path() / "stderr";
  ASSERT_TRUE(fs::create_directory(import));
  ASSERT_TRUE(WriteLocalMessages(import, kMessages));
  std::set<std::string> messages;
  for (int number = 1; number <= kMessages; ++number)
    messages.insert(MessageName(number));

  // The waits the program makes are traced, where strace is there: a pause would be one of
  // seconds.
  const fs::path trace = temp_.path() / "waits";
  std::string tracing;
  if (StraceAvailable()) {
    for (const std::string& word : TracingWaits(trace))
      tracing += Quoted(word) + " ";
  }
  const std::string command = std::string("env ") + GetParam().environment + " " + tracing +
                              Quoted(MAILMEND_BINARY) + " I=" + Quoted(import.string());
  ASSERT_TRUE(session_->Start(MarkedScript(command, err_file.string())));
  ASSERT_TRUE(session_->WaitForText("END status=0", kRunLimit)) << "the program failed\n"
                                                                << session_->LastCapture();
  ExpectNoPause(StraceAvailable() ? std::optional<long long>(LongestWait(trace)) : std::nullopt,
                session_->Capture());

  std::vector<std::string> expected = {"SHELL-MARKER"};
  const std::vector<std::string> left = LeftLines(import, messages);
  expected.insert(expected.end(), left.begin(), left.end());
  expected.push_back(Summary(kMessages, 0));
  expected.push_back("MODES-SAME");
  expected.push_back("END status=0");
  std::vector<std::string> shown = session_->CaptureLines();
  while (!shown.empty() && shown.back().empty())
    shown.pop_back();
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(session_->Display("#{alternate_on} #{cursor_flag}"), "0 1");
  EXPECT_EQ(ReadWholeFile(err_file.string()), "");
}

INSTANTIATE_TEST_SUITE_P(Terms, TranscriptOnDumbTerminal,
                         ::testing::Values(DumbCase{"Dumb", "TERM=dumb"},
                                           DumbCase{"Unset", "-u TERM"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
