// The watch as a real process on real file systems: a writer process beside it, messages
// written in steps, the ends of a watch, and watchers killed at random beside another watcher
// and runs from cron: every message exactly once.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "message_dir.h"
#include "race_support.h"
#include "stops_support.h"
#include "test_seed.h"

namespace mailmend::system_test {
namespace {

using namespace std::chrono_literals;

// The file systems the watch is run on: ext4 where the temporary directory is, and tmpfs.
std::vector<fs::path> WatchedBases() {
  std::vector<fs::path> bases{fs::temp_directory_path()};
  if (fs::is_directory("/dev/shm")) {
    bases.emplace_back("/dev/shm");
  }
  return bases;
}

// Writes `message` as a board does: the first half, a close, then the rest and a close.
void WriteInSteps(const fs::path& file, const std::string& bytes) {
  for (const std::string_view part : {std::string_view(bytes).substr(0, bytes.size() / 2),
                                      std::string_view(bytes).substr(bytes.size() / 2)}) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    ASSERT_EQ(::close(fd), 0);
  }
}

// A writer process: the messages written in steps, one after another.
pid_t StartWriter(const std::vector<Message>& messages, const fs::path& dir,
                  std::chrono::milliseconds between) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const Message& message : messages) {
      WriteInSteps(dir / message.name, message.original);
      std::this_thread::sleep_for(between);
    }
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

std::vector<std::string> Watcher(const fs::path& in, const fs::path& out,
                                 std::vector<std::string> more = {}) {
  std::vector<std::string> argv{MAILMEND_BINARY, "I=" + in.string(), "O=" + out.string(),
                                "--watch"};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

TEST(WatchSystem, AWriterProcessMessagesAreEachMovedOnceAsTheySettle) {
  for (const fs::path& base : WatchedBases()) {
    SCOPED_TRACE(base.string());
    TempDir dir("mailmend-watch", base);
    const fs::path in = SubDir(dir, "in");
    const fs::path out = SubDir(dir, "out");
    const fs::path flag = dir.path() / "mail.flg";
    const std::vector<Message> messages = MakeMessages(30, {Kind::kConvert, Kind::kMarked});
    Child watcher(Watcher(in, out, {"--settle=1", "--flag=" + flag.string()}));
    ASSERT_TRUE(watcher.Started());
    // The first pass's summary: the watch is set up.
    ASSERT_TRUE(watcher.ReadUntil(
        [](const std::string& so_far) { return Count(so_far, "There Were") >= 1; }, 60s));
    const pid_t writer = StartWriter(messages, in, 20ms);
    ASSERT_EQ(Reap(writer), 0);
    ASSERT_TRUE(watcher.ReadUntil(
        [&](const std::string& so_far) {
          return Count(so_far, "converted ") + Count(so_far, "moved ") >= messages.size();
        },
        120s))
        << watcher.OutSoFar();
    ASSERT_EQ(::kill(watcher.pid(), SIGTERM), 0);
    const Ended ended = watcher.Wait(60s);
    EXPECT_EQ(ended.signal, SIGTERM) << ended;
    EXPECT_EQ(ended.err,
              "mailmend: interrupted by signal 15; the watch ended after the pass in "
              "hand\n");
    EXPECT_TRUE(EveryMessageOnceComplete(messages, in, out));
    EXPECT_TRUE(fs::exists(flag));
    // No message was seen half written: each was taken whole, once.
    EXPECT_EQ(Count(ended.out, "left "), 0u) << ended.out;
  }
}

struct EndCase {
  const char* name;
  int status;
  std::string told;
};

TEST(WatchSystem, AWatchWhoseDirectoryGoesAwayEndsSoThatItsServiceRestartsIt) {
  const std::vector<EndCase> cases = {
      {"the import directory removed", 66, "the directory went away"},
      {"the import directory renamed", 66, "the directory went away"},
      {"the output directory removed, then a message", 73, "no message can be moved there"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("mailmend-watch-end");
    const fs::path in = SubDir(dir, "in");
    const fs::path out = SubDir(dir, "out");
    Child watcher(Watcher(in, out, {"--settle=0"}));
    ASSERT_TRUE(watcher.ReadUntil(
        [](const std::string& so_far) { return Count(so_far, "There Were") >= 1; }, 60s));
    const std::string name = c.name;
    if (name == "the import directory removed") {
      fs::remove_all(in);
    } else if (name == "the import directory renamed") {
      fs::rename(in, dir.path() / "elsewhere");
    } else {
      fs::remove_all(out);
      WriteBytes(in / "1.MSG", MakeMessage(Kind::kConvert, 1).original);
    }
    const Ended ended = watcher.Wait(60s);
    EXPECT_TRUE(ended.exited) << ended;
    EXPECT_EQ(ended.status, c.status) << ended;
    EXPECT_NE(ended.err.find(c.told), std::string::npos) << ended.err;
  }
}

// Watchers killed at random moments beside another watcher and runs from cron, while a writer
// writes: at the end (a last run after everything), every message is in the output once.
TEST(WatchSystem, WatchersKilledAtRandomBesideAnotherAndCronRunsMoveEveryMessageOnce) {
  std::mt19937 random(TestSeed());
  TempDir dir("mailmend-watch-kill");
  const fs::path in = SubDir(dir, "in");
  const fs::path out = SubDir(dir, "out");
  const int count = 300;
  const std::vector<Message> messages = MakeMessages(count, {Kind::kConvert, Kind::kMarked});
  const pid_t writer = StartWriter(messages, in, 3ms);
  auto start = [&] {
    return std::make_unique<Child>(Watcher(in, out, {"--settle=0", "--watch=1"}));
  };
  std::unique_ptr<Child> steady = start();
  std::unique_ptr<Child> killed = start();
  int kills = 0;
  int cron_runs = 0;
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until) {
    Jitter(random, 150ms);
    ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
    const Ended ended = killed->Wait(60s);
    EXPECT_EQ(ended.signal, SIGKILL) << ended;
    ++kills;
    killed = start();
    if (random() % 3 == 0) {
      const Ended cron = RunToEnd({MAILMEND_BINARY, "I=" + in.string(), "O=" + out.string()});
      EXPECT_TRUE(cron.exited) << cron;
      ++cron_runs;
    }
  }
  ASSERT_EQ(Reap(writer), 0);
  for (Child* watcher : {steady.get(), killed.get()}) {
    ASSERT_EQ(::kill(watcher->pid(), SIGTERM), 0);
    const Ended ended = watcher->Wait(60s);
    EXPECT_EQ(ended.signal, SIGTERM) << ended;
  }
  // What a killed watcher left is recovered by the next run; then every message is there once.
  const Ended last = RunToEnd({MAILMEND_BINARY, "I=" + in.string(), "O=" + out.string()});
  EXPECT_TRUE(last.exited && last.status == 0) << last;
  EXPECT_TRUE(EveryMessageOnceComplete(messages, in, out));
  Figure("watch_kills", std::to_string(count) + " messages, " + std::to_string(kills) +
                            " watchers killed beside a steady one, " + std::to_string(cron_runs) +
                            " cron runs: every message once");
}

}  // namespace
}  // namespace mailmend::system_test
