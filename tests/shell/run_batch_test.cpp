// The run finishes its moves in batches that share their directory syncs: a batch ends
// after 256 moves or half a second, the list keeps the order of the scan, a file that finds
// no free handle while a batch holds its messages open gets another try, and a batch whose
// exports cannot be made durable keeps every one of its messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_devices.h"
#include "shell/command_line.h"
#include "shell/exit_status.h"
#include "shell/run_conversion.h"

namespace mailmend::shell {
namespace {

using fakes::OpKind;
namespace err = platform::err;

enum class Kind { kInternet, kMarked, kLocal };

std::string Name(int n) {
  std::string digits = std::to_string(n);
  return std::string(4 - digits.size(), '0') + digits + ".MSG";
}

std::string Bytes(Kind kind, int n) {
  switch (kind) {
    case Kind::kInternet:
      return "TO: Ann ann" + std::to_string(n) + "@example.com\r\nbody\r\n";
    case Kind::kMarked:
      return "TO: INTERNET: bob" + std::to_string(n) + "@example.com\r\nbody\r\n";
    case Kind::kLocal:
      break;
  }
  return "TO: SYSOP\r\nbody\r\n";
}

// A board's message directories on the fakes, and what a run did to them.
class Board {
 public:
  Board() {
    fake.files.AddDirectory("/in");
    fake.files.AddDirectory("/out");
    fake.console.SetInteractive(false);
  }

  // Messages 1, 2, ... of the kinds in `pattern`, over and over.
  void AddMessages(int count, const std::vector<Kind>& pattern) {
    for (int n = 1; n <= count; ++n) {
      fake.files.AddFile("/in/" + Name(n),
                         Bytes(pattern[static_cast<std::size_t>(n - 1) % pattern.size()], n));
    }
  }
  int Run() {
    platform::Platform bundle = fake.Bundle();
    const std::vector<std::string> arguments = {"I=/in", "O=/out"};
    const std::string tail = BuildCommandTail(arguments);
    RunConversion run(bundle, tail, ReadWords(tail));
    return run.Run();
  }
  std::uint64_t SyncsOf(const std::string& dir) const {
    std::uint64_t syncs = 0;
    for (const fakes::TraceEntry& step : fake.files.Trace()) {
      if (step.kind == OpKind::kSyncDirectory && step.path == dir && step.result == err::kNone)
        ++syncs;
    }
    return syncs;
  }
  // The names in the order the run opened them, each once.
  std::vector<std::string> OpenedInOrder() const {
    std::vector<std::string> names;
    for (const fakes::TraceEntry& step : fake.files.Trace()) {
      if (step.kind == OpKind::kOpen && step.path.starts_with("/in/")) {
        const std::string name = step.path.substr(4);
        if (names.empty() || names.back() != name)
          names.push_back(name);
      }
    }
    return names;
  }
  // The names of the transcript's entries, in its order.
  std::vector<std::string> Listed() const {
    std::vector<std::string> names;
    for (const std::string& line : fake.console.OutLines()) {
      const std::size_t blank = line.find(' ');
      if (line.ends_with(".MSG") && blank != std::string::npos)
        names.push_back(line.substr(blank + 1));
    }
    return names;
  }

  fakes::FakePlatform fake;
};

TEST(RunBatch, MovesShareTheirDirectorySyncsAndTheListKeepsTheOrderOfTheScan) {
  const struct {
    const char* what;
    int messages;
    std::vector<Kind> pattern;
    std::int32_t hundredths_per_reading;
    std::uint64_t batches;
  } cases[] = {
      {"one move", 1, {Kind::kInternet}, 0, 1},
      {"256 moves: one full batch", 256, {Kind::kInternet}, 0, 1},
      {"257 moves: a second batch", 257, {Kind::kInternet}, 0, 2},
      {"moves among files left alone", 600, {Kind::kInternet, Kind::kLocal, Kind::kMarked}, 0, 2},
      {"slow files: a batch ends after half a second", 5, {Kind::kInternet}, 60, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    board.fake.clock.AdvanceOnEachReading(c.hundredths_per_reading);
    board.AddMessages(c.messages, c.pattern);

    EXPECT_EQ(board.Run(), exit_status::kNormal);
    // Once for each step: the exports written (the output's work directory), the messages
    // aside (their directory and its work directory), the exports published (the output
    // directory), the messages removed (the work directory they went through). Once a run:
    // each directory with its work directory, the work directory with the journal's claim,
    // and at the end the one that held the journal.
    EXPECT_EQ(board.SyncsOf("/in"), c.batches + 1);
    EXPECT_EQ(board.SyncsOf("/in/.mailmend"), 2 * c.batches + 1);
    EXPECT_EQ(board.SyncsOf("/out"), c.batches + 1);
    EXPECT_EQ(board.SyncsOf("/out/.mailmend"), c.batches + 1);
    EXPECT_EQ(board.Listed(), board.OpenedInOrder());
    EXPECT_EQ(board.Listed().size(), static_cast<std::size_t>(c.messages));
    for (int n = 1; n <= c.messages; ++n) {
      const Kind kind = c.pattern[static_cast<std::size_t>(n - 1) % c.pattern.size()];
      EXPECT_EQ(board.fake.files.Exists("/in/" + Name(n)), kind == Kind::kLocal) << Name(n);
      EXPECT_EQ(board.fake.files.Exists("/out/-" + Name(n)), kind != Kind::kLocal) << Name(n);
    }
    EXPECT_EQ(board.fake.files.OpenHandles(), 0u);
  }
}

TEST(RunBatch, AFileThatFindsNoFreeHandleIsTriedAgainOnceTheBatchIsDone) {
  Board board;
  board.AddMessages(20, {Kind::kInternet});
  // Room for the two directories and their work directories, the listing, a few waiting
  // messages and one being moved.
  board.fake.files.SetMaxOpenHandles(10);
  EXPECT_EQ(board.Run(), exit_status::kNormal);
  EXPECT_TRUE(board.fake.files.List("/in").empty());
  EXPECT_EQ(board.fake.files.List("/out").size(), 20u);
  EXPECT_EQ(board.fake.console.OutLines().back(), "There Were 20 Messages Found And 20 Converted.");
  EXPECT_TRUE(board.fake.console.ErrLines().empty());
}

TEST(RunBatch, ABatchWhoseExportsCannotBeMadeDurableKeepsEveryMessage) {
  Board board;
  board.AddMessages(3, {Kind::kInternet});
  // The one sync of the output's work directory that makes the names of the batch's exports
  // durable (after the three of the run's start, for the work directories and the journal's
  // claim): the whole batch is undone.
  board.fake.files.FailNext(OpKind::kSyncDirectory, err::kGeneralFailure, /*skip=*/3);
  EXPECT_EQ(board.Run(), exit_status::kMessagesFailed);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(board.fake.files.ReadFile("/in/" + Name(n)), Bytes(Kind::kInternet, n));
  }
  EXPECT_TRUE(board.fake.files.List("/out").empty());
  EXPECT_EQ(
      board.fake.console.OutLines(),
      (std::vector<std::string>{
          "failed 0001.MSG: General Failure", "failed 0002.MSG: General Failure",
          "failed 0003.MSG: General Failure", "There Were 3 Messages Found And 0 Converted."}));
  ASSERT_EQ(board.fake.console.ErrLines().size(), 3u);
  EXPECT_EQ(board.fake.console.ErrLines()[0],
            "Not exported: /in/0001.MSG stays where it was: 31 - General Failure "
            "(Input/output error)");
}

}  // namespace
}  // namespace mailmend::shell
