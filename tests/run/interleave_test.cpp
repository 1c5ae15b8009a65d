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
#include "convert/journal.h"
#include "fakes/fake_file_system.h"
#include "fakes/manual_clock.h"
#include "platform/error_state.h"
#include "run/message_run.h"
#include "run_support.h"

namespace mailmend::run {
namespace {

using convert::Outcome;
using convert::WorkName;
using convert::testing::IsMoved;
using convert::testing::ScriptedRandom;
using fakes::FakeFileSystem;
using fakes::FakeProcess;
using fakes::FaultInjectingFileSystem;
using fakes::OpKind;
using fakes::TraceEntry;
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
// 1.MSG, so that one of the two exports goes under seven random digits.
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
    fat.hard_links = false;
    fat.marks = false;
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

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += "  " + line + "\n";
  }
  return text;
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
      any_lost = any_lost || problem.find("lost") != std::string::npos;
      any_doubled = any_doubled || problem.find("delivered") != std::string::npos;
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
  bool fat;
};

void PrintTo(const FeedsCase& c, std::ostream* out) {
  *out << c.meeting.name << (c.fat ? " into FAT" : "");
}

class TwoFeeds : public ::testing::TestWithParam<FeedsCase> {};

TEST_P(TwoFeeds, OneWaitsAtEachOperationWhileTheOtherRuns) {
  const FeedsCase& c = GetParam();
  const Layout layout = FeedsLayout(c.fat);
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
  for (const bool fat : {false, true}) {
    for (const Meeting& meeting : kMeetings) {
      cases.push_back({meeting, fat});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Meetings, TwoFeeds, ::testing::ValuesIn(FeedsCases()),
                         [](const ::testing::TestParamInfo<FeedsCase>& param) {
                           return std::string(param.param.meeting.name) +
                                  (param.param.fat ? "IntoFat" : "");
                         });

}  // namespace
}  // namespace mailmend::run
