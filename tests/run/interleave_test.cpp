// Runs of the program interleaved on one machine, each in a process of its own: two feeds into
// one output, one of them paused before each of its operations while the other runs whole,
// then killed; two and three runs of one feed recovering a dead run's journal, each paused
// while the next one runs; a lost reply on every kind of call the move makes; a failure on
// each step of an undo; a run that stays alive with a delivery published but its message not
// removed. Afterwards, and again after a complete run of every feed, every message is there
// exactly once: where it was if it stays, else as one export with its bytes, in the output
// directory or in the spool that a gateway collected into meanwhile. No "-" file is partial or
// stray, no work directory is left, and nothing that a live run showed as moved is anywhere
// but moved.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "convert/convert_file.h"
#include "convert/convert_test_support.h"
#include "fakes/fake_file_system.h"
#include "fakes/manual_clock.h"
#include "platform/error_state.h"
#include "run/message_run.h"
#include "run_support.h"

namespace mailmend::run {
namespace {

using convert::Outcome;
using convert::testing::IsMoved;
using convert::testing::ScriptedRandom;
using fakes::FakeFileSystem;
using fakes::FakeProcess;
using fakes::FaultInjectingFileSystem;
using fakes::OpKind;
using fakes::TraceEntry;
using testing::Joined;
namespace err = platform::err;

const std::string kOutput = "/net";
const std::string kSpool = "/spool";
const std::string kWork = "/.mailmend";

// One message of a feed, and its export's bytes; empty when it stays.
struct Message {
  std::string name;
  std::string bytes;
  std::string exported;
};

// A board's directory of outgoing messages, converted into kOutput.
struct Feed {
  std::string source;
  std::vector<Message> messages;
};

struct Layout {
  std::string what;
  std::vector<Feed> feeds;
  // The output on FAT through FUSE: no hard links, no marks, no rename that refuses to
  // replace, no sync of the whole file system.
  bool fat = false;
  BatchPolicy batches = kShippedBatches;
};

// Two feeds of a message to convert, one moved unchanged and one local each; both have a
// 1.MSG, so that the later of the two exports may find its name taken and go under seven
// random digits.
Feed FeedA() {
  return {"/a",
          {{"1.MSG", "TO: Ann ann@example.com\r\nSUBJECT: a one\r\n",
            "To: INTERNET: ann@example.com\r\nSUBJECT: a one\r\n"},
           {"2.MSG", "TO: INTERNET: bob@example.com\r\nSUBJECT: a two\r\n",
            "TO: INTERNET: bob@example.com\r\nSUBJECT: a two\r\n"},
           {"3.MSG", "TO: SYSOP\r\nSUBJECT: a three\r\n", ""}}};
}
Feed FeedB() {
  return {"/b",
          {{"1.MSG", "TO: Cy cy@example.com\r\nSUBJECT: b one\r\n",
            "To: INTERNET: cy@example.com\r\nSUBJECT: b one\r\n"},
           {"5.MSG", "TO: USENET: dee@example.com\r\nSUBJECT: b five\r\n",
            "TO: USENET: dee@example.com\r\nSUBJECT: b five\r\n"},
           {"6.MSG", "TO: SYSOP\r\nSUBJECT: b six\r\n", ""}}};
}

Layout FeedsLayout(bool fat, BatchPolicy batches = kShippedBatches) {
  return {std::string(fat ? "two feeds into FAT" : "two feeds") +
              (batches.moves == 1 ? ", batches of one" : ""),
          {FeedA(), FeedB()},
          fat,
          batches};
}

void Prepare(FakeFileSystem& files, const Layout& layout) {
  if (layout.fat) {
    fakes::MountOptions fat;
    fat.rename_noreplace = false;
    fat.file_system_sync_refused = true;
    files.Mount(kOutput, fat);
  } else {
    files.AddDirectory(kOutput);
  }
  files.AddDirectory(kSpool);
  for (const Feed& feed : layout.feeds) {
    for (const Message& message : feed.messages) {
      files.AddFile(feed.source + "/" + message.name, message.bytes);
    }
  }
}

RunRequest RequestFor(const Layout& layout, const Feed& feed) {
  return testing::Conversion(feed.source, kOutput, layout.batches);
}

// What a run showed as moved while its process was alive: each must be moved for good.
using Shown = std::set<std::string>;

// How a run is made beyond its request: the file clock when it starts, and what else looks
// at each file as it is told.
struct Watch {
  std::int64_t file_clock_ns = 0;
  std::function<void(const std::string&, const Outcome&)> on_handled;
};

// One run of `request` made by `process`; what it shows as moved while `process` lives goes
// to `shown`.
testing::Told RunFeed(FaultInjectingFileSystem& process, const RunRequest& request,
                      std::uint32_t seed, Shown* shown, const Watch& watch = {}) {
  ScriptedRandom random(seed);
  fakes::ManualClock clock;
  if (watch.file_clock_ns != 0) {
    clock.SetFileClock(watch.file_clock_ns);
  }
  fakes::ManualStopSignal stop;
  testing::Recorder recorder;
  recorder.on_handled = [&](const std::string& name, const Outcome& outcome) {
    if (shown != nullptr && !process.Killed() && IsMoved(outcome) && outcome.error.Ok()) {
      shown->insert(request.scanned + "/" + name);
    }
    if (watch.on_handled) {
      watch.on_handled(name, outcome);
    }
  };
  MessageRun pass(RunDevices{.files = process, .random = random, .time = clock, .stop = stop},
                  request, recorder);
  pass.Run();  // what it returns is told to the recorder too
  return recorder.told;
}

// A gateway's pass: every "-" file of the output is copied into the spool and removed.
void Collect(FakeFileSystem& files) {
  for (const std::string& name : files.List(kOutput)) {
    if (!name.starts_with("-")) {
      continue;
    }
    const std::string path = kOutput + "/" + name;
    const std::optional<std::string> bytes = files.ReadFile(path);
    if (!bytes) {
      continue;
    }
    files.AddFile(kSpool + "/" + std::to_string(files.List(kSpool).size()) + name, *bytes);
    files.RemoveEntry(path);
  }
}

// Whether some file of `dir` or of its work directory holds `bytes`: a message put back
// stands under its name or a spare one, and one on its way out waits aside.
bool HeldIn(const FakeFileSystem& files, const std::string& dir, const std::string& bytes) {
  for (const std::string& in : {dir, dir + kWork}) {
    for (const std::string& name : files.List(in)) {
      if (files.ReadFile(in + "/" + name) == bytes) {
        return true;
      }
    }
  }
  return false;
}

std::string Listed(const FakeFileSystem& files, const std::string& dir) {
  std::string names;
  for (const std::string& name : files.List(dir)) {
    names += " " + name;
  }
  return names;
}

// What is wrong with the files now. `complete`: a complete run of every feed has been made
// since, so every message must be moved or at its name, and nothing of a run's may be left.
std::vector<std::string> Problems(const FakeFileSystem& files, const Layout& layout, bool complete,
                                  const Shown& shown) {
  std::vector<std::string> problems;
  std::map<std::string, int> copies;
  auto count = [&](const std::string& dir, bool spool) {
    for (const std::string& name : files.List(dir)) {
      const std::string path = dir + "/" + name;
      if (!spool && !name.starts_with("-")) {
        if (complete || name != kWork.substr(1)) {
          problems.push_back("left in the output: " + path + Listed(files, path));
        }
        continue;
      }
      const std::string bytes = files.ReadFile(path).value_or("<not a file>");
      bool known = false;
      for (const Feed& feed : layout.feeds) {
        for (const Message& message : feed.messages) {
          if (!message.exported.empty() && bytes == message.exported) {
            ++copies[feed.source + "/" + message.name];
            known = true;
          }
        }
      }
      if (!known) {
        problems.push_back("partial or stray file " + path + ": \"" + bytes + "\"");
      }
    }
  };
  count(kOutput, false);
  count(kSpool, true);
  for (const Feed& feed : layout.feeds) {
    for (const std::string& name : files.List(feed.source)) {
      bool known = false;
      for (const Message& message : feed.messages) {
        known = known || message.name == name;
      }
      if (complete && !known) {
        const std::string path = feed.source + "/" + name;
        problems.push_back("left in the source: " + path + Listed(files, path));
      }
    }
    for (const Message& message : feed.messages) {
      const std::string path = feed.source + "/" + message.name;
      const std::optional<std::string> at_name = files.ReadFile(path);
      if (at_name && *at_name != message.bytes) {
        problems.push_back("message changed: " + path);
      }
      const bool held =
          at_name == message.bytes || (!complete && HeldIn(files, feed.source, message.bytes));
      const int exports = copies[path];
      if (message.exported.empty()) {
        if (!held) {
          problems.push_back("message to stay is gone: " + path);
        }
        continue;
      }
      if (!held && exports == 0) {
        problems.push_back("message lost: " + path);
      }
      if (exports > 1) {
        problems.push_back("delivered " + std::to_string(exports) + " times: " + path);
      }
      if (shown.contains(path) && (held || exports == 0)) {
        problems.push_back("shown as moved, yet not moved: " + path);
      }
      if (complete && held) {
        problems.push_back("message not moved: " + path);
      }
    }
  }
  return problems;
}

void Append(std::vector<std::string>& to, const std::string& when,
            const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) {
    to.push_back(when + problem);
  }
}

// A complete run of every feed, from feed `first` on, each in the main process with random
// draws of its own; then what is wrong with the files, and what the runs told that they
// should not have met.
std::vector<std::string> CompleteRuns(FakeFileSystem& files, const Layout& layout,
                                      std::size_t first = 0) {
  std::vector<std::string> problems;
  for (std::size_t n = 0; n < layout.feeds.size(); ++n) {
    const Feed& feed = layout.feeds[(first + n) % layout.feeds.size()];
    const testing::Told told = RunFeed(files, RequestFor(layout, feed),
                                       static_cast<std::uint32_t>(10000 + 1000 * n), nullptr);
    for (const std::string& problem : told.problems) {
      problems.push_back("the complete run of " + feed.source + " told " + problem);
    }
    for (const auto& [name, outcome] : told.handled) {
      if (outcome.error.Failed()) {
        problems.push_back("the complete run of " + feed.source + " failed " + name + ": " +
                           std::string(outcome.error.Text()));
      }
    }
  }
  Append(problems, "after the complete runs: ", Problems(files, layout, true, {}));
  return problems;
}

// How many trials found a message lost, and how many one delivered twice.
struct Tally {
  std::uint64_t trials = 0;
  std::uint64_t lost = 0;
  std::uint64_t doubled = 0;

  // Counts one trial by its problems, and fails the test with them when there are any.
  void Count(const std::string& trial, const std::vector<std::string>& problems) {
    ++trials;
    bool any_lost = false;
    bool any_doubled = false;
    for (const std::string& problem : problems) {
      any_lost = any_lost || problem.find("message lost: ") != std::string::npos ||
                 problem.find("message to stay is gone: ") != std::string::npos;
      any_doubled = any_doubled || problem.find("delivered ") != std::string::npos;
    }
    lost += any_lost ? 1u : 0u;
    doubled += any_doubled ? 1u : 0u;
    if (!problems.empty()) {
      ADD_FAILURE() << trial << ":\n" << Joined(problems);
    }
  }
  void Print(const std::string& what) const {
    std::cout << "[ figure   ] " << trials << " " << what << ": " << lost << " lost, " << doubled
              << " doubled\n";
  }
};

// Whether `path` is a file of a move's in the work directory of `dir`: a temporary export in
// the output's, a message taken aside in a source's; not the journal or its claim.
bool IsMoveFileIn(const std::string& path, const std::string& dir) {
  TraceEntry step;
  step.path = path;
  return platform::ParentOf(path) == dir + kWork && !convert::testing::IsJournalUpkeep(step);
}

bool IsRename(const TraceEntry& step) {
  return step.kind == OpKind::kRename || step.kind == OpKind::kRenameReplacing;
}

// The first operation after `after` that `is` picks.
const TraceEntry* FirstAfter(const std::vector<TraceEntry>& trace, std::uint64_t after,
                             const std::function<bool(const TraceEntry&)>& is) {
  for (const TraceEntry& step : trace) {
    if (step.number > after && is(step)) {
      return &step;
    }
  }
  return nullptr;
}

// The operations of a run of `feed` alone on a fresh machine.
std::vector<TraceEntry> CleanTrace(const Layout& layout, const Feed& feed) {
  FakeFileSystem files;
  Prepare(files, layout);
  const std::unique_ptr<FakeProcess> process = files.NewProcess();
  Shown shown;
  RunFeed(*process, RequestFor(layout, feed), 0, &shown);
  EXPECT_EQ(Problems(files, layout, false, shown), std::vector<std::string>{});
  return process->Trace();
}

// --- Two feeds into one output, one killed before each of its operations -------------------

// What feed B's run does while feed A's run waits before one of its operations.
struct Meeting {
  const char* name;
  bool b_while_a_waits;  // B runs whole inside A's wait
  bool a_killed;         // then A is killed there; else it goes on
  bool b_after;          // B runs once A's run is over
};

const Meeting kMeetings[] = {
    {"BWhileAWaitsThenAKilled", true, true, false},
    {"AKilledThenB", false, true, true},
    {"BWhileAWaitsThenAGoesOn", true, false, false},
};

struct FeedsCase {
  Meeting meeting;
  Layout layout;
};

// A name of letters and digits alone, as a test's name must be.
std::string NameOf(const std::string& words) {
  std::string name;
  bool capital = true;
  for (const char c : words) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      capital = true;
      continue;
    }
    name += capital ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    capital = false;
  }
  return name;
}

void PrintTo(const FeedsCase& c, std::ostream* out) {
  *out << c.meeting.name << ", " << c.layout.what;
}

class TwoFeeds : public ::testing::TestWithParam<FeedsCase> {};

// Feed A's run waits before each of its operations in turn, holding whatever it holds then,
// while feed B's run into the same output goes as the meeting says; then a gateway's pass and
// a complete run of each feed.
TEST_P(TwoFeeds, OneWaitsAtEachOperationWhileTheOtherRuns) {
  const FeedsCase& c = GetParam();
  const Layout& layout = c.layout;
  const Feed& a = layout.feeds[0];
  const Feed& b = layout.feeds[1];
  const std::uint64_t operations = CleanTrace(layout, a).size();
  ASSERT_GT(operations, 50u);
  Tally tally;
  for (std::uint64_t k = 1; k <= operations; ++k) {
    FakeFileSystem files;
    Prepare(files, layout);
    const std::unique_ptr<FakeProcess> pa = files.NewProcess();
    const std::unique_ptr<FakeProcess> pb = files.NewProcess();
    Shown shown;
    bool waited = false;
    pa->BeforeOperation(k, [&](FakeFileSystem&) {
      waited = true;
      if (c.meeting.b_while_a_waits) {
        RunFeed(*pb, RequestFor(layout, b), 500, &shown);
      }
      if (c.meeting.a_killed) {
        pa->Kill();
      }
    });
    RunFeed(*pa, RequestFor(layout, a), 0, &shown);
    if (c.meeting.b_after) {
      RunFeed(*pb, RequestFor(layout, b), 500, &shown);
    }
    std::vector<std::string> problems;
    if (!waited) {
      problems.push_back("A never reached the operation");
    }
    if (pb->OpenHandles() != 0 || (!c.meeting.a_killed && pa->OpenHandles() != 0)) {
      problems.push_back("a run that ended left handles open");
    }
    Append(problems, "after the meeting: ", Problems(files, layout, false, shown));
    Collect(files);
    Append(problems, "", CompleteRuns(files, layout));
    tally.Count("A waiting before its operation " + std::to_string(k), problems);
  }
  tally.Print(std::string(layout.what) + ", " + c.meeting.name + ", A waiting before each of " +
              std::to_string(operations) + " operations");
}

std::vector<FeedsCase> FeedsCases() {
  std::vector<FeedsCase> cases;
  for (const Layout& layout :
       {FeedsLayout(false), FeedsLayout(true), FeedsLayout(false, testing::BatchesOf(1))}) {
    for (const Meeting& meeting : kMeetings) {
      cases.push_back({meeting, layout});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Meetings, TwoFeeds, ::testing::ValuesIn(FeedsCases()),
                         [](const ::testing::TestParamInfo<FeedsCase>& param) {
                           return std::string(param.param.meeting.name) +
                                  NameOf(param.param.layout.what);
                         });

// --- Recoveries of a dead run, interleaved -------------------------------------------------

Layout OneFeed() {
  return {"one feed", {FeedA()}, false, kShippedBatches};
}

// Every path the machine holds, with each file's bytes.
void StateOf(const FakeFileSystem& files, const std::string& dir, std::string& out) {
  for (const std::string& name : files.List(dir)) {
    const std::string path = (dir == "/" ? "" : dir) + "/" + name;
    if (const std::optional<std::string> bytes = files.ReadFile(path)) {
      out += path + " " + *bytes + "\n";
    } else {
      out += path + "/\n";
      StateOf(files, path, out);
    }
  }
}

// The machine with a run of the layout's first feed killed just after its operation `k1`.
void KillAfter(FakeFileSystem& files, const Layout& layout, std::uint64_t k1, Shown& shown) {
  Prepare(files, layout);
  const std::unique_ptr<FakeProcess> dead = files.NewProcess();
  dead->BeforeOperation(k1 + 1, [&dead](FakeFileSystem&) { dead->Kill(); });
  RunFeed(*dead, RequestFor(layout, layout.feeds[0]), 0, &shown);
}

// The points after which a kill of the run leaves a state of its own: a kill after a look,
// a read or a sync (the machine goes on) leaves what a kill just before it leaves, and what
// comes after depends on that state alone.
std::vector<std::uint64_t> DeadStates(const Layout& layout) {
  const std::uint64_t operations = CleanTrace(layout, layout.feeds[0]).size();
  std::set<std::string> seen;
  std::vector<std::uint64_t> points;
  for (std::uint64_t k1 = 1; k1 < operations; ++k1) {
    FakeFileSystem files;
    Shown shown;
    KillAfter(files, layout, k1, shown);
    std::string state;
    StateOf(files, "/", state);
    for (const std::string& path : shown) {
      state += "shown " + path + "\n";
    }
    if (seen.insert(state).second) {
      points.push_back(k1);
    }
  }
  return points;
}

// A run that waits before its operation `at` while the next run of the chain goes, then is
// killed there or goes on.
struct Wait {
  std::uint64_t at;
  bool killed;
};

// Run `n` of a chain of runs of the layout's first feed, each in a process of its own: it waits
// as waits[n] says while run n + 1 goes; the last run goes whole. `reached` counts the waits
// that came.
void Chain(FakeFileSystem& files, const Layout& layout, const std::vector<Wait>& waits,
           std::size_t n, Shown& shown, std::size_t& reached, std::vector<std::string>& problems) {
  const std::unique_ptr<FakeProcess> process = files.NewProcess();
  if (n < waits.size()) {
    process->BeforeOperation(waits[n].at, [&, n](FakeFileSystem&) {
      ++reached;
      Chain(files, layout, waits, n + 1, shown, reached, problems);
      if (waits[n].killed) {
        process->Kill();
      }
    });
  }
  RunFeed(*process, RequestFor(layout, layout.feeds[0]), static_cast<std::uint32_t>(100 * (n + 1)),
          &shown);
  if (!process->Killed() && process->OpenHandles() != 0) {
    problems.push_back("run " + std::to_string(n + 1) + " of the chain left handles open");
  }
}

// A dead run killed after its operation `k1`, then the chain of `waits` recovering it, a
// gateway's pass, and a complete run.
std::vector<std::string> Recoveries(const Layout& layout, std::uint64_t k1,
                                    const std::vector<Wait>& waits, std::size_t& reached) {
  FakeFileSystem files;
  Shown shown;
  KillAfter(files, layout, k1, shown);
  std::vector<std::string> problems;
  reached = 0;
  Chain(files, layout, waits, 0, shown, reached, problems);
  Append(problems, "after the recoveries: ", Problems(files, layout, false, shown));
  Collect(files);
  Append(problems, "", CompleteRuns(files, layout));
  return problems;
}

std::string Described(std::uint64_t k1, const std::vector<Wait>& waits) {
  std::string text = "dead after its operation " + std::to_string(k1);
  const char* const runs[] = {"X", "Y", "Z"};
  for (std::size_t n = 0; n < waits.size(); ++n) {
    text += std::string(", ") + runs[n] + " waiting before its operation " +
            std::to_string(waits[n].at) + (waits[n].killed ? " and killed" : " and going on");
  }
  return text;
}

// A slice of the dead states.
struct RecoveryCase {
  std::string name;
  std::uint64_t part;
  std::uint64_t parts;
};

void PrintTo(const RecoveryCase& c, std::ostream* out) {
  *out << c.name;
}

std::vector<RecoveryCase> Slices(const std::string& name, std::uint64_t parts) {
  std::vector<RecoveryCase> cases;
  for (std::uint64_t part = 0; part < parts; ++part) {
    cases.push_back({name + "Part" + std::to_string(part + 1), part, parts});
  }
  return cases;
}

std::string SliceName(const ::testing::TestParamInfo<RecoveryCase>& param) {
  return param.param.name;
}

class TwoRecoveries : public ::testing::TestWithParam<RecoveryCase> {};

// Every state a kill of the run can leave; recovery X waits before each of its operations
// while recovery Y runs whole, then X is killed or goes on.
TEST_P(TwoRecoveries, OneWaitsAtEachOperationWhileTheOtherRuns) {
  const RecoveryCase& c = GetParam();
  const Layout layout = OneFeed();
  const std::vector<std::uint64_t> dead = DeadStates(layout);
  Tally tally;
  for (std::size_t d = dead.size() * c.part / c.parts; d < dead.size() * (c.part + 1) / c.parts;
       ++d) {
    for (std::uint64_t j = 1;; ++j) {
      std::size_t reached = 0;
      for (const bool killed : {true, false}) {
        const std::vector<Wait> waits = {{j, killed}};
        const std::vector<std::string> problems = Recoveries(layout, dead[d], waits, reached);
        if (reached == 0) {
          break;
        }
        tally.Count(Described(dead[d], waits), problems);
      }
      if (reached == 0) {
        break;
      }
    }
  }
  tally.Print("pairs of recoveries over " + std::to_string(dead.size()) +
              " dead states (this slice's share)");
}

INSTANTIATE_TEST_SUITE_P(DeadStates, TwoRecoveries, ::testing::ValuesIn(Slices("Slice", 4)),
                         SliceName);

// The dead states from the first export written to the last change of a work directory: those
// that leave moves to recover.
std::vector<std::uint64_t> DeadStatesWithMoves(const Layout& layout) {
  const std::vector<TraceEntry> trace = CleanTrace(layout, layout.feeds[0]);
  const TraceEntry* first = FirstAfter(trace, 0, [](const TraceEntry& step) {
    return step.kind == OpKind::kWrite && IsMoveFileIn(step.path, kOutput);
  });
  std::uint64_t last = 0;
  for (const TraceEntry& step : trace) {
    if ((step.kind == OpKind::kRemove || IsRename(step)) &&
        platform::ParentOf(step.path).ends_with(kWork)) {
      last = step.number;
    }
  }
  std::vector<std::uint64_t> points;
  for (const std::uint64_t k1 : DeadStates(layout)) {
    if (first != nullptr && k1 >= first->number && k1 < last) {
      points.push_back(k1);
    }
  }
  return points;
}

class ThreeRecoveries : public ::testing::TestWithParam<RecoveryCase> {};

// A dead state with moves to recover; recovery X waits before every kStride-th of its
// operations while recovery Y runs, and Y waits before every kStride-th of its own while Z
// runs whole; then X and Y are both killed, or both go on. Each dead state starts its strides
// at offsets of its own, so that over the states every operation of X and of Y is waited at.
TEST_P(ThreeRecoveries, EachWaitsWhileTheNextRuns) {
  constexpr std::uint64_t kStride = 8;
  const RecoveryCase& c = GetParam();
  const Layout layout = OneFeed();
  const std::vector<std::uint64_t> dead = DeadStatesWithMoves(layout);
  ASSERT_FALSE(dead.empty());
  Tally tally;
  for (std::size_t d = dead.size() * c.part / c.parts; d < dead.size() * (c.part + 1) / c.parts;
       ++d) {
    for (std::uint64_t j = 1 + d % kStride;; j += kStride) {
      std::size_t reached = 0;
      for (std::uint64_t i = 1 + d * 3 % kStride;; i += kStride) {
        for (const bool killed : {true, false}) {
          const std::vector<Wait> waits = {{j, killed}, {i, killed}};
          const std::vector<std::string> problems = Recoveries(layout, dead[d], waits, reached);
          if (reached < 2) {
            break;
          }
          tally.Count(Described(dead[d], waits), problems);
        }
        if (reached < 2) {
          break;
        }
      }
      if (reached == 0) {
        break;
      }
    }
  }
  tally.Print("triples of recoveries over " + std::to_string(dead.size()) +
              " dead states with moves, every " + std::to_string(kStride) +
              "th operation (this slice's share)");
}

INSTANTIATE_TEST_SUITE_P(DeadStates, ThreeRecoveries, ::testing::ValuesIn(Slices("Slice", 4)),
                         SliceName);

// --- A lost reply on every kind of call -------------------------------------------------

// The codes a call that took effect may report: a general failure always, and what a retry
// of a request that was carried out meets; for a create under a lock, also the lock that
// another run took first, in the instant between the file's creation and its lock (POSIX
// opens, then locks).
std::vector<platform::ErrorCode> LostReplyCodes(OpKind kind) {
  std::vector<platform::ErrorCode> codes = {err::kGeneralFailure};
  switch (kind) {
    case OpKind::kCreate:
      codes.push_back(err::kFileExists);
      codes.push_back(err::kDiskFull);
      codes.push_back(err::kLocked);
      break;
    case OpKind::kMakeDirectory:
      codes.push_back(err::kFileExists);
      codes.push_back(err::kDiskFull);
      break;
    case OpKind::kWrite:
    case OpKind::kSyncData:
    case OpKind::kClose:
      codes.push_back(err::kDiskFull);
      break;
    case OpKind::kRemove:
    case OpKind::kRemoveDirectory:
    case OpKind::kRenameReplacing:
      codes.push_back(err::kFileNotFound);
      break;
    case OpKind::kRename:
      codes.push_back(err::kFileExists);
      codes.push_back(err::kFileNotFound);
      break;
    default:
      break;
  }
  return codes;
}

// The machine that the run whose reply is lost starts on: fresh, or with a run of feed A
// killed just before it removed its first message aside, its exports published, so that the
// lost reply comes in the recovery's calls too.
struct LostReplyCase {
  Layout layout;
  bool after_dead_run;
};

void PrintTo(const LostReplyCase& c, std::ostream* out) {
  *out << c.layout.what << (c.after_dead_run ? ", after a dead run" : "");
}

// Where the dead run of a LostReplyCase is killed: after this operation; 0 for none.
std::uint64_t DeadRunEnd(const LostReplyCase& c) {
  if (!c.after_dead_run) {
    return 0;
  }
  const std::vector<TraceEntry> trace = CleanTrace(c.layout, c.layout.feeds[0]);
  const TraceEntry* removal = FirstAfter(trace, 0, [](const TraceEntry& step) {
    return step.kind == OpKind::kRemove && IsMoveFileIn(step.path, "/a");
  });
  return removal == nullptr ? 0 : removal->number - 1;
}

// Feed A's run on the machine of `c`, made by a process of its own, with the reply of its call
// `step` lost as `code` (`before` calls of that kind succeeded before it), or with no reply
// lost where `step` is null; then the complete runs. Its trace goes to `trace`.
std::vector<std::string> LostReply(const LostReplyCase& c, std::uint64_t dead_end,
                                   const TraceEntry* step, std::uint64_t before,
                                   platform::ErrorCode code,
                                   std::vector<TraceEntry>* trace = nullptr) {
  const Layout& layout = c.layout;
  FakeFileSystem files;
  Shown shown;
  if (dead_end != 0) {
    KillAfter(files, layout, dead_end, shown);
  } else {
    Prepare(files, layout);
  }
  // A process of its own, which ends before the complete runs: an open whose reply is lost
  // leaves a handle that the program never got, which only the process's end closes.
  std::unique_ptr<FakeProcess> faulted = files.NewProcess();
  if (step != nullptr) {
    faulted->ReportAfterDoing(step->kind, code, static_cast<int>(before));
  }
  RunFeed(*faulted, RequestFor(layout, layout.feeds[0]), 100, &shown);
  std::vector<std::string> problems;
  if (step != nullptr) {
    const std::vector<TraceEntry>& made = faulted->Trace();
    if (made.size() < step->number || made[step->number - 1].result != code) {
      problems.push_back("the reply was not lost where the clean run made the call");
    }
    const bool opens = step->kind == OpKind::kOpen || step->kind == OpKind::kCreate ||
                       step->kind == OpKind::kOpenDirectory;
    if (!opens && faulted->OpenHandles() != 0) {
      problems.push_back(std::to_string(faulted->OpenHandles()) + " handles left open");
    }
  }
  if (trace != nullptr) {
    *trace = faulted->Trace();
  }
  faulted.reset();
  Append(problems, "after the lost reply: ", Problems(files, layout, false, shown));
  Append(problems, "", CompleteRuns(files, layout, 1));
  return problems;
}

class LostReplies : public ::testing::TestWithParam<LostReplyCase> {};

// Feed A's run with the reply of one call lost (the call takes effect, then reports a
// failure), for each call of every kind that its clean run makes and that succeeds there;
// then feed B's complete run and A's.
TEST_P(LostReplies, EachCallTakesEffectAndReportsAFailure) {
  const LostReplyCase& c = GetParam();
  const std::uint64_t dead_end = DeadRunEnd(c);
  ASSERT_EQ(dead_end != 0, c.after_dead_run);
  std::vector<TraceEntry> clean;
  ASSERT_EQ(LostReply(c, dead_end, nullptr, 0, platform::err::kNone, &clean),
            std::vector<std::string>{});
  // For each successful call: its kind, and how many of that kind succeeded before it.
  std::map<OpKind, std::uint64_t> succeeded;
  std::set<OpKind> kinds;
  Tally tally;
  for (const TraceEntry& step : clean) {
    if (step.result != err::kNone) {
      continue;
    }
    const std::uint64_t before = succeeded[step.kind]++;
    kinds.insert(step.kind);
    for (const platform::ErrorCode code : LostReplyCodes(step.kind)) {
      tally.Count("the reply of operation " + std::to_string(step.number) + " (" +
                      std::string(fakes::OpKindName(step.kind)) + " " + step.path + ") lost as " +
                      std::to_string(platform::NumberOf(code)),
                  LostReply(c, dead_end, &step, before, code));
    }
  }
  std::string names;
  for (const OpKind kind : kinds) {
    names += " " + std::string(fakes::OpKindName(kind));
  }
  std::cout << "[ kinds    ] " << kinds.size() << " kinds of call:" << names << "\n";
  tally.Print("lost replies, " + c.layout.what + (c.after_dead_run ? ", after a dead run" : ""));
}

std::vector<LostReplyCase> LostReplyCases() {
  std::vector<LostReplyCase> cases;
  for (const bool after_dead_run : {false, true}) {
    for (const Layout& layout :
         {FeedsLayout(false), FeedsLayout(true), FeedsLayout(false, testing::BatchesOf(1))}) {
      cases.push_back({layout, after_dead_run});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Outputs, LostReplies, ::testing::ValuesIn(LostReplyCases()),
                         [](const ::testing::TestParamInfo<LostReplyCase>& param) {
                           return NameOf(param.param.layout.what) +
                                  (param.param.after_dead_run ? "AfterADeadRun" : "");
                         });

// --- An error on each step of an undo ---------------------------------------------------

// The first message that the clean run took aside: the rename into the source's work
// directory.
const TraceEntry* FirstAside(const std::vector<TraceEntry>& trace, const std::string& source) {
  return FirstAfter(trace, 0, [&](const TraceEntry& step) {
    return IsRename(step) && IsMoveFileIn(step.to, source);
  });
}

// What makes the batch undo a move before its export is published, set on the run of feed A
// whose clean trace is `clean`: returns the operation that provokes it (0: none found), and
// mends `expected` where the message itself is changed.
struct Provocation {
  const char* name;
  std::function<std::uint64_t(FakeProcess&, const std::vector<TraceEntry>&, Layout& expected)> arm;
};

// The sync of `dir` that follows the first message's rename aside fails.
std::uint64_t FailSyncAfterAside(FakeProcess& process, const std::vector<TraceEntry>& clean,
                                 const std::string& dir) {
  const TraceEntry* aside = FirstAside(clean, "/a");
  const TraceEntry* sync =
      aside == nullptr ? nullptr : FirstAfter(clean, aside->number, [&](auto& step) {
        return step.kind == OpKind::kSyncDirectory && step.path == dir;
      });
  if (sync == nullptr) {
    return 0;
  }
  process.FailOperation(sync->number, err::kGeneralFailure);
  return sync->number;
}

std::vector<Provocation> Provocations() {
  return {
      {"MessageChangedAside",
       [](FakeProcess& process, const std::vector<TraceEntry>& clean,
          Layout& expected) -> std::uint64_t {
         const TraceEntry* aside = FirstAside(clean, "/a");
         if (aside == nullptr) {
           return 0;
         }
         // The board appends to the message it still has open, just after the rename.
         const std::string path = aside->to;
         process.BeforeOperation(aside->number + 1, [path](FakeFileSystem& machine) {
           machine.AppendToFile(path, "more\r\n");
         });
         for (Message& message : expected.feeds[0].messages) {
           if (expected.feeds[0].source + "/" + message.name == aside->path) {
             message.bytes += "more\r\n";
             message.exported += "more\r\n";
           }
         }
         return aside->number + 1;
       }},
      {"SourceSyncFails", [](FakeProcess& process, const std::vector<TraceEntry>& clean,
                             Layout&) { return FailSyncAfterAside(process, clean, "/a"); }},
      {"SourceWorkSyncFails",
       [](FakeProcess& process, const std::vector<TraceEntry>& clean, Layout&) {
         return FailSyncAfterAside(process, clean, "/a" + kWork);
       }},
      {"PublicationFails",
       [](FakeProcess& process, const std::vector<TraceEntry>& clean, Layout&) -> std::uint64_t {
         const TraceEntry* publish = FirstAfter(clean, 0, [](const TraceEntry& step) {
           return IsRename(step) && step.to.starts_with(kOutput + "/-");
         });
         if (publish == nullptr) {
           return 0;
         }
         process.FailOperation(publish->number, err::kGeneralFailure);
         return publish->number;
       }},
  };
}

// The undo's steps in `trace` after `after`: the messages put back from the source's work
// directory, the syncs of the source and its work directory that follow them, and the
// temporary exports removed, which only an undo does.
std::vector<const TraceEntry*> UndoSteps(const std::vector<TraceEntry>& trace, std::uint64_t after,
                                         const std::string& source) {
  std::vector<const TraceEntry*> steps;
  bool put_back_yet = false;
  for (const TraceEntry& step : trace) {
    if (step.number <= after) {
      continue;
    }
    const bool put_back =
        IsRename(step) && IsMoveFileIn(step.path, source) && platform::ParentOf(step.to) == source;
    const bool synced = put_back_yet && step.kind == OpKind::kSyncDirectory &&
                        (step.path == source || step.path == source + kWork);
    const bool dropped = step.kind == OpKind::kRemove && IsMoveFileIn(step.path, kOutput);
    put_back_yet = put_back_yet || put_back;
    if (put_back || synced || dropped) {
      steps.push_back(&step);
    }
    if (dropped) {
      put_back_yet = false;
    }
  }
  return steps;
}

// How an undo's step goes wrong: refused, or done with its reply lost.
struct StepFault {
  const char* what;
  bool lost_reply;
  platform::ErrorCode code;
};

struct UndoCase {
  Provocation provocation;
  bool fat;
};

void PrintTo(const UndoCase& c, std::ostream* out) {
  *out << c.provocation.name << (c.fat ? " into FAT" : "");
}

class UndoFailures : public ::testing::TestWithParam<UndoCase> {};

// Feed A's run with a move undone, and one rename, sync or removal of the undo failing, or done
// with its reply lost; then the next complete runs.
TEST_P(UndoFailures, EachStepOfTheUndoFailsInTurn) {
  const Provocation& provocation = GetParam().provocation;
  const Layout layout = FeedsLayout(GetParam().fat);
  const Feed& a = layout.feeds[0];
  const std::vector<TraceEntry> clean = CleanTrace(layout, a);
  // The provoked run, for the undo's steps.
  std::vector<TraceEntry> provoked;
  std::uint64_t cause = 0;
  {
    FakeFileSystem files;
    Prepare(files, layout);
    const std::unique_ptr<FakeProcess> process = files.NewProcess();
    Layout expected = layout;
    cause = provocation.arm(*process, clean, expected);
    ASSERT_NE(cause, 0u) << "nothing to provoke the undo with";
    Shown shown;
    RunFeed(*process, RequestFor(expected, a), 0, &shown);
    provoked = process->Trace();
    const std::vector<std::string> problems = Problems(files, expected, false, shown);
    EXPECT_EQ(problems, std::vector<std::string>{}) << "the undo alone";
  }
  const std::vector<const TraceEntry*> steps = UndoSteps(provoked, cause, a.source);
  ASSERT_GE(steps.size(), 2u) << "no undo: the put back and the temporary file's removal";
  Tally tally;
  for (const TraceEntry* step : steps) {
    std::uint64_t before = 0;
    for (const TraceEntry& earlier : provoked) {
      before += earlier.number < step->number && earlier.kind == step->kind &&
                earlier.result == err::kNone;
    }
    std::vector<StepFault> faults = {{"refused", false, err::kGeneralFailure},
                                     {"reply lost", true, err::kGeneralFailure}};
    if (step->kind == OpKind::kRemove || step->kind == OpKind::kRename) {
      faults.push_back({"reply lost", true, err::kFileNotFound});
    }
    if (step->kind == OpKind::kRename) {
      faults.push_back({"reply lost", true, err::kFileExists});
    }
    for (const StepFault& fault : faults) {
      FakeFileSystem files;
      Prepare(files, layout);
      std::unique_ptr<FakeProcess> process = files.NewProcess();
      Layout expected = layout;
      EXPECT_EQ(provocation.arm(*process, clean, expected), cause);
      if (fault.lost_reply) {
        process->ReportAfterDoing(step->kind, fault.code, static_cast<int>(before));
      } else {
        process->FailOperation(step->number, fault.code);
      }
      Shown shown;
      RunFeed(*process, RequestFor(expected, a), 0, &shown);
      std::vector<std::string> problems;
      if (process->Trace().size() < step->number ||
          process->Trace()[step->number - 1].result != fault.code) {
        problems.push_back("the fault did not come where the undo made the call");
      }
      if (process->OpenHandles() != 0) {
        problems.push_back(std::to_string(process->OpenHandles()) + " handles left open");
      }
      process.reset();
      Append(problems, "after the undo: ", Problems(files, expected, false, shown));
      Append(problems, "", CompleteRuns(files, expected));
      tally.Count(std::string(fault.what) + " " + std::to_string(platform::NumberOf(fault.code)) +
                      " at operation " + std::to_string(step->number) + " (" +
                      std::string(fakes::OpKindName(step->kind)) + " " + step->path + ")",
                  problems);
    }
  }
  tally.Print(std::string("faults on the ") + std::to_string(steps.size()) +
              " renames, removals and syncs of the undo, " + provocation.name + ", " + layout.what);
}

std::vector<UndoCase> UndoCases() {
  std::vector<UndoCase> cases;
  for (const bool fat : {false, true}) {
    for (const Provocation& provocation : Provocations()) {
      cases.push_back({provocation, fat});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Undos, UndoFailures, ::testing::ValuesIn(UndoCases()),
                         [](const ::testing::TestParamInfo<UndoCase>& param) {
                           return std::string(param.param.provocation.name) +
                                  (param.param.fat ? "IntoFat" : "");
                         });

// --- A run that stays alive with a delivery published -----------------------------------

// How the second run of the feed judges the messages' age.
struct SecondRun {
  const char* name;
  std::int64_t settle_seconds;
  // The file clock when it starts, after the messages were made.
  std::int64_t later_ns;
  // What it makes of the message that run 1 has not reached yet.
  FileStatus next_message;
};

void PrintTo(const SecondRun& second, std::ostream* out) {
  *out << second.name;
}

constexpr std::int64_t kSecondNs = 1'000'000'000;

const SecondRun kSecondRuns[] = {
    {"WithoutSettle", 0, 0, FileStatus::MovedUnchanged},
    {"SettledMessages", 10, 3600 * kSecondNs, FileStatus::MovedUnchanged},
    {"MessagesTooFreshToSettle", 10, 0, FileStatus::LeftAlone},
};

class PublishedNotRemoved : public ::testing::TestWithParam<SecondRun> {};

// Run 1 publishes the first export and fails to remove its message, which waits aside, and
// stays alive after that batch; meanwhile run 2 of the same feed runs whole and a gateway
// collects; then run 1 goes on to its end, and run 3 comes. The message is delivered once.
TEST_P(PublishedNotRemoved, TheMessageIsDeliveredOnceByTheRunsThatFollow) {
  const SecondRun& second = GetParam();
  Layout layout = OneFeed();
  layout.batches = testing::BatchesOf(1);
  const Feed& a = layout.feeds[0];
  const std::vector<TraceEntry> clean = CleanTrace(layout, a);
  // The removal of the first message aside, after the removals before it.
  int removals = 0;
  const TraceEntry* removal = nullptr;
  for (const TraceEntry& step : clean) {
    if (step.kind == OpKind::kRemove && IsMoveFileIn(step.path, a.source)) {
      removal = &step;
      break;
    }
    removals += step.kind == OpKind::kRemove ? 1 : 0;
  }
  ASSERT_NE(removal, nullptr);
  Tally tally;
  for (const bool killed_later : {false, true}) {
    FakeFileSystem files;
    Prepare(files, layout);
    const std::int64_t made_ns = files.Facts(a.source + "/" + a.messages[0].name)->changed_ns;
    const std::unique_ptr<FakeProcess> first = files.NewProcess();
    const std::unique_ptr<FakeProcess> other = files.NewProcess();
    first->FailNext(OpKind::kRemove, err::kGeneralFailure, removals);
    Shown shown;
    bool waited = false;
    bool told_waiting = false;
    testing::Told second_told;
    Watch watch;
    watch.on_handled = [&](const std::string& name, const Outcome& outcome) {
      // Its export published, the message not removed.
      if (told_waiting || name != a.messages[0].name || IsMoved(outcome) ||
          outcome.export_name.empty()) {
        return;
      }
      told_waiting = true;
      // Just after that batch, before run 1's next operation.
      first->BeforeOperation(first->OperationCount() + 1, [&](FakeFileSystem& machine) {
        waited = true;
        RunRequest request = RequestFor(layout, a);
        request.settle_seconds = second.settle_seconds;
        Watch later;
        later.file_clock_ns = made_ns + second.later_ns;
        second_told = RunFeed(*other, request, 500, &shown, later);
        Collect(machine);
        if (killed_later) {
          first->Kill();
        }
      });
    };
    RunFeed(*first, RequestFor(layout, a), 0, &shown, watch);
    std::vector<std::string> problems;
    if (!told_waiting || !waited) {
      problems.push_back("run 1 did not leave its published message waiting");
    }
    if (const std::optional<Outcome> next = second_told.OutcomeOf(a.messages[1].name);
        !next || next->status != second.next_message) {
      problems.push_back("run 2 did not take the next message as it should");
    }
    Append(problems, "after runs 1 and 2: ", Problems(files, layout, false, shown));
    Append(problems, "", CompleteRuns(files, layout));
    tally.Count(std::string(killed_later ? "run 1 killed after run 2" : "run 1 going on"),
                problems);
  }
  tally.Print(std::string("runs beside one that left its published message, run 2 ") + second.name);
}

INSTANTIATE_TEST_SUITE_P(SecondRuns, PublishedNotRemoved, ::testing::ValuesIn(kSecondRuns),
                         [](const ::testing::TestParamInfo<SecondRun>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace mailmend::run
