// Whatever instant the machine dies at, no message is lost, no "-" name shows a partial
// file, and the next complete run leaves every message exactly once. The fake keeps, at a
// crash, only what the syncs made durable; the run is crashed after each of its operations
// in turn. Then each sync of the move is made a no-op in turn: some crash must then break a
// promise, or the sync is not needed (and the test would not notice its loss).
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "convert/convert_file.h"
#include "convert_test_support.h"
#include "fakes/fake_file_system.h"
#include "platform/error_state.h"

namespace mailmend::convert {
namespace {

using fakes::FakeFileSystem;
using fakes::OpKind;
using testing::ConvertNow;
using testing::IsTemporary;
using testing::ScriptedRandom;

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

// A few messages of every kind, over a run of four directories: an output directory on
// the same file system, one on another file system, one without hard links, and a strip.
const std::vector<Message>& Messages() {
  static const std::vector<Message> messages = {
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
  return messages;
}

const std::vector<Phase>& Phases() {
  static const std::vector<Phase> phases = {
      {"/in", "/out", false},
      {"/in2", "/far", false},
      {"/in3", "/fat", false},
      {"/strip", "/strip", true},
  };
  return phases;
}

const char* const kTakenName = "/out/-4.MSG";
const char* const kTakenBytes = "an earlier message under the same name\r\n";

void SetUp(FakeFileSystem& files) {
  files.AddDirectory("/out");
  files.Mount("/far");
  fakes::MountOptions fat;
  fat.hard_links = false;
  files.Mount("/fat", fat);
  files.AddFile(kTakenName, kTakenBytes);
  for (const Message& message : Messages()) {
    files.AddFile(message.dir + "/" + message.name, message.bytes);
  }
}

// Moves finished together, as the run shares their directory syncs: small enough that each
// directory sees batches both full and cut short by the end of its listing.
constexpr std::size_t kMovesPerBatch = 2;

// The run as the program does it: stale temporary files go first, then each message, its
// move finished with the others of its batch.
void Run(FakeFileSystem& files, ScriptedRandom& random, std::vector<std::string>* problems) {
  MoveBatch batch(files);
  std::vector<std::pair<std::string, Outcome>> handled;
  auto finish_batch = [&] {
    const std::vector<MoveResult> results = batch.Finish();
    std::size_t next = 0;
    for (auto& [name, outcome] : handled) {
      if (outcome.pending) {
        outcome = Settle(std::move(outcome), results.at(next++));
      }
      if (problems != nullptr && outcome.error_code != 0) {
        problems->push_back(name + ": " + outcome.error_text);
      }
    }
    handled.clear();
  };
  for (const Phase& phase : Phases()) {
    testing::OpenPlaces places(files, phase.source_dir, phase.output_dir);
    if (places.Opened() != 0) {
      if (problems != nullptr) {
        problems->push_back("cannot open " + phase.source_dir);
      }
      continue;
    }
    const int cleared = places.Recover(random);
    if (problems != nullptr && cleared != 0) {
      problems->push_back("recovering " + phase.output_dir + " gave " + std::to_string(cleared));
    }
    // The directory is listed while its messages are handled, as the run does it.
    platform::FileSystem::DirHandle listing = 0;
    if (files.OpenDirectory(phase.source_dir, listing) != 0) {
      if (problems != nullptr) {
        problems->push_back("cannot list " + phase.source_dir);
      }
      continue;
    }
    for (;;) {
      std::optional<platform::DirectoryItem> item;
      if (files.ReadDirectory(listing, item) != 0 || !item) {
        break;
      }
      if (item->kind != platform::FileKind::kRegular || item->name.starts_with("-") ||
          item->name.starts_with(".")) {
        continue;
      }
      handled.emplace_back(
          item->name, phase.strip ? StripFile(files, random, places.Source(), item->name, batch)
                                  : ConvertFile(files, random, places.Source(), places.Output(),
                                                item->name, batch));
      if (batch.Size() >= kMovesPerBatch) {
        finish_batch();
      }
    }
    finish_batch();
    if (files.CloseDirectory(listing) != 0 && problems != nullptr) {
      problems->push_back("cannot close the listing of " + phase.source_dir);
    }
  }
}

std::string OutputOf(const Message& message) {
  for (const Phase& phase : Phases()) {
    if (phase.source_dir == message.dir) {
      return phase.output_dir;
    }
  }
  return "";
}

// What is wrong with the files now. `complete_run`: a run has finished since the crash,
// so every message must be exactly once where it belongs. `duplicate_allowed`: the one
// message published under random digits may be there twice (an interruption between its
// publication and its removal; the next run cannot know the name it was given).
std::vector<std::string> Problems(const FakeFileSystem& files, bool complete_run,
                                  bool duplicate_allowed) {
  std::vector<std::string> problems;
  // Every "-" file and every stray file of the output directories, by content.
  std::map<std::string, int> exports;
  for (const std::string dir : {"/out", "/far", "/fat", "/strip", "/in", "/in2", "/in3"}) {
    for (const std::string& name : files.List(dir)) {
      const std::string path = dir + "/" + name;
      if (IsTemporary(name)) {
        if (complete_run) {
          problems.push_back("temporary file left: " + path);
        }
        continue;
      }
      if (!name.starts_with("-")) {
        continue;  // a message of the strip directory
      }
      const std::string bytes = files.ReadFile(path).value_or("<not a file>");
      if (path == kTakenName) {
        if (bytes != kTakenBytes) {
          problems.push_back("the earlier export was changed");
        }
        continue;
      }
      bool known = false;
      for (const Message& message : Messages()) {
        if (!message.exported.empty() && bytes == message.exported && OutputOf(message) == dir) {
          ++exports[message.name];
          known = true;
        }
      }
      if (!known) {
        problems.push_back("partial or stray file " + path + ": \"" + bytes + "\"");
      }
    }
  }
  for (const Message& message : Messages()) {
    const std::string path = message.dir + "/" + message.name;
    // A message being taken out of its directory stands in the work directory beside it.
    const std::optional<std::string> source =
        files.Exists(path) ? files.ReadFile(path)
                           : files.ReadFile(message.dir + "/.mailmend/" + message.name);
    if (source && *source != message.bytes) {
      problems.push_back("message changed: " + path);
    }
    const int copies = exports[message.name];
    if (message.exported.empty()) {
      if (!source) {
        problems.push_back("message to stay is gone: " + path);
      }
      continue;
    }
    if (!source && copies == 0) {
      problems.push_back("message lost: " + path);
    }
    if (complete_run) {
      if (source) {
        problems.push_back("message not moved: " + path);
      }
      if (copies > 1 && !(duplicate_allowed && message.name == "4.MSG")) {
        problems.push_back("delivered " + std::to_string(copies) + " times: " + path);
      }
    }
  }
  return problems;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += "  " + line + "\n";
  }
  return text;
}

struct Sweep {
  std::uint64_t operations = 0;
  // Crash points after which a promise was broken, with what was wrong.
  std::map<std::uint64_t, std::vector<std::string>> failures;
};

// The clean run's trace tells where the message with random digits is published and where
// its removal is made durable: in between, a crash may deliver it twice.
std::pair<std::uint64_t, std::uint64_t> DuplicateWindow(const FakeFileSystem& files) {
  std::uint64_t published = 0;
  std::uint64_t removed = 0;
  bool removing = false;
  for (const fakes::TraceEntry& step : files.Trace()) {
    if ((step.kind == OpKind::kLink || step.kind == OpKind::kLinkOpenFile) && step.result == 0 &&
        step.to.starts_with("/out/-") && step.to.size() == std::string("/out/-1234567").size()) {
      published = step.number;
    }
    if (step.kind == OpKind::kRemove && step.path == "/in/.mailmend/4.MSG") {
      removing = true;
    }
    // The sync of the work directory it was removed from makes the removal durable: until
    // then, a crash can bring it back there, and the next run puts it back.
    if (removing && step.kind == OpKind::kSyncDirectory && step.path == "/in/.mailmend") {
      removed = step.number;
      removing = false;
    }
  }
  return {published, removed};
}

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

// Crashes the run after each operation in turn (0: before the first), reboots with each of
// the write-backs, checks the promises that hold at once, runs again to the end and checks
// the rest.
Sweep CrashEverywhere(const std::function<void(FakeFileSystem&)>& weaken = {}) {
  Sweep sweep;
  FakeFileSystem clean;
  SetUp(clean);
  ScriptedRandom clean_random(0);
  std::vector<std::string> clean_problems;
  Run(clean, clean_random, &clean_problems);
  EXPECT_TRUE(clean_problems.empty()) << Joined(clean_problems);
  EXPECT_EQ(Problems(clean, true, false), std::vector<std::string>{});
  sweep.operations = clean.OperationCount();
  const auto [published, removed] = DuplicateWindow(clean);
  EXPECT_GT(published, 0u);
  EXPECT_GT(removed, published);

  for (std::uint64_t k = 0; k <= sweep.operations; ++k) {
    for (const std::vector<std::string>& write_back : WriteBacks()) {
      FakeFileSystem files;
      SetUp(files);
      if (weaken) {
        weaken(files);
      }
      files.CrashAfter(k);
      ScriptedRandom first(0);
      Run(files, first, nullptr);
      files.Reboot(write_back);
      files.SetSyncNoOpFilter({});
      files.SetSyncIsNoOp(OpKind::kSyncData, false);
      files.SetSyncIsNoOp(OpKind::kSyncDirectory, false);
      std::vector<std::string> problems = Problems(files, false, false);
      for (std::string& problem : problems) {
        problem = "after the crash: " + problem;
      }
      // The next run draws other random names, as a real one would.
      ScriptedRandom second(1000);
      std::vector<std::string> rerun;
      Run(files, second, &rerun);
      problems.insert(problems.end(), rerun.begin(), rerun.end());
      const bool in_window = k >= published && k < removed;
      for (const std::string& problem : Problems(files, true, in_window)) {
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

TEST(CrashConsistency, ACrashAfterAnyOperationLosesAndDoublesNothing) {
  const Sweep sweep = CrashEverywhere();
  EXPECT_GT(sweep.operations, 100u);
  for (const auto& [k, problems] : sweep.failures) {
    ADD_FAILURE() << "crash after operation " << k << ":\n" << Joined(problems);
  }
}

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

bool RemovesAMessage(const fakes::TraceEntry* step) {
  if (step == nullptr || step->kind != OpKind::kRemove) {
    return false;
  }
  const std::string name = step->path.substr(step->path.rfind('/') + 1);
  return !IsTemporary(name) && !name.starts_with("-");
}

TEST(CrashConsistency, RemovingAnySyncOfTheMoveIsCaught) {
  const struct {
    const char* what;
    std::function<bool(const FakeFileSystem&, OpKind, const std::string&)> no_op;
  } syncs[] = {
      {"the temporary file's data",
       [](const FakeFileSystem&, OpKind kind, const std::string& path) {
         return kind == OpKind::kSyncData && IsTemporary(path.substr(path.rfind('/') + 1));
       }},
      {"the output directory before the message is removed",
       [](const FakeFileSystem& files, OpKind kind, const std::string&) {
         const fakes::TraceEntry* previous = Previous(files);
         return kind == OpKind::kSyncDirectory && !RemovesAMessage(previous) &&
                previous != nullptr && previous->kind != OpKind::kCloseDirectory;
       }},
      {"the message's directory after its removal",
       [](const FakeFileSystem& files, OpKind kind, const std::string&) {
         return kind == OpKind::kSyncDirectory && RemovesAMessage(Previous(files));
       }},
  };
  for (const auto& sync : syncs) {
    SCOPED_TRACE(sync.what);
    const Sweep sweep = CrashEverywhere([&sync](FakeFileSystem& files) {
      files.SetSyncNoOpFilter([&files, &sync](OpKind kind, const std::string& path) {
        return sync.no_op(files, kind, path);
      });
    });
    EXPECT_FALSE(sweep.failures.empty()) << "no crash noticed the missing sync";
    if (!sweep.failures.empty()) {
      const auto& [k, problems] = *sweep.failures.begin();
      std::cout << "[ caught   ] without the sync of " << sync.what << ", a crash after operation "
                << k << ":\n"
                << Joined(problems);
    }
  }
}

// A file whose name is on disk but whose bytes were never synced, as a writer that does not
// sync leaves it.
void WriteUnsynced(FakeFileSystem& files, const std::string& dir, const std::string& name,
                   const std::string& bytes) {
  platform::FileSystem::Handle file = 0;
  platform::OpenOptions create;
  create.access = platform::Access::kWrite;
  create.create_exclusive = true;
  ASSERT_EQ(files.Open(dir + "/" + name, create, file), 0);
  ASSERT_EQ(files.WriteAt(file, 0, bytes), 0);
  ASSERT_EQ(files.Close(file), 0);
  ASSERT_EQ(files.SyncDirectory(dir), 0);
}

// The data syncs of the file at `path` do nothing from now on.
void SkipDataSyncsOf(FakeFileSystem& files, const std::string& path) {
  files.SetSyncNoOpFilter([path](OpKind kind, const std::string& synced) {
    return kind == OpKind::kSyncData && synced == path;
  });
}

TEST(CrashConsistency, AMessageNotYetOnDiskIsOnDiskOnceMovedUnchanged) {
  // The board wrote the message and did not sync it. Moved unchanged, the message itself
  // becomes the export; its data must be made durable before its old name goes.
  for (bool sync_removed : {false, true}) {
    SCOPED_TRACE(sync_removed ? "without the sync of the message" : "as built");
    FakeFileSystem files;
    files.AddDirectory("/out");
    files.AddDirectory("/in");
    const std::string marked = "TO: INTERNET: bob@example.com\r\nbody\r\n";
    WriteUnsynced(files, "/in", "1.MSG", marked);
    if (sync_removed) {
      SkipDataSyncsOf(files, "/in/1.MSG");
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

TEST(CrashConsistency, AnExportFoundDeliveredIsMadeDurableBeforeTheMessageGoes) {
  // An earlier run wrote the export under its name, with its mark (a file system with
  // neither hard links nor a rename that keeps what exists) and was killed before its sync:
  // the bytes are all there but not on disk. This run finds them and removes the message, so it
  // must sync them first.
  for (bool sync_removed : {false, true}) {
    SCOPED_TRACE(sync_removed ? "without the sync of the found export" : "as built");
    FakeFileSystem files;
    fakes::MountOptions bare;
    bare.hard_links = false;
    bare.rename_noreplace = false;
    files.Mount("/out", bare);
    const std::string message = "TO: Bob bob@example.com\r\nbody\r\n";
    const std::string exported = "To: INTERNET: bob@example.com\r\nbody\r\n";
    files.AddFile("/in/1.MSG", message);
    WriteUnsynced(files, "/out", "-1.MSG", exported);
    testing::MarkAsExportOf(files, "/out/-1.MSG", "/in/1.MSG");
    if (sync_removed) {
      SkipDataSyncsOf(files, "/out/-1.MSG");
    }
    ScriptedRandom random;
    ASSERT_EQ(ConvertNow(files, random, "/in", "/out", "1.MSG").status, FileStatus::Converted);
    EXPECT_EQ(files.List("/out"), std::vector<std::string>{"-1.MSG"}) << "no second copy";
    files.CrashAfter(files.OperationCount());
    files.Reboot();
    EXPECT_FALSE(files.Exists("/in/1.MSG"));
    if (sync_removed) {
      EXPECT_EQ(files.ReadFile("/out/-1.MSG"), "") << "lost: the test sees the missing sync";
    } else {
      EXPECT_EQ(files.ReadFile("/out/-1.MSG"), exported);
    }
  }
}

TEST(CrashConsistency, WithoutLinksOrRenameOnlyTheExportCanBePartial) {
  // The one documented gap: the export is written under its final name. A crash can leave
  // it partial, but the message itself is never lost.
  const std::string message = "TO: Bob bob@example.com\r\nbody\r\n";
  const std::string exported = "To: INTERNET: bob@example.com\r\nbody\r\n";
  FakeFileSystem clean;
  fakes::MountOptions bare;
  bare.hard_links = false;
  bare.rename_noreplace = false;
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
    const bool source = files.ReadFile("/in/1.MSG") == message;
    const bool moved = files.ReadFile("/out/-1.MSG") == exported;
    EXPECT_TRUE(source || moved);
    EXPECT_TRUE(files.ReadFile("/in/1.MSG") == std::nullopt || source);
  }
}

}  // namespace
}  // namespace mailmend::convert
