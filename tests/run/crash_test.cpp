// Whatever instant the machine dies at, no message is lost, no "-" name shows a partial
// file, no file is shown as moved before its move is on disk, and the next complete run
// leaves every message exactly once. The fake keeps, at a crash, only what the syncs made
// durable; the run (the program's own loop, with its batches of a given size) is crashed
// after each of its operations in turn. Then each sync of the move is made a no-op in turn:
// some crash must then break a promise, or the sync is not needed (and the test would not
// notice its loss). The same run, with any one of its operations failing instead, loses
// nothing and shows every file as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "convert/convert_file.h"
#include "convert/convert_test_support.h"
#include "convert/journal.h"
#include "fakes/fake_file_system.h"
#include "platform/error_state.h"
#include "run/message_run.h"
#include "run_support.h"

namespace mailmend::run {
namespace {

using convert::Outcome;
using convert::testing::Contents;
using convert::testing::ConvertNow;
using convert::testing::IsTemporary;
using convert::testing::ScriptedRandom;
using fakes::FakeFileSystem;
using fakes::OpKind;
using testing::Joined;

// One message of the test run: where it lies, what it should become.
struct Message {
  std::string dir;
  std::string name;
  std::string bytes;
  // Its export's bytes; empty when it is to stay.
  std::string exported;
};

struct Phase {
  std::string source_dir;
  std::string output_dir;
  bool strip;
};

// Taken export names: of a message to a local file system, and of one to a file system that
// gives no leases (network), whose exports are each synced on their own.
const char* const kTakenName = "/out/-4.MSG";
const char* const kFarTakenName = "/far/-7.MSG";
const char* const kTakenBytes = "an earlier message under the same name\r\n";

// The messages of a test run, and the runs made over them one after the other.
struct Layout {
  std::string what;
  std::vector<Message> messages;
  std::vector<Phase> phases;
  // Whether the own export names kTakenName and kFarTakenName are taken, so that their
  // messages go under seven random digits; empty when none is.
  std::string random_digits;
  // The file system of /in and /out logs each directory's sync on its own (btrfs): a rename
  // between two directories reaches the disk only half with the sync of one of them.
  bool renames_apart = false;
};

// A few messages of every kind, over a run of four directories: an output directory on
// the same file system, one on another file system, one without hard links, and a strip.
Layout Mixed() {
  Layout layout;
  layout.what = "every kind of message and directory";
  layout.messages = {
      {"/in", "1.MSG", "TO: Ann ann@example.com\r\nSUBJECT: one\r\n",
       "To: INTERNET: ann@example.com\r\nSUBJECT: one\r\n"},
      {"/in", "2.MSG", "TO: INTERNET: bob@example.com\r\nSUBJECT: two\r\n",
       "TO: INTERNET: bob@example.com\r\nSUBJECT: two\r\n"},
      {"/in", "3.MSG", "TO: SYSOP\r\nSUBJECT: three\r\n", ""},
      // Its own export name is taken: it goes under seven random digits.
      {"/in", "4.MSG", "TO: Cy cy@example.com\nSUBJECT: four\n",
       "To: INTERNET: cy@example.com\nSUBJECT: four\n"},
      {"/in2", "6.MSG", "TO: USENET: dee@example.com\r\nSUBJECT: six\r\n",
       "TO: USENET: dee@example.com\r\nSUBJECT: six\r\n"},
      {"/in2", "7.MSG", "to: eve@example.com\r\nSUBJECT: seven\r\n",
       "To: INTERNET: eve@example.com\r\nSUBJECT: seven\r\n"},
      {"/in3", "8.MSG", "TO: fay@example.com\r\nSUBJECT: eight\r\n",
       "To: INTERNET: fay@example.com\r\nSUBJECT: eight\r\n"},
      {"/strip", "9.MSG", "FROM: INTERNET: gus@example.com\r\nSUBJECT: nine\r\n",
       "FROM: gus@example.com\r\nSUBJECT: nine\r\n"},
      {"/strip", "10.MSG", "FROM: SYSOP\r\nSUBJECT: ten\r\n", ""},
  };
  layout.phases = {
      {"/in", "/out", false},
      {"/in2", "/far", false},
      {"/in3", "/fat", false},
      {"/strip", "/strip", true},
  };
  layout.random_digits = "4.MSG";
  return layout;
}

// The same, where a rename reaches the disk only with the syncs of both its directories.
Layout MixedRenamesApart() {
  Layout layout = Mixed();
  layout.what += ", renames logged apart";
  layout.renames_apart = true;
  return layout;
}

// Three messages to move to a FAT through FUSE, where the journal of a run of more than one
// batch is written only at its end.
Layout ToFat() {
  Layout layout;
  layout.what = "three messages to a FAT";
  for (const std::string id : {"1", "2", "3"}) {
    layout.messages.push_back({"/in3", id + ".MSG",
                               "TO: A a" + id + "@example.com\r\n" + id + "\r\n",
                               "To: INTERNET: a" + id + "@example.com\r\n" + id + "\r\n"});
  }
  layout.phases = {{"/in3", "/fat", false}};
  return layout;
}

// One directory of `count` messages, mostly to move: more than one batch of the shipped
// size.
Layout Many(int count) {
  Layout layout;
  layout.what = std::to_string(count) + " messages in one directory";
  for (int n = 1; n <= count; ++n) {
    const std::string id = std::to_string(n);
    const std::string name = id + ".MSG";
    if (n % 9 == 0) {
      layout.messages.push_back({"/in", name, "TO: SYSOP\r\n" + id + "\r\n", ""});
    } else if (n % 3 == 0) {
      const std::string marked = "TO: INTERNET: a" + id + "@example.com\r\n" + id + "\r\n";
      layout.messages.push_back({"/in", name, marked, marked});
    } else {
      layout.messages.push_back({"/in", name, "TO: A a" + id + "@example.com\r\n" + id + "\r\n",
                                 "To: INTERNET: a" + id + "@example.com\r\n" + id + "\r\n"});
    }
  }
  layout.phases = {{"/in", "/out", false}};
  return layout;
}

void SetUp(FakeFileSystem& files, const Layout& layout) {
  if (layout.renames_apart) {
    fakes::MountOptions apart;
    apart.renames_reach_disk_whole = false;
    files.Mount("/", apart);
  }
  files.AddDirectory("/out");
  // As a network file system: no leases, and a sync of the whole file system that is not to
  // be trusted.
  fakes::MountOptions far;
  far.leases = false;
  far.file_system_sync = false;
  files.Mount("/far", far);
  // As FAT through FUSE: no rename that refuses to replace; leases are granted, but a sync of
  // the whole file system is refused; a write lands where it is asked only at a file's end.
  fakes::MountOptions fat;
  fat.rename_noreplace = false;
  fat.file_system_sync_refused = true;
  fat.writes_only_at_end = true;
  files.Mount("/fat", fat);
  if (!layout.random_digits.empty()) {
    files.AddFile(kTakenName, kTakenBytes);
    files.AddFile(kFarTakenName, kTakenBytes);
  }
  for (const Message& message : layout.messages) {
    files.AddFile(message.dir + "/" + message.name, message.bytes);
  }
}

// The program's run over each phase in turn: stale temporary files go first, then each
// message, its move finished with the others of its batch. What the run tells goes to
// `problems`; `on_handled` sees each file as it is told.
void Run(
    FakeFileSystem& files, ScriptedRandom& random, const Layout& layout, BatchPolicy batches,
    std::vector<std::string>* problems,
    const std::function<void(const Phase&, const std::string&, const Outcome&)>& on_handled = {}) {
  for (const Phase& phase : layout.phases) {
    testing::Recorder recorder;
    if (on_handled) {
      recorder.on_handled = [&](const std::string& name, const Outcome& outcome) {
        on_handled(phase, name, outcome);
      };
    }
    const RunRequest request =
        phase.strip ? testing::Strip(phase.source_dir, batches)
                    : testing::Conversion(phase.source_dir, phase.output_dir, batches);
    const testing::Told told = testing::RunOnce(files, random, request, recorder);
    if (problems == nullptr) {
      continue;
    }
    for (const std::string& problem : told.problems) {
      problems->push_back(phase.source_dir + ": " + problem);
    }
    Counts counted;
    for (const auto& [name, outcome] : told.handled) {
      if (outcome.error.Code() != platform::err::kNone) {
        problems->push_back(name + ": " + std::string(outcome.error.Text()));
      }
      ++counted.found;
      counted.converted += outcome.status == FileStatus::Converted ? 1u : 0u;
    }
    // The counts are those of the files told, each once.
    if (told.ending.counts.found != counted.found ||
        told.ending.counts.converted != counted.converted) {
      problems->push_back(
          phase.source_dir + ": counted " + std::to_string(told.ending.counts.found) +
          " found and " + std::to_string(told.ending.counts.converted) + " converted, told " +
          std::to_string(counted.found) + " and " + std::to_string(counted.converted));
    }
  }
}

std::string OutputOf(const Layout& layout, const Message& message) {
  for (const Phase& phase : layout.phases) {
    if (phase.source_dir == message.dir) {
      return phase.output_dir;
    }
  }
  return "";
}

// What is wrong with the files now. `complete_run`: a run has finished since the crash,
// so every message must be exactly once where it belongs, also the one published under
// random digits (the next run cannot know the name it was given, but the journal tells that
// it was delivered). `shown`:
// the messages ("dir/name") that the run showed as moved before the crash: each must be
// moved for good; `shown_kept`: those it showed as staying, each at its name, unchanged.
std::vector<std::string> Problems(const FakeFileSystem& files, const Layout& layout,
                                  bool complete_run, const std::set<std::string>& shown = {},
                                  const std::set<std::string>& shown_kept = {}) {
  std::vector<std::string> problems;
  // Every "-" file and every stray file of the output directories, by content.
  std::map<std::string, int> exports;
  for (const std::string dir : {"/out", "/far", "/fat", "/strip", "/in", "/in2", "/in3"}) {
    for (const std::string& name : files.List(dir)) {
      const std::string path = dir + "/" + name;
      if (IsTemporary(name)) {
        if (complete_run) {
          std::string held;
          for (const std::string& inside : files.List(path)) {
            held += " " + inside;
          }
          problems.push_back("temporary file left: " + path + (held.empty() ? "" : ":" + held));
        }
        continue;
      }
      if (!name.starts_with("-")) {
        continue;  // a message of the strip directory
      }
      const std::string bytes = files.ReadFile(path).value_or("<not a file>");
      if (!layout.random_digits.empty() && (path == kTakenName || path == kFarTakenName)) {
        if (bytes != kTakenBytes) {
          problems.push_back("the earlier export was changed");
        }
        continue;
      }
      bool known = false;
      for (const Message& message : layout.messages) {
        if (!message.exported.empty() && bytes == message.exported &&
            OutputOf(layout, message) == dir) {
          ++exports[message.dir + "/" + message.name];
          known = true;
        }
      }
      if (!known) {
        problems.push_back("partial or stray file " + path + ": \"" + bytes + "\"");
      }
    }
  }
  for (const Message& message : layout.messages) {
    const std::string path = message.dir + "/" + message.name;
    // A message being taken out of its directory stands in the work directory beside it,
    // under a name of its run's journal.
    std::optional<std::string> source = files.ReadFile(path);
    if (!source) {
      for (const std::string& name : files.List(message.dir + "/.mailmend")) {
        const std::optional<std::string> aside =
            name.starts_with(".a") ? files.ReadFile(message.dir + "/.mailmend/" + name)
                                   : std::nullopt;
        if (aside == message.bytes) {
          source = aside;
        }
      }
    }
    if (source && *source != message.bytes) {
      problems.push_back("message changed: " + path);
    }
    const int copies = exports[path];
    if (message.exported.empty()) {
      if (!source) {
        problems.push_back("message to stay is gone: " + path);
      }
      continue;
    }
    if (!source && copies == 0) {
      problems.push_back("message lost: " + path);
    }
    if (shown.contains(path) && (source || copies == 0)) {
      problems.push_back("shown as moved, yet not moved: " + path);
    }
    if (shown_kept.contains(path) && files.ReadFile(path) != message.bytes) {
      problems.push_back("shown as staying where it was, yet not there: " + path);
    }
    if (complete_run) {
      if (source) {
        problems.push_back("message not moved: " + path);
      }
      if (copies > 1) {
        problems.push_back("delivered " + std::to_string(copies) + " times: " + path);
      }
    }
  }
  return problems;
}

struct Sweep {
  std::uint64_t operations = 0;
  // Crash points after which a promise was broken, with what was wrong.
  std::map<std::uint64_t, std::vector<std::string>> failures;
};

// What the system may have written back on its own before a crash, besides what was
// synced: nothing; the messages' directories (their removals reached the disk, the exports'
// names did not); the output directories.
const std::vector<std::vector<std::string>>& WriteBacks() {
  static const std::vector<std::vector<std::string>> write_backs = {
      {}, {"/in", "/in2", "/in3"}, {"/out", "/far", "/fat"}};
  return write_backs;
}

std::string Described(const std::vector<std::string>& write_back) {
  std::string text = "written back:";
  for (const std::string& dir : write_back) {
    text += " " + dir;
  }
  return write_back.empty() ? "nothing written back" : text;
}

// The crash or failure points of a sweep, from `first` to `last`, that it tries: every one
// when `stride` is 1; else every one within reach of a sync (where a step of a batch ends and
// the next begins) or of the run's start or end, and one in `stride` elsewhere, among runs of
// the same calls for one move after another. Slice `part` of `parts` of them.
std::vector<std::uint64_t> PointsToTry(const std::vector<fakes::TraceEntry>& trace,
                                       std::uint64_t first, std::uint64_t last,
                                       std::uint64_t stride, std::uint64_t part,
                                       std::uint64_t parts) {
  constexpr std::uint64_t kReach = 12;  // a move's preparation, or four moves of a step
  // A sync that is not among a run of syncs like it: the data syncs of a batch are many in a
  // row, and only the first and last of them begin or end a step.
  const std::uint64_t size = trace.size();
  const auto kind_at = [&](std::uint64_t i) { return i < size ? trace[i].kind : OpKind::kOpen; };
  const auto is_edge = [&](std::uint64_t i) {
    const OpKind kind = trace[i].kind;
    const bool sync = kind == OpKind::kSyncData || kind == OpKind::kSyncDirectory ||
                      kind == OpKind::kSyncFileSystem;
    return sync && (i == 0 || kind_at(i - 1) != kind || kind_at(i + 1) != kind);
  };
  // How far each operation is from the nearest such sync.
  std::vector<std::uint64_t> to_sync(size, size);
  for (std::uint64_t i = 0, since = size; i < size; ++i) {
    since = is_edge(i) ? 0 : std::min(since + 1, size);
    to_sync[i] = since;
  }
  for (std::uint64_t i = size, until = size; i-- > 0;) {
    until = is_edge(i) ? 0 : std::min(until + 1, size);
    to_sync[i] = std::min(to_sync[i], until);
  }
  std::vector<std::uint64_t> points;
  for (std::uint64_t k = first; k <= last; ++k) {
    const bool near_an_end = k < first + kReach || k + kReach > last;
    const bool near_a_sync = k < size && to_sync[k] <= kReach;
    if (stride == 1 || near_an_end || near_a_sync || k % stride == 0) {
      points.push_back(k);
    }
  }
  const std::uint64_t count = points.size();
  return {points.begin() + static_cast<std::ptrdiff_t>(count * part / parts),
          points.begin() + static_cast<std::ptrdiff_t>(count * (part + 1) / parts)};
}

// Crashes the run after each operation in turn (0: before the first), reboots with each of
// the write-backs, checks the promises that hold at once (also that every file the run
// showed as moved before the crash is moved for good), runs again to the end and checks
// the rest.
Sweep CrashEverywhere(const Layout& layout, BatchPolicy batches,
                      const std::function<void(FakeFileSystem&)>& weaken = {},
                      std::uint64_t part = 0, std::uint64_t parts = 1, std::uint64_t stride = 1) {
  Sweep sweep;
  FakeFileSystem clean;
  SetUp(clean, layout);
  ScriptedRandom clean_random(0);
  std::vector<std::string> clean_problems;
  Run(clean, clean_random, layout, batches, &clean_problems);
  EXPECT_TRUE(clean_problems.empty()) << Joined(clean_problems);
  EXPECT_EQ(Problems(clean, layout, true), std::vector<std::string>{});
  sweep.operations = clean.OperationCount();

  // The crash points 0 to `operations` (operation k + 1 the first refused), in `parts` equal
  // slices: this is slice `part`.
  for (const std::uint64_t k :
       PointsToTry(clean.Trace(), 0, sweep.operations, stride, part, parts)) {
    for (const std::vector<std::string>& write_back : WriteBacks()) {
      FakeFileSystem files;
      SetUp(files, layout);
      if (weaken) {
        weaken(files);
      }
      files.CrashAfter(k);
      ScriptedRandom first(0);
      // What the run showed while the machine still ran: after the crash nobody sees it.
      std::set<std::string> shown;
      Run(files, first, layout, batches, nullptr,
          [&](const Phase& phase, const std::string& name, const Outcome& outcome) {
            const bool moved = outcome.status == FileStatus::Converted ||
                               outcome.status == FileStatus::MovedUnchanged;
            if (!files.Crashed() && moved && outcome.error.Code() == platform::err::kNone) {
              shown.insert(phase.source_dir + "/" + name);
            }
          });
      files.Reboot(write_back);
      files.SetSyncNoOpFilter({});
      files.SetSyncIsNoOp(OpKind::kSyncData, false);
      files.SetSyncIsNoOp(OpKind::kSyncDirectory, false);
      std::vector<std::string> problems = Problems(files, layout, false, shown);
      for (std::string& problem : problems) {
        problem = "after the crash: " + problem;
      }
      // The next run draws other random names, as a real one would.
      ScriptedRandom second(1000);
      std::vector<std::string> rerun;
      Run(files, second, layout, batches, &rerun);
      problems.insert(problems.end(), rerun.begin(), rerun.end());
      for (const std::string& problem : Problems(files, layout, true)) {
        problems.push_back("after the next run: " + problem);
      }
      if (!problems.empty()) {
        problems.insert(problems.begin(), Described(write_back));
        sweep.failures[k] = problems;
      }
    }
  }
  return sweep;
}

// The run with batches of one move, of two, and of the shipped size, each over a layout
// whose moves fill more than one batch: the mixed layout's first directory holds three
// moves, and the long layout one more than a shipped batch. The batches of one and two try
// every point; the long sweep, whose run repeats the same calls for move after move, tries
// every point near a sync (where one step of a batch ends and the next begins, the boundary
// of the batches among them) and near the run's start and end, and one in `stride`
// elsewhere, in slices that run side by side. The calls a batch makes side by side end in
// reverse order, or in the order given.
struct SweepCase {
  std::string name;
  Layout (*layout)();
  std::size_t moves_per_batch;
  std::uint64_t part = 0;
  std::uint64_t parts = 1;
  bool side_by_side_in_order = false;
  std::uint64_t stride = 1;
};

void PrintTo(const SweepCase& c, std::ostream* out) {
  *out << c.name;
}

class CrashSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(CrashSweep, ACrashAfterAnyOperationLosesAndDoublesNothing) {
  const SweepCase& c = GetParam();
  const Layout layout = c.layout();
  const Sweep sweep = CrashEverywhere(
      layout, testing::BatchesOf(c.moves_per_batch),
      [&c](FakeFileSystem& files) { files.EndSideBySideInOrderGiven(c.side_by_side_in_order); },
      c.part, c.parts, c.stride);
  EXPECT_GT(sweep.operations, 100u);
  for (const auto& [k, problems] : sweep.failures) {
    ADD_FAILURE() << "crash after operation " << k << ":\n" << Joined(problems);
  }
}

// One move more than a shipped batch holds (every ninth message of Many stays).
Layout MoreThanAShippedBatch() {
  int count = 0;
  while (static_cast<std::size_t>(count - count / 9) <= kShippedBatches.moves) {
    ++count;
  }
  return Many(count);
}

// One point in this many of the long sweep's runs of like calls is tried.
constexpr std::uint64_t kLongSweepStride = 64;

// The cases of a sweep, the long one in `slices` slices.
std::vector<SweepCase> SweepCases(std::uint64_t slices) {
  std::vector<SweepCase> cases = {
      {"MixedInBatchesOfOne", Mixed, 1},
      {"MixedInBatchesOfTwo", Mixed, 2},
      {"MixedInShippedBatches", Mixed, kShippedBatches.moves},
      {"MixedRenamesApartInBatchesOfTwo", MixedRenamesApart, 2},
      {"MixedInBatchesOfTwoEndingInOrder", Mixed, 2, 0, 1, true},
      {"ToFatInBatchesOfOne", ToFat, 1},
  };
  for (std::uint64_t part = 0; part < slices; ++part) {
    cases.push_back({"MoreThanAShippedBatchPart" + std::to_string(part + 1), MoreThanAShippedBatch,
                     kShippedBatches.moves, part, slices, false, kLongSweepStride});
  }
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<SweepCase>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Batches, CrashSweep, ::testing::ValuesIn(SweepCases(16)), CaseName);

// A failure of any one operation (the full disk of a write, a general failure otherwise)
// loses nothing, leaves nothing of a move that did not finish, is told, shows every file
// as it truly is, and the next run finishes the work with every message delivered once.
Sweep FailEverywhere(const Layout& layout, BatchPolicy batches, std::uint64_t part,
                     std::uint64_t parts, bool in_order, std::uint64_t stride) {
  Sweep sweep;
  FakeFileSystem clean;
  SetUp(clean, layout);
  clean.EndSideBySideInOrderGiven(in_order);
  ScriptedRandom clean_random(0);
  Run(clean, clean_random, layout, batches, nullptr);
  sweep.operations = clean.OperationCount();
  const std::vector<fakes::TraceEntry> trace = clean.Trace();
  for (const std::uint64_t k : PointsToTry(trace, 1, sweep.operations, stride, part, parts)) {
    FakeFileSystem files;
    SetUp(files, layout);
    files.EndSideBySideInOrderGiven(in_order);
    const platform::ErrorCode code = trace[k - 1].kind == OpKind::kWrite
                                         ? platform::err::kDiskFull
                                         : platform::err::kGeneralFailure;
    files.FailOperation(k, code);
    ScriptedRandom first(0);
    // A message put back after its failed move may be listed again and moved by the same
    // run: what counts is the last word on it.
    std::map<std::string, bool> last_told_moved;
    std::set<std::string> waiting;
    std::vector<std::string> told;
    Run(files, first, layout, batches, &told,
        [&](const Phase& phase, const std::string& name, const Outcome& outcome) {
          const std::string path = phase.source_dir + "/" + name;
          last_told_moved[path] = outcome.status == FileStatus::Converted ||
                                  outcome.status == FileStatus::MovedUnchanged;
          // Told as waiting in the work directory: neither moved nor where it was.
          if (outcome.waits) {
            waiting.insert(path);
          } else {
            waiting.erase(path);
          }
        });
    std::set<std::string> moved;
    std::set<std::string> kept;
    for (const auto& [path, is_moved] : last_told_moved) {
      if (!waiting.contains(path)) {
        (is_moved ? moved : kept).insert(path);
      }
    }
    std::vector<std::string> problems;
    if (files.OpenHandles() != 0) {
      problems.push_back(std::to_string(files.OpenHandles()) + " handles left open");
    }
    for (const std::string& problem : Problems(files, layout, false, moved, kept)) {
      problems.push_back("after the failure: " + problem);
    }
    ScriptedRandom second(1000);
    std::vector<std::string> rerun;
    Run(files, second, layout, batches, &rerun);
    problems.insert(problems.end(), rerun.begin(), rerun.end());
    for (const std::string& problem : Problems(files, layout, true)) {
      problems.push_back("after the next run: " + problem);
    }
    if (!problems.empty()) {
      problems.insert(problems.begin(), std::string("failing ") +
                                            std::string(fakes::OpKindName(trace[k - 1].kind)) +
                                            " " + trace[k - 1].path);
      sweep.failures[k] = problems;
    }
  }
  return sweep;
}

class FailureSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(FailureSweep, AnyOperationThatFailsLosesNothingAndTheNextRunFinishes) {
  const SweepCase& c = GetParam();
  const Sweep sweep = FailEverywhere(c.layout(), testing::BatchesOf(c.moves_per_batch), c.part,
                                     c.parts, c.side_by_side_in_order, c.stride);
  EXPECT_GT(sweep.operations, 100u);
  for (const auto& [k, problems] : sweep.failures) {
    ADD_FAILURE() << "operation " << k << " failing:\n" << Joined(problems);
  }
}

INSTANTIATE_TEST_SUITE_P(Batches, FailureSweep, ::testing::ValuesIn(SweepCases(8)), CaseName);

// The previous operation in the trace, for telling the syncs of a move apart. A directory
// synced by its path is opened first: that open does not count.
const fakes::TraceEntry* Previous(const FakeFileSystem& files) {
  const auto& trace = files.Trace();
  std::size_t back = 2;
  if (trace.size() >= 2 && trace.back().kind == OpKind::kSyncDirectory &&
      trace[trace.size() - 2].kind == OpKind::kOpenDirectory) {
    back = 3;
  }
  return trace.size() >= back ? &trace[trace.size() - back] : nullptr;
}

bool IsSourceDir(const std::string& path) {
  return path == "/in" || path == "/in2" || path == "/in3" || path == "/strip";
}
bool IsOutputDir(const std::string& path) {
  return path == "/out" || path == "/far" || path == "/fat" || path == "/strip";
}
// The work directory of a directory that `is` picks.
bool IsWorkOf(const std::string& path, bool (*is)(const std::string&)) {
  return path.ends_with("/.mailmend") && is(platform::ParentOf(path));
}
// Whether `path` names a file of a journal's of this kind.
bool IsWorkFile(const std::string& path, convert::WorkName::Kind kind) {
  const std::optional<convert::WorkName> name =
      convert::ReadWorkName(platform::LastComponentOf(path));
  return name && name->kind == kind;
}
bool Was(const fakes::TraceEntry* step, OpKind kind) {
  return step != nullptr && step->kind == kind;
}
// The operation `n` before the one being made (1: the one just before).
const fakes::TraceEntry* Back(const FakeFileSystem& files, std::size_t n) {
  const auto& trace = files.Trace();
  return trace.size() > n ? &trace[trace.size() - 1 - n] : nullptr;
}
// The last operation before the one being made that changed something or synced: looks
// (a file's facts, a name's, a read) are passed over; `skip` such operations more.
const fakes::TraceEntry* LastAction(const FakeFileSystem& files, std::size_t skip = 0) {
  const auto& trace = files.Trace();
  for (std::size_t i = trace.size() - 1; i-- > 0;) {
    const OpKind kind = trace[i].kind;
    if (kind == OpKind::kStat || kind == OpKind::kStatPath || kind == OpKind::kRead) {
      continue;
    }
    if (skip == 0) {
      return &trace[i];
    }
    --skip;
  }
  return nullptr;
}
bool TakesAside(const fakes::TraceEntry* step) {
  return step != nullptr && step->kind == OpKind::kRename &&
         IsWorkFile(step->to, convert::WorkName::Kind::kAside);
}

// A sync of the move, told by where it stands in the trace: which operation came just before.
struct SyncOfTheMove {
  const char* name;
  const char* what;
  std::function<bool(const FakeFileSystem&, OpKind, const std::string&)> no_op;
};

void PrintTo(const SyncOfTheMove& sync, std::ostream* out) {
  *out << sync.name;
}

std::vector<SyncOfTheMove> SyncsOfTheMove() {
  using Kind = convert::WorkName::Kind;
  return {
      {"TemporaryData", "each temporary export's data",
       [](const FakeFileSystem&, OpKind kind, const std::string& path) {
         return kind == OpKind::kSyncData && IsWorkFile(path, Kind::kTemporary);
       }},
      {"JournalData", "the journal's data",
       [](const FakeFileSystem&, OpKind kind, const std::string& path) {
         return kind == OpKind::kSyncData && IsWorkFile(path, Kind::kJournal);
       }},
      {"OutputWorkBeforeAside", "the output's work directory before any message goes aside",
       [](const FakeFileSystem& files, OpKind kind, const std::string& path) {
         return kind == OpKind::kSyncDirectory && IsWorkOf(path, IsOutputDir) &&
                Was(Previous(files), OpKind::kSyncData);
       }},
      {"SourceWorkAfterAside", "the message's work directory once it is aside",
       [](const FakeFileSystem& files, OpKind kind, const std::string& path) {
         return kind == OpKind::kSyncDirectory && IsWorkOf(path, IsSourceDir) &&
                TakesAside(LastAction(files));
       }},
      {"SourceAfterAside", "the message's directory once it is aside",
       [](const FakeFileSystem& files, OpKind kind, const std::string& path) {
         return kind == OpKind::kSyncDirectory && IsSourceDir(path) &&
                Was(LastAction(files), OpKind::kSyncDirectory) && TakesAside(LastAction(files, 1));
       }},
      {"OutputAfterPublishing", "the output directory once the exports are published",
       [](const FakeFileSystem& files, OpKind kind, const std::string& path) {
         const fakes::TraceEntry* previous = Previous(files);
         return kind == OpKind::kSyncDirectory && IsOutputDir(path) &&
                ((Was(previous, OpKind::kClose) && IsWorkFile(previous->path, Kind::kTemporary)) ||
                 Was(previous, OpKind::kLockDirectory));
       }},
      {"SourceWorkAfterRemoval", "the message's work directory once it is removed",
       [](const FakeFileSystem& files, OpKind kind, const std::string& path) {
         const fakes::TraceEntry* previous = Previous(files);
         return kind == OpKind::kSyncDirectory && IsWorkOf(path, IsSourceDir) &&
                Was(previous, OpKind::kRemove) && IsWorkFile(previous->path, Kind::kAside);
       }},
      {"SourceForItsWorkDirectory", "the source directory, once a run, for its work directory",
       [](const FakeFileSystem& files, OpKind kind, const std::string& path) {
         const fakes::TraceEntry* before = Back(files, 2);
         return kind == OpKind::kSyncDirectory && IsSourceDir(path) &&
                Was(Back(files, 1), OpKind::kSyncDirectory) && Was(before, OpKind::kWrite) &&
                IsWorkFile(before->path, Kind::kJournal);
       }},
      {"OutputForItsWorkDirectory", "the output directory, once a run, for its work directory",
       [](const FakeFileSystem& files, OpKind kind, const std::string& path) {
         const fakes::TraceEntry* previous = Previous(files);
         return kind == OpKind::kSyncDirectory && IsOutputDir(path) &&
                Was(previous, OpKind::kSyncDirectory) && IsSourceDir(previous->path) &&
                previous->path != path;
       }},
      {"ClaimsWorkDirectory", "the source's work directory, once a run, for the journal's claim",
       [](const FakeFileSystem& files, OpKind kind, const std::string& path) {
         const fakes::TraceEntry* previous = Previous(files);
         return kind == OpKind::kSyncDirectory && IsWorkOf(path, IsSourceDir) &&
                Was(previous, OpKind::kWrite) && IsWorkFile(previous->path, Kind::kJournal);
       }},
      {"JournalRemoval", "the output's work directory once the journal is removed",
       [](const FakeFileSystem& files, OpKind kind, const std::string& path) {
         const fakes::TraceEntry* previous = Previous(files);
         return kind == OpKind::kSyncDirectory && IsWorkOf(path, IsOutputDir) &&
                Was(previous, OpKind::kRemove) && IsWorkFile(previous->path, Kind::kJournal);
       }},
  };
}

class SyncRemoved : public ::testing::TestWithParam<SyncOfTheMove> {};

// Every sync of the move is needed: without it, some crash breaks a promise, on a file system
// that logs each directory's sync on its own (where none of them makes another's work).
TEST_P(SyncRemoved, IsCaughtByACrash) {
  const SyncOfTheMove& sync = GetParam();
  SCOPED_TRACE(sync.what);
  const Sweep sweep =
      CrashEverywhere(MixedRenamesApart(), testing::BatchesOf(2), [&sync](FakeFileSystem& files) {
        files.SetSyncNoOpFilter([&files, &sync](OpKind kind, const std::string& path) {
          return sync.no_op(files, kind, path);
        });
      });
  ASSERT_FALSE(sweep.failures.empty()) << "no crash noticed the missing sync";
  const auto& [k, problems] = *sweep.failures.begin();
  std::cout << "[ caught   ] without the sync of " << sync.what << ", a crash after operation " << k
            << ":\n"
            << Joined(problems);
}

INSTANTIATE_TEST_SUITE_P(EachSync, SyncRemoved, ::testing::ValuesIn(SyncsOfTheMove()),
                         [](const ::testing::TestParamInfo<SyncOfTheMove>& param) {
                           return std::string(param.param.name);
                         });

TEST(CrashConsistency, AnUndoPutsTheMessageBackOnDiskBeforeItsTemporaryFileGoes) {
  // The publication fails after the message went aside (and on disk): the move is undone. A
  // missing temporary file beside a message aside would prove a publication, so the message
  // must be back on disk before the temporary file goes, whatever the system writes back on
  // its own meanwhile. Without the undo's syncs, some crash loses it.
  const std::string message = "TO: Bob bob@example.com\r\nbody\r\n";
  const std::string exported = "To: INTERNET: bob@example.com\r\nbody\r\n";
  auto set_up = [&](FakeFileSystem& files) {
    fakes::MountOptions apart;
    apart.renames_reach_disk_whole = false;
    files.Mount("/", apart);
    files.AddDirectory("/out");
    files.AddFile("/in/1.MSG", message);
    // The first rename takes the message aside; the second, its publication, fails.
    files.FailNext(OpKind::kRename, platform::err::kGeneralFailure, /*skip=*/1);
  };
  FakeFileSystem clean;
  set_up(clean);
  ScriptedRandom clean_random;
  ASSERT_EQ(ConvertNow(clean, clean_random, "/in", "/out", "1.MSG").status,
            FileStatus::ExportFailed);
  const std::uint64_t operations = clean.OperationCount();
  for (const bool sync_removed : {false, true}) {
    SCOPED_TRACE(sync_removed ? "without the undo's syncs" : "as built");
    int lost = 0;
    for (std::uint64_t k = 0; k <= operations; ++k) {
      for (const std::vector<std::string>& write_back : std::vector<std::vector<std::string>>{
               {}, {"/out/.mailmend"}, {"/in", "/out/.mailmend"}}) {
        FakeFileSystem files;
        set_up(files);
        if (sync_removed) {
          // The syncs that follow the message's rename back from its aside name.
          files.SetSyncNoOpFilter([&files](OpKind kind, const std::string&) {
            const fakes::TraceEntry* last = LastAction(files);
            const fakes::TraceEntry* before = LastAction(files, 1);
            const auto goes_back = [](const fakes::TraceEntry* step) {
              return step != nullptr && step->kind == OpKind::kRename &&
                     IsWorkFile(step->path, convert::WorkName::Kind::kAside);
            };
            return kind == OpKind::kSyncDirectory &&
                   (goes_back(last) || (Was(last, OpKind::kSyncDirectory) && goes_back(before)));
          });
        }
        files.CrashAfter(k);
        ScriptedRandom random;
        [[maybe_unused]] const Outcome crashed = ConvertNow(files, random, "/in", "/out", "1.MSG");
        files.Reboot(write_back);
        files.ClearFaults();
        ScriptedRandom next(1000);
        testing::RunOnce(files, next, testing::Conversion("/in", "/out"));
        const bool delivered = files.ReadFile("/out/-1.MSG") == exported;
        const bool kept = files.ReadFile("/in/1.MSG") == message;
        if (!delivered && !kept) {
          ++lost;
        }
        if (!sync_removed) {
          EXPECT_TRUE(delivered != kept) << "crash after operation " << k << "\n" << files.Tree();
        }
      }
    }
    if (sync_removed) {
      EXPECT_GT(lost, 0) << "no crash noticed the missing syncs";
    } else {
      EXPECT_EQ(lost, 0);
    }
  }
}

// A file whose name is on disk but whose bytes were never synced, as a writer that does not
// sync leaves it.
void WriteUnsynced(FakeFileSystem& files, const std::string& dir, const std::string& name,
                   const std::string& bytes) {
  platform::FileSystem::Handle file;
  platform::OpenOptions create;
  create.access = platform::Access::kWrite;
  create.create_exclusive = true;
  ASSERT_EQ(files.Open(dir + "/" + name, create, file), platform::err::kNone);
  ASSERT_EQ(files.WriteAt(file, 0, bytes), platform::err::kNone);
  ASSERT_EQ(files.Close(file), platform::err::kNone);
  ASSERT_EQ(files.SyncDirectory(dir), platform::err::kNone);
}

TEST(CrashConsistency, AMessageNotYetOnDiskIsOnDiskOnceMovedUnchanged) {
  // The board wrote the message and did not sync it. Moved unchanged, it is copied like any
  // other: the copy's data is made durable before the message's old name goes, whatever
  // became of the message's own unsynced bytes.
  for (bool sync_removed : {false, true}) {
    SCOPED_TRACE(sync_removed ? "without the syncs of the copy" : "as built");
    FakeFileSystem files;
    files.AddDirectory("/out");
    files.AddDirectory("/in");
    const std::string marked = "TO: INTERNET: bob@example.com\r\nbody\r\n";
    WriteUnsynced(files, "/in", "1.MSG", marked);
    if (sync_removed) {
      files.SetSyncNoOpFilter([](OpKind kind, const std::string& synced) {
        return kind == OpKind::kSyncData && synced.starts_with("/out/.mailmend/.t");
      });
    }
    ScriptedRandom random;
    ASSERT_EQ(ConvertNow(files, random, "/in", "/out", "1.MSG").status, FileStatus::MovedUnchanged);
    files.CrashAfter(files.OperationCount());
    files.Reboot();
    EXPECT_FALSE(files.Exists("/in/1.MSG"));
    if (sync_removed) {
      EXPECT_EQ(files.ReadFile("/out/-1.MSG"), "") << "lost: the test sees the missing sync";
    } else {
      EXPECT_EQ(files.ReadFile("/out/-1.MSG"), marked);
    }
  }
}

TEST(CrashConsistency, ARecoveryMakesThePublicationItReliesOnDurableBeforeTheMessageGoes) {
  // An earlier run published the export and was killed before its sync of the output
  // directory: the rename is done but not on disk. The recovery removes the message as
  // delivered, so it must make the rename durable first.
  for (bool sync_removed : {false, true}) {
    SCOPED_TRACE(sync_removed ? "without the recovery's syncs of the output" : "as built");
    FakeFileSystem files;
    files.AddDirectory("/out");
    const std::string message = "TO: Bob bob@example.com\r\nbody\r\n";
    const std::string exported = "To: INTERNET: bob@example.com\r\nbody\r\n";
    files.AddFile("/in/1.MSG", message);
    convert::testing::CrashAfterPublishing(files, "/out");
    ScriptedRandom random;
    [[maybe_unused]] const Outcome killed = ConvertNow(files, random, "/in", "/out", "1.MSG");
    files.Kill();
    if (sync_removed) {
      files.SetSyncNoOpFilter([](OpKind kind, const std::string& path) {
        return kind == OpKind::kSyncDirectory && path.starts_with("/out");
      });
    }
    ScriptedRandom next(1000);
    EXPECT_TRUE(testing::RunOnce(files, next, testing::Conversion("/in", "/out")).problems.empty());
    EXPECT_FALSE(files.Exists("/in/1.MSG"));
    ASSERT_EQ(files.ReadFile("/out/-1.MSG"), exported);
    files.CrashAfter(files.OperationCount());
    files.Reboot();
    files.ClearFaults();
    ScriptedRandom after(2000);
    EXPECT_TRUE(
        testing::RunOnce(files, after, testing::Conversion("/in", "/out")).problems.empty());
    const bool delivered = files.ReadFile("/out/-1.MSG") == exported;
    const bool kept = files.ReadFile("/in/1.MSG") == message;
    if (sync_removed) {
      EXPECT_FALSE(delivered || kept) << "lost: the test sees the missing syncs\n" << files.Tree();
    } else {
      EXPECT_TRUE(delivered && !kept) << files.Tree();
    }
  }
}

TEST(CrashConsistency, WithoutRenameWithoutReplacingNoExportIsEverPartial) {
  // FAT through FUSE: the export is published by a look at its name and a rename, under the
  // output directory's lock, never written under its final name. Whatever instant the machine
  // dies at, no "-" name shows a part of an export, and the next run delivers the message
  // once.
  const std::string message = "TO: Bob bob@example.com\r\nbody\r\n";
  const std::string exported = "To: INTERNET: bob@example.com\r\nbody\r\n";
  fakes::MountOptions bare;
  bare.rename_noreplace = false;
  bare.file_system_sync_refused = true;
  FakeFileSystem clean;
  clean.Mount("/out", bare);
  clean.AddFile("/in/1.MSG", message);
  ScriptedRandom clean_random;
  ASSERT_EQ(ConvertNow(clean, clean_random, "/in", "/out", "1.MSG").status, FileStatus::Converted);
  for (std::uint64_t k = 0; k <= clean.OperationCount(); ++k) {
    SCOPED_TRACE("crash after operation " + std::to_string(k));
    FakeFileSystem files;
    files.Mount("/out", bare);
    files.AddFile("/in/1.MSG", message);
    files.CrashAfter(k);
    ScriptedRandom random;
    [[maybe_unused]] const Outcome crashed = ConvertNow(files, random, "/in", "/out", "1.MSG");
    files.Reboot();
    for (const std::string& name : files.List("/out")) {
      if (name.starts_with("-")) {
        EXPECT_EQ(files.ReadFile("/out/" + name), exported) << name;
      }
    }
    ScriptedRandom next(1000);
    EXPECT_TRUE(testing::RunOnce(files, next, testing::Conversion("/in", "/out")).problems.empty());
    EXPECT_EQ(Contents(files, "/out"), (std::map<std::string, std::string>{{"-1.MSG", exported}}))
        << files.Tree();
    EXPECT_TRUE(Contents(files, "/in").empty()) << files.Tree();
  }
}

}  // namespace
}  // namespace mailmend::run
