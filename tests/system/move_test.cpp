// The move of messages by the real program, on real directories: killed with SIGKILL at
// random moments and run again, two instances at once on the same directories, and output
// directories on other file systems (tmpfs; a FAT through FUSE, which has no hard links and
// no rename that refuses to replace: see fat_system_test.cpp). After every complete run each
// message must be exactly once, in its directory or under a "-" name in the output
// directory, with exactly the expected bytes, and no temporary file is left, on the FAT too.
// MAILMEND_TEST_SEED repeats a seed.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "convert/convert_file.h"
#include "convert/move.h"
#include "convert/places.h"
#include "convert/recovery.h"
#include "fat_mount.h"
#include "posix/linux_file_system.h"
#include "posix/random.h"
#include "test_seed.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mailmend::system_test::TestSeed;

// What a run does first: it recovers what an interrupted run left in `in` and `out`, as
// another instance may do at any moment. Returns 0 or the code of the first error met.
int Recover(const fs::path& in, const fs::path& out) {
  mailmend::posix::LinuxFileSystem files;
  mailmend::posix::SystemRandom random;
  mailmend::convert::Places places(files);
  mailmend::platform::Result error = places.OpenSource(in.string());
  if (error.Ok()) {
    error = places.OpenOutput(out.string());
  }
  if (error.Ok()) {
    error = places.OpenOutputWork();
  }
  if (error.Ok()) {
    error = places.OpenSourceWork();
  }
  if (error.Ok()) {
    error = places.StartJournal(random);
  }
  if (error.Ok()) {
    error = places.Recover(random);
  }
  places.Close();
  return mailmend::platform::NumberOf(error.Code());
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "mailmend-move-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Starts the program with `arguments`, its output into `transcript` (or nowhere). Everything
// the child needs is prepared before the fork: another thread of the test may hold the
// allocator's lock at that instant, and the child must not allocate until it has exec'd.
pid_t Start(const std::vector<std::string>& arguments, const std::string& transcript = "") {
  std::string binary = MAILMEND_BINARY;
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  argv.push_back(binary.data());
  for (std::string& argument : copies) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  // The sanitizers' exit-time leak check means nothing for a process killed mid-run.
  std::vector<std::string> environment = {"ASAN_OPTIONS=detect_leaks=0"};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::string_view(*variable).rfind("ASAN_OPTIONS=", 0) != 0) {
      environment.emplace_back(*variable);
    }
  }
  std::vector<char*> envp;
  for (std::string& variable : environment) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  const std::string output = transcript.empty() ? "/dev/null" : transcript;

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
      ::_exit(126);
    }
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The messages of one test: their names and bytes, and what each should become.
struct Corpus {
  struct Message {
    std::string bytes;
    std::string exported;  // empty: stays
    bool random_name = false;
  };
  std::map<std::string, Message> messages;
  // Exports that were there before the run, under the messages' own names.
  std::map<std::string, std::string> earlier;
};

Corpus MakeCorpus(int count, std::mt19937& random, bool with_taken_names) {
  Corpus corpus;
  for (int i = 0; i < count; ++i) {
    const std::string name = std::to_string(10000 + i) + ".MSG";
    std::string body = "SUBJECT: message " + std::to_string(i) + "\r\n\r\n";
    // Mostly small, a few large enough that a kill can land while they are copied.
    const std::size_t lines = i % 50 == 7 ? 20000 : random() % 20;
    for (std::size_t line = 0; line < lines; ++line) {
      body += "line " + std::to_string(line) + " of message " + std::to_string(i) +
              (line % 3 == 0 ? "\twith a TAB   " : "") + "\r\n";
    }
    Corpus::Message message;
    const std::string address = "user" + std::to_string(i) + "@example.com";
    switch (i % 5) {
      case 0:
        message.bytes = "TO: SYSOP\r\n" + body;
        break;
      case 1:
        message.bytes = "TO: INTERNET: " + address + "\r\n" + body;
        message.exported = message.bytes;
        break;
      default:
        message.bytes = "TO: Some One " + address + "\r\n" + body;
        message.exported = "To: INTERNET: " + address + "\r\n" + body;
        break;
    }
    if (with_taken_names && i % 40 == 2) {
      message.random_name = true;
      corpus.earlier["-" + name] = "an earlier message under the name -" + name + "\r\n";
    }
    corpus.messages[name] = message;
  }
  return corpus;
}

void Place(const Corpus& corpus, const fs::path& in, const fs::path& out) {
  for (const auto& [name, message] : corpus.messages) {
    WriteAll(in / name, message.bytes);
  }
  for (const auto& [name, bytes] : corpus.earlier) {
    WriteAll(out / name, bytes);
  }
}

// What is wrong with the directories after a complete run.
std::vector<std::string> Problems(const Corpus& corpus, const fs::path& in, const fs::path& out) {
  std::vector<std::string> problems;
  std::map<std::string, std::string> by_export;  // export bytes -> message name
  for (const auto& [name, message] : corpus.messages) {
    if (!message.exported.empty()) {
      by_export[message.exported] = name;
    }
  }
  std::map<std::string, int> copies;
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".mailmend-")) {
      problems.push_back("temporary file left: " + name);
      continue;
    }
    if (!name.starts_with("-")) {
      continue;
    }
    const std::string bytes = ReadAll(entry.path());
    if (auto earlier = corpus.earlier.find(name); earlier != corpus.earlier.end()) {
      if (bytes != earlier->second) {
        problems.push_back("earlier export changed: " + name);
      }
      continue;
    }
    auto found = by_export.find(bytes);
    if (found == by_export.end()) {
      problems.push_back("partial or stray file: " + name + " (" + std::to_string(bytes.size()) +
                         " bytes)");
      continue;
    }
    ++copies[found->second];
  }
  for (const auto& [name, message] : corpus.messages) {
    const bool present = fs::exists(in / name);
    if (present && ReadAll(in / name) != message.bytes) {
      problems.push_back("message changed in place: " + name);
    }
    if (message.exported.empty()) {
      if (!present) {
        problems.push_back("message to stay is gone: " + name);
      }
      continue;
    }
    if (present) {
      problems.push_back("message not moved: " + name);
    }
    const int n = copies[name];
    if (n == 0) {
      problems.push_back("message lost: " + name);
    } else if (n > 1) {
      problems.push_back("delivered " + std::to_string(n) + " times: " + name);
    }
  }
  return problems;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size() && i < 20; ++i) {
    text += "  " + lines[i] + "\n";
  }
  if (lines.size() > 20) {
    text += "  ... and " + std::to_string(lines.size() - 20) + " more\n";
  }
  return text;
}

std::vector<std::string> ConversionArguments(const fs::path& in, const fs::path& out) {
  return {"I=" + in.string(), "O=" + out.string()};
}

int RunToEnd(const fs::path& in, const fs::path& out, const std::string& transcript = "") {
  return Wait(Start(ConversionArguments(in, out), transcript));
}

// What the killed runs left in the work directories, for the report of a round that fails:
// each name with its size, and the journals' bytes, each other byte as its number in angle
// brackets.
std::string WorkState(const fs::path& in, const fs::path& out) {
  std::ostringstream state;
  for (const fs::path& dir : {in / ".mailmend", out / ".mailmend"}) {
    std::error_code error;
    state << "  " << dir.string() << ":\n";
    for (const auto& entry : fs::directory_iterator(dir, error)) {
      const std::string name = entry.path().filename().string();
      std::error_code size_error;
      state << "    " << name << " " << fs::file_size(entry.path(), size_error) << "\n";
      if (name.starts_with(".j")) {
        std::string shown;
        for (const char c : ReadAll(entry.path())) {
          shown += (c >= ' ' && c < 127) ? std::string(1, c) : "<" + std::to_string(c & 0xff) + ">";
        }
        state << "      " << shown << "\n";
      }
    }
  }
  return state.str();
}

// Rounds of: start, SIGKILL at a random moment up to `longest_wait` after the start, again;
// stale temporary files cleared as the next run does it; then a run to the end, and the check.
void KillRounds(const fs::path& in, const fs::path& out, int rounds, int messages,
                std::mt19937& random, std::chrono::microseconds longest_wait = 120ms) {
  int kills = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(in);
    fs::create_directories(in);
    for (const auto& entry : fs::directory_iterator(out)) {
      fs::remove_all(entry.path());
    }
    const Corpus corpus = MakeCorpus(messages, random, /*with_taken_names=*/true);
    Place(corpus, in, out);
    for (int kill = 0; kill < 6; ++kill) {
      const pid_t pid = Start(ConversionArguments(in, out));
      std::this_thread::sleep_for(std::chrono::microseconds(
          random() % static_cast<std::uint64_t>(std::max<std::int64_t>(longest_wait.count(), 1))));
      ::kill(pid, SIGKILL);
      if (const int status = Wait(pid); WIFSIGNALED(status)) {
        ++kills;
      }
      ASSERT_EQ(Recover(in, out), 0);
    }
    const std::string left = WorkState(in, out);
    ASSERT_EQ(RunToEnd(in, out), 0);
    const std::vector<std::string> problems = Problems(corpus, in, out);
    EXPECT_TRUE(problems.empty()) << Joined(problems) << "left before the complete run:\n" << left;
  }
  std::cout << "[ killed   ] " << kills << " runs killed mid-way, " << rounds << " rounds of "
            << messages << " messages: each exactly once after the next complete run\n";
}

TEST(MoveSystem, KilledAtRandomMomentsAndRunAgain) {
  TempDir root;
  std::mt19937 random(TestSeed());
  fs::create_directories(root.path() / "out");
  KillRounds(root.path() / "in", root.path() / "out", /*rounds=*/6, /*messages=*/250, random);
}

TEST(MoveSystem, StaleTemporaryFilesAreClearedWhileAMoveIsAlive) {
  // Another instance clearing the output directory again and again never takes a live
  // move's temporary file: the run reports no failure and every message arrives once.
  TempDir root;
  std::mt19937 random(TestSeed());
  const fs::path in = root.path() / "in";
  const fs::path out = root.path() / "out";
  fs::create_directories(in);
  fs::create_directories(out);
  const Corpus corpus = MakeCorpus(300, random, /*with_taken_names=*/false);
  Place(corpus, in, out);
  std::atomic<bool> done = false;
  std::atomic<int> sweeps = 0;
  std::thread clearer([&] {
    while (!done) {
      if (Recover(in, out) != 0) {
        // A listing that meets a file removed meanwhile; the next sweep starts afresh.
      }
      ++sweeps;
    }
  });
  const std::string transcript = (root.path() / "transcript").string();
  const int status = RunToEnd(in, out, transcript);
  done = true;
  clearer.join();
  EXPECT_EQ(status, 0);
  EXPECT_GT(sweeps.load(), 0);
  const std::string lines = ReadAll(transcript);
  EXPECT_EQ(lines.find("failed"), std::string::npos) << lines;
  const std::vector<std::string> problems = Problems(corpus, in, out);
  EXPECT_TRUE(problems.empty()) << Joined(problems);
}

// Two instances started together on the same directories, their transcripts in `scratch`:
// every message moved once, by one of them.
void TwoInstances(const fs::path& in, const fs::path& out, const fs::path& scratch, int messages,
                  std::mt19937& random) {
  fs::create_directories(in);
  fs::create_directories(out);
  const Corpus corpus = MakeCorpus(messages, random, /*with_taken_names=*/true);
  Place(corpus, in, out);
  const std::string first = (scratch / "first").string();
  const std::string second = (scratch / "second").string();
  const pid_t a = Start(ConversionArguments(in, out), first);
  const pid_t b = Start(ConversionArguments(in, out), second);
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);
  const std::vector<std::string> problems = Problems(corpus, in, out);
  EXPECT_TRUE(problems.empty()) << Joined(problems);

  // No message was moved by both; and what the other one held or had taken is no failure:
  // no line tells of one, on standard output or standard error.
  auto moved_by = [](const std::string& transcript) {
    std::set<std::string> names;
    std::istringstream lines(ReadAll(transcript));
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(line.starts_with("failed ") || line.starts_with("mailmend: ")) << line;
      for (const std::string word : {"converted ", "moved "}) {
        if (line.starts_with(word)) {
          // "converted 1.MSG as -8206953": a message whose own name was taken.
          const std::string rest = line.substr(word.size());
          names.insert(rest.substr(0, rest.find(" as -")));
        }
      }
    }
    return names;
  };
  const std::set<std::string> by_first = moved_by(first);
  const std::set<std::string> by_second = moved_by(second);
  std::vector<std::string> both;
  for (const std::string& name : by_first) {
    if (by_second.count(name) != 0) {
      both.push_back(name);
    }
  }
  EXPECT_TRUE(both.empty()) << Joined(both);
  std::size_t movable = 0;
  for (const auto& [name, message] : corpus.messages) {
    movable += message.exported.empty() ? 0u : 1u;
  }
  EXPECT_EQ(by_first.size() + by_second.size(), movable);
}

TEST(MoveSystem, TwoInstancesOnTheSameDirectories) {
  TempDir root;
  std::mt19937 random(TestSeed());
  TwoInstances(root.path() / "in", root.path() / "out", root.path(), /*messages=*/1000, random);
}

// An output directory on a tmpfs of its own, mounted for the test; skipped where the machine
// refuses the mount (not root).
class MountedOutput : public ::testing::Test {
 protected:
  void TearDown() override {
    if (mounted_) {
      if (::umount2(mount_point_.c_str(), MNT_DETACH) != 0) {
        ADD_FAILURE() << "umount " << mount_point_;
      }
    }
  }
  bool MountTmpfs(const fs::path& at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64m") == 0;
    mount_point_ = at.string();
    return mounted_;
  }
  TempDir root_;
  bool mounted_ = false;
  std::string mount_point_;
};

TEST_F(MountedOutput, TmpfsOutputGetsCopiesOfUnchangedMessages) {
  const fs::path in = root_.path() / "in";
  const fs::path out = root_.path() / "out";
  if (!MountTmpfs(out)) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): the copy path is not run";
  }
  std::mt19937 random(TestSeed());
  fs::create_directories(in);
  const Corpus corpus = MakeCorpus(200, random, /*with_taken_names=*/true);
  Place(corpus, in, out);
  ASSERT_EQ(RunToEnd(in, out), 0);
  const std::vector<std::string> problems = Problems(corpus, in, out);
  EXPECT_TRUE(problems.empty()) << Joined(problems);
  // Copies, not links: the export is another file than any message ever was.
  for (const auto& [name, message] : corpus.messages) {
    if (!message.exported.empty() && !message.random_name) {
      EXPECT_EQ(fs::hard_link_count(out / ("-" + name)), 1u) << name;
    }
  }
  KillRounds(in, out, /*rounds=*/2, /*messages=*/200, random);
}

// The output, or both directories, on a FAT through FUSE: no hard links, no rename that
// refuses to replace, no extended attributes. The journal's proof needs none of them: no
// message is delivered twice there either, and no "-" name shows a part of an export.
class MoveOnFat : public mailmend::system_test::OnFat {};

// Small enough for the FUSE driver, whose every create searches the whole directory.
constexpr int kFatMessages = 60;

// A run to the end of a fresh corpus, strictly checked; the time it took, over which the
// kills are then spread.
std::chrono::microseconds WholeRun(const fs::path& in, const fs::path& out, std::mt19937& random) {
  fs::create_directories(in);
  fs::create_directories(out);
  const Corpus corpus = MakeCorpus(kFatMessages, random, /*with_taken_names=*/true);
  Place(corpus, in, out);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunToEnd(in, out), 0);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  const std::vector<std::string> problems = Problems(corpus, in, out);
  EXPECT_TRUE(problems.empty()) << Joined(problems);
  std::cout << "[ on FAT   ] a whole run of " << kFatMessages << " messages took "
            << took.count() / 1000 << " ms\n";
  return took;
}

TEST_F(MoveOnFat, OutputKilledAtRandomMomentsAndRunAgain) {
  TempDir root;
  std::mt19937 random(TestSeed());
  const fs::path in = root.path() / "in";
  const fs::path out = Fat() / "out";
  const std::chrono::microseconds whole = WholeRun(in, out, random);
  KillRounds(in, out, /*rounds=*/3, kFatMessages, random, whole);
}

TEST_F(MoveOnFat, BothDirectoriesKilledAtRandomMomentsAndRunAgain) {
  std::mt19937 random(TestSeed());
  const fs::path in = Fat() / "in";
  const fs::path out = Fat() / "out";
  const std::chrono::microseconds whole = WholeRun(in, out, random);
  KillRounds(in, out, /*rounds=*/3, kFatMessages, random, whole);
}

TEST_F(MoveOnFat, TwoInstancesOnTheSameDirectories) {
  TempDir root;
  std::mt19937 random(TestSeed());
  TwoInstances(root.path() / "in", Fat() / "out", root.path(), kFatMessages, random);
}

}  // namespace
