// A move that fails at any of its steps leaves the message where it was, unchanged, and
// nothing of itself in the output directory; or, once its export is published, the message
// waiting in the work directory, which the next run removes as delivered. The ways of file
// systems without a rename that keeps what exists; the cost of one move.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "convert/convert_file.h"
#include "convert_test_support.h"
#include "fakes/fake_file_system.h"
#include "platform/error_state.h"
#include "run/run_support.h"

namespace mailmend::convert {
namespace {

using fakes::FakeFileSystem;
using fakes::MountOptions;
using fakes::OpKind;
using testing::Contents;
using testing::ConvertNow;
using testing::IsDirectorySyncStep;
using testing::IsTemporary;
using testing::ScriptedRandom;
using testing::StripNow;
namespace err = platform::err;

using Files = std::map<std::string, std::string>;

const std::string kConvertible = "TO: Bob bob@example.com\r\nbody\r\n";
const std::string kConverted = "To: INTERNET: bob@example.com\r\nbody\r\n";
const std::string kMarked = "TO: INTERNET: bob@example.com\r\nbody\r\n";
const std::string kFromInternet = "FROM: INTERNET: carol@example.com\r\nbody\r\n";
const std::string kStripped = "FROM: carol@example.com\r\nbody\r\n";

MountOptions Mount(bool rename_noreplace) {
  MountOptions options;
  options.rename_noreplace = rename_noreplace;
  return options;
}

// One message and where it should go; the output directory is /out, or /in for a strip.
struct Scenario {
  const char* what = "";
  std::string message = {};
  bool strip = false;
  std::function<void(FakeFileSystem&)> prepare = [](FakeFileSystem&) {};
  std::vector<std::uint32_t> names = {};
  FileStatus done = FileStatus::Converted;
  std::string export_name = "-1.MSG";
  std::string exported = {};

  std::string OutputDir() const { return strip ? "/in" : "/out"; }

  void SetUp(FakeFileSystem& files, ScriptedRandom& random) const {
    files.AddDirectory("/out");
    prepare(files);
    files.AddFile("/in/1.MSG", message);
    for (std::uint32_t name : names) {
      random.ScriptNames({name});
    }
  }

  // The program's run over /in, as it is shipped.
  run::testing::Told Run(FakeFileSystem& files, ScriptedRandom& random) const {
    return run::testing::RunOnce(
        files, random,
        strip ? run::testing::Strip("/in") : run::testing::Conversion("/in", "/out"));
  }
};

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> all;
  all.push_back(
      {.what = "rewrite, within one file system", .message = kConvertible, .exported = kConverted});
  all.push_back({.what = "unchanged, within one file system",
                 .message = kMarked,
                 .done = FileStatus::MovedUnchanged,
                 .exported = kMarked});
  all.push_back({.what = "unchanged, copied to another file system",
                 .message = kMarked,
                 .prepare = [](FakeFileSystem& f) { f.Mount("/out"); },
                 .done = FileStatus::MovedUnchanged,
                 .exported = kMarked});
  all.push_back({.what = "rewrite, to another file system: rename without replacing",
                 .message = kConvertible,
                 .prepare = [](FakeFileSystem& f) { f.Mount("/out"); },
                 .exported = kConverted});
  all.push_back({.what = "unchanged, no rename without replacing",
                 .message = kMarked,
                 .prepare = [](FakeFileSystem& f) { f.Mount("/out", Mount(false)); },
                 .done = FileStatus::MovedUnchanged,
                 .exported = kMarked});
  all.push_back({.what = "rewrite, own name taken by another message",
                 .message = kConvertible,
                 .prepare = [](FakeFileSystem& f) { f.AddFile("/out/-1.MSG", "other\r\n"); },
                 .names = {4711000},
                 .export_name = "-4711000",
                 .exported = kConverted});
  all.push_back({.what = "strip", .message = kFromInternet, .strip = true, .exported = kStripped});
  return all;
}

// The files of the output directory other than the message itself.
Files OutputFiles(const FakeFileSystem& files, const Scenario& scenario) {
  Files out = Contents(files, scenario.OutputDir());
  if (scenario.strip) {
    out.erase("1.MSG");
  }
  return out;
}

// The bytes of the files, whatever their names.
std::multiset<std::string> Bytes(const Files& files) {
  std::multiset<std::string> bytes;
  for (const auto& [name, content] : files) {
    bytes.insert(content);
  }
  return bytes;
}

TEST(MoveFailure, EveryStepThatFailsLeavesTheMessageWhereItWas) {
  for (const Scenario& scenario : Scenarios()) {
    SCOPED_TRACE(scenario.what);
    // The clean run: how many operations the move takes, and where it ends.
    FakeFileSystem clean;
    ScriptedRandom clean_random;
    scenario.SetUp(clean, clean_random);
    const Files before = OutputFiles(clean, scenario);
    const std::uint64_t first = clean.OperationCount() + 1;
    ASSERT_EQ(scenario.Run(clean, clean_random).OutcomeOf("1.MSG").value_or(Outcome{}).status,
              scenario.done)
        << clean.TraceText();
    Files moved = before;
    moved[scenario.export_name] = scenario.exported;
    ASSERT_EQ(OutputFiles(clean, scenario), moved);
    const std::vector<fakes::TraceEntry> trace = clean.Trace();
    const std::uint64_t last = clean.OperationCount();

    for (std::uint64_t k = first; k <= last; ++k) {
      const fakes::TraceEntry& step = trace[k - 1];
      SCOPED_TRACE("failing operation " + std::to_string(k) + ": " +
                   std::string(fakes::OpKindName(step.kind)) + " " + step.path + " " + step.to);
      FakeFileSystem files;
      ScriptedRandom random;
      scenario.SetUp(files, random);
      const platform::ErrorCode code =
          step.kind == OpKind::kWrite ? err::kDiskFull : err::kGeneralFailure;
      files.FailOperation(k, code);
      const run::testing::Told told = scenario.Run(files, random);
      EXPECT_EQ(files.OpenHandles(), 0u);
      const std::optional<Outcome> handled = told.OutcomeOf("1.MSG");
      if (!handled) {
        // The run could not come to the message (its directory could not be opened or
        // listed): it says so, and the message waits for the next run.
        EXPECT_FALSE(told.problems.empty());
        EXPECT_EQ(files.ReadFile("/in/1.MSG"), scenario.message) << "the message stays";
        EXPECT_EQ(OutputFiles(files, scenario), before) << files.TraceText();
        continue;
      }
      const Outcome& outcome = *handled;
      if (outcome.status == FileStatus::OpenFailed || outcome.status == FileStatus::ExportFailed) {
        EXPECT_EQ(outcome.error.Code(), code);
        EXPECT_EQ(outcome.error.Text(), std::string(platform::ErrorTextFor(code)));
        const bool published = !outcome.export_name.empty();
        if (published) {
          // An export published before the failure is never taken back; its message waits in
          // the work directory, out of every scan's sight, for the next run.
          EXPECT_FALSE(files.Exists("/in/1.MSG"));
          EXPECT_EQ(OutputFiles(files, scenario), moved) << files.TraceText();
        } else {
          EXPECT_EQ(files.ReadFile("/in/1.MSG"), scenario.message) << "the message stays";
          EXPECT_EQ(OutputFiles(files, scenario), before) << files.TraceText();
        }
        // The next run delivers it once.
        const run::testing::Told next = scenario.Run(files, random);
        if (!published) {
          EXPECT_EQ(next.OutcomeOf("1.MSG").value_or(Outcome{}).status, scenario.done);
        }
        EXPECT_TRUE(next.problems.empty()) << next.problems.front();
        EXPECT_FALSE(files.Exists("/in/1.MSG"));
        EXPECT_FALSE(files.Exists("/in/.mailmend")) << files.Tree();
        // Under the same names, or the export under other random digits.
        EXPECT_EQ(Bytes(OutputFiles(files, scenario)), Bytes(moved)) << files.TraceText();
        continue;
      }
      // Only a failure after the message's removal, or of a step whose failure changes
      // nothing, lets the move end.
      ASSERT_EQ(outcome.status, scenario.done) << files.TraceText();
      EXPECT_FALSE(files.Exists("/in/1.MSG"));
      EXPECT_EQ(OutputFiles(files, scenario), moved) << files.TraceText();
      if (outcome.error.Code() != err::kNone) {
        EXPECT_TRUE(IsDirectorySyncStep(step.kind)) << fakes::OpKindName(step.kind);
        EXPECT_TRUE(step.path.starts_with("/in")) << step.path;
      }
    }
  }
}

TEST(MoveFailure, AFullDiskIsReportedAsSuch) {
  FakeFileSystem files;
  ScriptedRandom random;
  files.AddFile("/in/1.MSG", kConvertible);
  files.Mount("/out");
  files.SetCapacity("/out", 10);
  const Outcome outcome = ConvertNow(files, random, "/in", "/out", "1.MSG");
  EXPECT_EQ(outcome.status, FileStatus::ExportFailed);
  EXPECT_EQ(outcome.error.Code(), err::kDiskFull);
  EXPECT_EQ(outcome.error.Text(), "Insufficient Disk Space");
  EXPECT_EQ(files.ReadFile("/in/1.MSG"), kConvertible);
  EXPECT_TRUE(files.List("/out").empty());
}

TEST(MoveFailure, APublicationRefusedPutsTheMessageBack) {
  // The rename to the "-" name fails (the first rename takes the message aside) and the
  // temporary name still holds the export: nothing was published, and the message goes back
  // for the next run.
  FakeFileSystem files;
  ScriptedRandom random;
  files.AddFile("/in/1.MSG", kConvertible);
  files.AddDirectory("/out");
  files.FailNext(OpKind::kRename, err::kFileNotFound, /*skip=*/1);
  const Outcome outcome = ConvertNow(files, random, "/in", "/out", "1.MSG");
  EXPECT_EQ(outcome.status, FileStatus::ExportFailed);
  EXPECT_EQ(files.ReadFile("/in/1.MSG"), kConvertible);
  EXPECT_TRUE(files.List("/out").empty());
}

TEST(MoveFailure, AReadOnlyOutputDirectory) {
  FakeFileSystem files;
  ScriptedRandom random;
  files.AddFile("/in/1.MSG", kConvertible);
  MountOptions read_only;
  read_only.read_only = true;
  files.Mount("/out", read_only);
  const Outcome outcome = ConvertNow(files, random, "/in", "/out", "1.MSG");
  EXPECT_EQ(outcome.status, FileStatus::ExportFailed);
  EXPECT_EQ(outcome.error.Code(), err::kAccessDenied);
  EXPECT_EQ(files.ReadFile("/in/1.MSG"), kConvertible);
}

TEST(MoveFailure, AMessageThatCannotBeRemovedIsNotDeliveredTwice) {
  // Its export, published under random digits, stays; the message waits in the work
  // directory, where no scan finds it, and the next run, which the journal tells that it was
  // delivered, only removes it: also while another run is on the same directories.
  for (const bool another_run : {false, true}) {
    SCOPED_TRACE(another_run ? "another run meanwhile" : "alone");
    FakeFileSystem files;
    ScriptedRandom random;
    files.AddFile("/in/1.MSG", kConvertible);
    files.AddFile("/out/-1.MSG", "other\r\n");
    random.ScriptNames({1234567, 2345678});
    files.FailNext(OpKind::kRemove, err::kAccessDenied);
    const run::testing::Told first =
        run::testing::RunOnce(files, random, run::testing::Conversion("/in", "/out"));
    Outcome outcome = first.OutcomeOf("1.MSG").value_or(Outcome{});
    EXPECT_EQ(outcome.status, FileStatus::ExportFailed);
    EXPECT_EQ(outcome.error.Code(), err::kAccessDenied);
    EXPECT_EQ(outcome.export_name, "-1234567");
    const Files exported{{"-1.MSG", "other\r\n"}, {"-1234567", kConverted}};
    EXPECT_EQ(Contents(files, "/out"), exported);
    EXPECT_FALSE(files.Exists("/in/1.MSG"));
    if (another_run) {
      // A run whose journal the dead run's is not finds nothing of it in the scan.
      files.AddFile("/in2/2.MSG", kConvertible);
      const run::testing::Told other =
          run::testing::RunOnce(files, random, run::testing::Conversion("/in2", "/out"));
      EXPECT_TRUE(other.problems.empty());
    }
    // The gateway collects the export before the next run.
    files.RemoveEntry("/out/-1234567");
    const run::testing::Told next =
        run::testing::RunOnce(files, random, run::testing::Conversion("/in", "/out"));
    EXPECT_TRUE(next.problems.empty());
    EXPECT_FALSE(next.OutcomeOf("1.MSG").has_value()) << "no scan finds it";
    EXPECT_EQ(Contents(files, "/out").count("-1234567"), 0u) << "no second copy";
    EXPECT_TRUE(Contents(files, "/in").empty());
    EXPECT_FALSE(files.Exists("/in/.mailmend")) << files.Tree();
    EXPECT_FALSE(files.Exists("/out/.mailmend")) << files.Tree();
  }
}

TEST(MoveFailure, ARemovalThatIsDoneButReportedAsNotFoundIsAMove) {
  // A network file system that loses the reply to a removal it carried out reports the name
  // as not found. The name is what tells: it no longer leads to the message, so the message
  // is gone and the move is done, whatever the link counts say.
  for (const Scenario& scenario : Scenarios()) {
    SCOPED_TRACE(scenario.what);
    FakeFileSystem files;
    ScriptedRandom random;
    scenario.SetUp(files, random);
    files.ReportAfterDoing(OpKind::kRemove, err::kFileNotFound);
    const run::testing::Told told = scenario.Run(files, random);
    const Outcome outcome = told.OutcomeOf("1.MSG").value_or(Outcome{});
    EXPECT_EQ(outcome.status, scenario.done) << files.TraceText();
    EXPECT_EQ(outcome.error.Code(), err::kNone) << outcome.error.Text();
    EXPECT_FALSE(files.Exists("/in/1.MSG"));
    EXPECT_FALSE(files.Exists("/in/.mailmend")) << files.Tree();
    EXPECT_EQ(OutputFiles(files, scenario).at(scenario.export_name), scenario.exported);
  }
}

TEST(MoveFailure, AMessageWhoseNameVanishesUnderTheLockIsLeftToTheNextRun) {
  // Another instance moved it between our open and our lock: the name no longer leads to
  // the file we hold (staged here by the check's own look at the name).
  FakeFileSystem files;
  ScriptedRandom random;
  files.AddFile("/in/1.MSG", kConvertible);
  files.AddDirectory("/out");
  files.FailNext(OpKind::kStatPath, err::kFileNotFound);
  const Outcome outcome = ConvertNow(files, random, "/in", "/out", "1.MSG");
  EXPECT_EQ(outcome.status, FileStatus::OpenFailed);
  EXPECT_EQ(outcome.error.Code(), err::kFileNotFound);
  EXPECT_EQ(files.ReadFile("/in/1.MSG"), kConvertible);
  EXPECT_TRUE(files.List("/out").empty());
}

// --- Fallbacks ---------------------------------------------------------------------------

struct Fallback {
  const char* what;
  std::function<void(FakeFileSystem&)> prepare;
  std::string message;
  FileStatus done;
  std::string exported;
  // Operations of the move that must, or must not, appear.
  std::vector<std::pair<OpKind, std::uint64_t>> counts;
};

TEST(MoveFallback, EachFileSystemGetsTheSafestPublishItAllows) {
  // Every export is a file the run wrote (never a link of the message), given its "-" name by
  // a rename of its temporary file that replaces nothing; where the file system cannot rename
  // so, by a look at the name and a rename, under the output directory's lock.
  const Fallback cases[] = {
      {"within one file system: the temporary file is renamed",
       [](FakeFileSystem& f) { f.AddDirectory("/out"); },
       kConvertible,
       FileStatus::Converted,
       kConverted,
       // The message is renamed aside once; it is leased, and its mode given to the export.
       {{OpKind::kRename, 2},
        {OpKind::kRenameReplacing, 0},
        {OpKind::kCreate, 1},
        {OpKind::kWrite, 1},
        {OpKind::kTakeLease, 1},
        {OpKind::kSetMode, 1}}},
      {"declared without leases, modes or a rename without replacing (FAT through FUSE, and "
       "a network file system's leases): none of them is asked for",
       [](FakeFileSystem& f) {
         MountOptions source;
         source.leases = false;
         f.Mount("/in", source);
         MountOptions fat = Mount(false);
         fat.keeps_modes = false;
         fat.hard_links = false;
         fat.file_system_sync_refused = true;
         f.Mount("/out", fat);
       },
       kConvertible,
       FileStatus::Converted,
       kConverted,
       {{OpKind::kRename, 1},
        {OpKind::kRenameReplacing, 1},
        {OpKind::kTakeLease, 0},
        {OpKind::kSetMode, 0},
        {OpKind::kSetOwner, 0},
        {OpKind::kSyncFileSystem, 0}}},
      {"another file system: the same",
       [](FakeFileSystem& f) { f.Mount("/out"); },
       kConvertible,
       FileStatus::Converted,
       kConverted,
       {{OpKind::kRename, 2},
        {OpKind::kRenameReplacing, 0},
        {OpKind::kCreate, 1},
        {OpKind::kWrite, 1}}},
      {"no rename without replacing: a look and a rename, under the lock",
       [](FakeFileSystem& f) { f.Mount("/out", Mount(false)); },
       kConvertible,
       FileStatus::Converted,
       kConverted,
       // The aside in /in, then the rename that may replace: as declared, no rename without
       // replacing is tried there.
       {{OpKind::kRename, 1},
        {OpKind::kRenameReplacing, 1},
        {OpKind::kCreate, 1},
        {OpKind::kWrite, 1}}},
      {"unchanged within one file system: copied like any other",
       [](FakeFileSystem& f) { f.AddDirectory("/out"); },
       kMarked,
       FileStatus::MovedUnchanged,
       kMarked,
       {{OpKind::kCreate, 1},
        {OpKind::kWrite, 1},
        {OpKind::kSyncData, 1},
        {OpKind::kSyncFileSystem, 0}}},
      {"unchanged to another file system: copied and renamed",
       [](FakeFileSystem& f) { f.Mount("/out"); },
       kMarked,
       FileStatus::MovedUnchanged,
       kMarked,
       {{OpKind::kRename, 2},
        {OpKind::kCreate, 1},
        {OpKind::kWrite, 1},
        {OpKind::kSyncData, 1},
        {OpKind::kSyncFileSystem, 0}}},
  };
  for (const Fallback& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem files;
    ScriptedRandom random;
    c.prepare(files);
    files.AddFile("/in/1.MSG", c.message);
    // Writable by its group: the umask takes that from the new export, the move gives it back.
    files.SetFacts("/in/1.MSG", 0664, 1000, 1000);
    const Outcome outcome = ConvertNow(files, random, "/in", "/out", "1.MSG");
    EXPECT_EQ(outcome.status, c.done) << files.TraceText();
    EXPECT_EQ(Contents(files, "/out"), (Files{{"-1.MSG", c.exported}}));
    EXPECT_TRUE(Contents(files, "/in").empty());
    for (const auto& [kind, count] : c.counts) {
      EXPECT_EQ(testing::MoveCountOf(files, kind), count) << fakes::OpKindName(kind) << "\n"
                                                          << files.TraceText();
    }
  }
}

TEST(MoveFallback, OwnNameTakenOnAnotherFileSystem) {
  for (bool rename : {true, false}) {
    SCOPED_TRACE(rename ? "rename without replacing" : "a look and a rename");
    FakeFileSystem files;
    ScriptedRandom random;
    files.Mount("/out", Mount(rename));
    files.AddFile("/out/-1.MSG", "other\r\n");
    files.AddFile("/in/1.MSG", kConvertible);
    random.ScriptNames({7654321});
    EXPECT_EQ(ConvertNow(files, random, "/in", "/out", "1.MSG").status, FileStatus::Converted);
    EXPECT_EQ(Contents(files, "/out"), (Files{{"-1.MSG", "other\r\n"}, {"-7654321", kConverted}}));
    EXPECT_TRUE(Contents(files, "/in").empty());
  }
}

// --- Cost ---------------------------------------------------------------------------------

TEST(MoveCost, OneSyncOfEachFileAndOfEachDirectoryPerStep) {
  // Read once where the window of the first lines holds the message (the copy takes it from
  // there), else the window and the whole file once; written once; one sync of the export's
  // data (and the journal's), and of the directories: the output's work directory for the
  // export's name, the message's and its work directory once it is aside, the output
  // directory once the export is published, the work directory once the message is
  // removed. The journal:
  // created with its claim, its header and the batch's records written, never cut back (a
  // record only goes at its end), both removed at the end.
  const std::string big_body(200 * 1024, 'x');
  const struct {
    const char* what;
    std::string message;
    std::uint64_t reads;
    std::uint64_t writes;
  } cases[] = {
      {"small message", kConvertible, 1, 1},
      // 200 KiB: a window, then 4 chunks of 64 KiB (the last one partial).
      {"large message", "TO: bob@example.com\r\n" + big_body + "\r\n", 5, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem files;
    ScriptedRandom random;
    files.AddDirectory("/out");
    files.AddFile("/in/1.MSG", c.message);
    ASSERT_EQ(ConvertNow(files, random, "/in", "/out", "1.MSG").status, FileStatus::Converted);
    EXPECT_EQ(testing::MoveCountOf(files, OpKind::kRead), c.reads) << files.TraceText();
    EXPECT_EQ(testing::MoveCountOf(files, OpKind::kWrite), c.writes);
    EXPECT_EQ(testing::MoveCountOf(files, OpKind::kSyncData), 1u);
    EXPECT_EQ(testing::JournalCountOf(files, OpKind::kSyncData), 1u);
    EXPECT_EQ(files.CountOf(OpKind::kSyncFileSystem), 0u);
    // And once a run: each directory, for its work directory, the work directory that holds
    // the journal's claim, and at the end the one that held the journal.
    EXPECT_EQ(testing::MoveCountOf(files, OpKind::kSyncDirectory), 5u + 4u);
    EXPECT_EQ(
        testing::MoveCountOf(files, OpKind::kOpen) + testing::MoveCountOf(files, OpKind::kCreate),
        2u);
    EXPECT_EQ(testing::MoveCountOf(files, OpKind::kRename), 2u);
    EXPECT_EQ(testing::MoveCountOf(files, OpKind::kRemove), 1u);
    // The journal and its claim.
    EXPECT_EQ(testing::JournalCountOf(files, OpKind::kCreate), 2u);
    EXPECT_EQ(testing::JournalCountOf(files, OpKind::kWrite), 2u);
    EXPECT_EQ(testing::JournalCountOf(files, OpKind::kTruncate), 0u);
    EXPECT_EQ(testing::JournalCountOf(files, OpKind::kRemove), 2u);
  }
}

// --- Stale temporary files ----------------------------------------------------------------

// What an interrupted run left, cleared as the next run starts.
platform::Result Recover(FakeFileSystem& files, const std::string& in, const std::string& out) {
  ScriptedRandom random;
  testing::OpenPlaces places(files, in, out);
  return places.Opened() != err::kNone ? places.Opened() : places.Recover(random);
}

TEST(ClearStaleTemporaries, RemovesOnlyUnlockedTemporaryFiles) {
  FakeFileSystem files;
  files.AddDirectory("/in");
  files.AddFile("/out/.mailmend/.t12", "partial");
  files.AddFile("/out/.mailmend/.r12", "partial");
  files.AddFile("/out/.mailmend/.t34", "alive");
  files.SetFacts("/out/.mailmend", 0700, 1000, 1000);
  files.LockByOtherProcess("/out/.mailmend/.t34");
  files.AddFile("/out/.mailmend-1-2.tmp", "left by an earlier version");
  files.AddFile("/out/-1.MSG", "export");
  // Only the exact names this program makes are ever cleared.
  files.AddFile("/out/.mailmend-notes", "not ours");
  files.AddFile("/out/.mailmend-notes.tmp", "not ours");
  files.AddFile("/out/.mailmend-1-x.tmp", "not ours");
  files.AddFile("/out/x.tmp", "not ours");
  files.AddFile("/out/.mailmend/.tnotes", "not ours");
  files.AddFile("/out/.mailmend/.t1234567890", "not ours: ten digits");
  files.AddDirectory("/out/.mailmend-5-6.tmp");
  const std::size_t handles = files.OpenHandles();
  EXPECT_EQ(Recover(files, "/in", "/out"), err::kNone);
  EXPECT_EQ(files.List("/out"), (std::vector<std::string>{
                                    ".mailmend", "-1.MSG", ".mailmend-notes", ".mailmend-notes.tmp",
                                    ".mailmend-1-x.tmp", "x.tmp", ".mailmend-5-6.tmp"}));
  EXPECT_EQ(files.List("/out/.mailmend"),
            (std::vector<std::string>{".t34", ".tnotes", ".t1234567890"}));
  EXPECT_EQ(files.OpenHandles(), handles);
  EXPECT_NE(Recover(files, "/in", "/missing"), err::kNone);
}

TEST(ClearStaleTemporaries, ATemporaryFileHeldOpenInThisProcessIsKept) {
  FakeFileSystem files;
  files.AddDirectory("/in");
  files.AddFile("/out/.mailmend/.t78", "being written");
  files.SetFacts("/out/.mailmend", 0700, 1000, 1000);
  platform::FileSystem::Handle held;
  platform::OpenOptions options;
  options.access = platform::Access::kReadWrite;
  options.lock = platform::Lock::kExclusive;
  ASSERT_EQ(files.Open("/out/.mailmend/.t78", options, held), err::kNone);
  EXPECT_EQ(Recover(files, "/in", "/out"), err::kNone);
  EXPECT_TRUE(files.Exists("/out/.mailmend/.t78"));
  ASSERT_EQ(files.Close(held), err::kNone);
  EXPECT_EQ(Recover(files, "/in", "/out"), err::kNone);
  EXPECT_FALSE(files.Exists("/out/.mailmend"));
}

}  // namespace
}  // namespace mailmend::convert
