// Other users of the files take no lock: the board, an editor, the gateway, somebody who can
// rename a directory. Each race is made exact here: a hook of the fake acts as that other
// process just before a chosen operation of the move, and the promises must still hold:
// no message or version lost, nothing removed or created outside the directories the run
// opened, nothing published but a message's own bytes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "convert/convert_file.h"
#include "convert/move.h"
#include "convert_test_support.h"
#include "fakes/fake_file_system.h"
#include "platform/error_state.h"

namespace mailmend::convert {
namespace {

using fakes::FakeFileSystem;
using fakes::OpKind;
using testing::Contents;
using testing::FinishAlone;
using testing::IsMoved;
using testing::OpenPlaces;
using testing::ScriptedRandom;
namespace err = platform::err;

const std::string kRewrite = "TO: Ann ann@example.com\r\nhello\r\n";
const std::string kRewritten = "To: INTERNET: ann@example.com\r\nhello\r\n";
const std::string kMarked = "TO: INTERNET: bob@example.com\r\nhello\r\n";
const std::string kSaved = "TO: Ann ann@example.com\r\nedited\r\n";
const std::string kBody = "the body, written a moment after the header\r\n";
const std::string kSecret = "root's secret\n";
const std::string kVictim = "a file of a third directory\r\n";

// Where the other process acts: just before the `skip`+1-th operation of `kind`.
struct When {
  OpKind kind;
  int skip = 0;
};

// The moments of a move of one message, by the directory syncs of its batch: after the
// output's work directory, its work directory, then its directory once it is aside; the
// output directory once the export is published; the work directory once the message is
// removed.
constexpr When kOnceAside{OpKind::kSyncDirectory, 1};
constexpr When kOncePublished{OpKind::kSyncDirectory, 3};
constexpr When kOnceRemoved{OpKind::kSyncDirectory, 4};
// Once the places are open.
constexpr When kAsTheMessageIsRemoved{OpKind::kRemove, 0};
// The same moments for a test whose hook is set before the places are opened, which syncs
// each directory for its work directory, and the work directory that holds the journal's
// claim.
constexpr int kOpeningSyncs = 3;
constexpr When BeforeOpening(When when) {
  return When{when.kind, when.skip + (when.kind == OpKind::kSyncDirectory ? kOpeningSyncs : 0)};
}

// What should be found afterwards.
struct Expected {
  FileStatus status;
  platform::ErrorCode error = platform::err::kNone;
  // The message's directory and the output directory, regular files only.
  std::map<std::string, std::string> in;
  std::map<std::string, std::string> out;
};

struct Race {
  const char* what;
  std::string message;  // 1.MSG of /in
  When when;
  FakeFileSystem::Hook act;
  Expected expected;
};

// The victim directory and the secret file that a swap points at.
void SetUpBystanders(FakeFileSystem& files) {
  files.AddFile("/victim/1.MSG", kVictim);
  files.AddFile("/private/secret", kSecret);
  files.SetFacts("/private/secret", 0600, 0, 0);
}

void ExpectBystandersUntouched(const FakeFileSystem& files) {
  EXPECT_EQ(Contents(files, "/victim"), (std::map<std::string, std::string>{{"1.MSG", kVictim}}))
      << files.Tree();
  EXPECT_EQ(files.ReadFile("/private/secret"), kSecret);
}

// Runs one conversion of /in/1.MSG to /out with `race` acting at its moment.
void RunRace(const Race& race) {
  SCOPED_TRACE(race.what);
  FakeFileSystem files;
  files.AddDirectory("/out");
  files.AddFile("/in/1.MSG", race.message);
  SetUpBystanders(files);
  ScriptedRandom random;
  Outcome outcome;
  {
    OpenPlaces places(files, "/in", "/out");
    ASSERT_EQ(places.Opened(), err::kNone);
    bool acted = false;
    files.BeforeNext(
        race.when.kind,
        [&](FakeFileSystem& other) {
          acted = true;
          race.act(other);
        },
        race.when.skip);
    MoveBatch batch(files);
    outcome = FinishAlone(
        batch, ConvertFile(files, random, places.Source(), places.Output(), "1.MSG", batch));
    EXPECT_TRUE(acted) << "the race never came: " << files.TraceText();
  }
  EXPECT_EQ(outcome.status, race.expected.status) << files.TraceText();
  EXPECT_EQ(outcome.error.Code(), race.expected.error) << outcome.error.Text();
  // Where the directories were moved away, what they held went with them.
  const std::string in = files.Exists("/in.away") ? "/in.away" : "/in";
  const std::string out = files.Exists("/out.away") ? "/out.away" : "/out";
  EXPECT_EQ(Contents(files, in), race.expected.in) << files.Tree();
  EXPECT_EQ(Contents(files, out), race.expected.out) << files.Tree();
  ExpectBystandersUntouched(files);
  EXPECT_FALSE(files.Exists(in + "/.mailmend")) << "the work directory is left empty and goes";
}

std::map<std::string, std::string> Only(const std::string& name, const std::string& bytes) {
  return {{name, bytes}};
}

TEST(MoveRace, NobodyWhoTakesNoLockCanMakeTheMoveLoseOrReachOutside) {
  const std::map<std::string, std::string> none;
  const Race races[] = {
      {.what = "an editor saves over the message before it is taken out of its directory",
       .message = kRewrite,
       .when = {OpKind::kRename},
       .act = [](FakeFileSystem& f) { f.ReplaceFile("/in/1.MSG", kSaved); },
       .expected = {.status = FileStatus::OpenFailed,
                    .error = err::kChangedMeanwhile,
                    .in = Only("1.MSG", kSaved),
                    .out = none}},
      {.what = "an editor saves over the message while its export is written",
       .message = kRewrite,
       .when = {OpKind::kSyncData},
       .act = [](FakeFileSystem& f) { f.ReplaceFile("/in/1.MSG", kSaved); },
       .expected = {.status = FileStatus::OpenFailed,
                    .error = err::kChangedMeanwhile,
                    .in = Only("1.MSG", kSaved),
                    .out = none}},
      {.what = "an editor saves a new version once the old one is out of the directory",
       .message = kRewrite,
       .when = kOnceAside,
       .act = [](FakeFileSystem& f) { f.ReplaceFile("/in/1.MSG", kSaved); },
       .expected = {.status = FileStatus::Converted,
                    .in = Only("1.MSG", kSaved),
                    .out = Only("-1.MSG", kRewritten)}},
      {.what = "the board appends the body while the export is written",
       .message = kRewrite,
       .when = {OpKind::kSyncData},
       .act = [](FakeFileSystem& f) { f.AppendToFile("/in/1.MSG", kBody); },
       .expected = {.status = FileStatus::OpenFailed,
                    .error = err::kChangedMeanwhile,
                    .in = Only("1.MSG", kRewrite + kBody),
                    .out = none}},
      // Once published, the export stays: it holds the version copied, and the new version
      // goes back as a message of its own for the next run. Both versions are delivered.
      {.what = "the board appends the body after the export was published",
       .message = kRewrite,
       .when = kOncePublished,
       .act = [](FakeFileSystem& f) { f.AppendToFile(testing::AsidePath(f, "/in"), kBody); },
       .expected = {.status = FileStatus::Converted,
                    .error = err::kChangedMeanwhile,
                    .in = Only("1.MSG", kRewrite + kBody),
                    .out = Only("-1.MSG", kRewritten)}},
      {.what = "the board appends to a message moved unchanged",
       .message = kMarked,
       .when = {OpKind::kSyncData},
       .act = [](FakeFileSystem& f) { f.AppendToFile("/in/1.MSG", kBody); },
       .expected = {.status = FileStatus::OpenFailed,
                    .error = err::kChangedMeanwhile,
                    .in = Only("1.MSG", kMarked + kBody),
                    .out = none}},
      {.what = "a writer opens the message as it is taken out (the lease breaks)",
       .message = kRewrite,
       .when = {OpKind::kRename},
       .act = [](FakeFileSystem& f) { f.OpenForWritingByOther("/in/1.MSG"); },
       .expected = {.status = FileStatus::OpenFailed,
                    .error = err::kChangedMeanwhile,
                    .in = Only("1.MSG", kRewrite),
                    .out = none}},
      // The writer may change it yet: it goes back as a message of its own.
      {.what = "a writer opens the message after its export is published (the lease breaks)",
       .message = kRewrite,
       .when = kOncePublished,
       .act = [](FakeFileSystem& f) { f.OpenForWritingByOther(testing::AsidePath(f, "/in")); },
       .expected = {.status = FileStatus::Converted,
                    .error = err::kChangedMeanwhile,
                    .in = Only("1.MSG", kRewrite),
                    .out = Only("-1.MSG", kRewritten)}},
      {.what = "the message is swapped for a link to a secret while its copy is made",
       .message = kMarked,
       .when = {OpKind::kCreate},
       .act =
           [](FakeFileSystem& f) {
             f.RemoveEntry("/in/1.MSG");
             f.AddSymlink("/in/1.MSG", "/private/secret");
           },
       // The message's only copy was removed by the other process; nothing of the secret
       // is published, and the link is no file to move.
       .expected = {.status = FileStatus::OpenFailed,
                    .error = err::kChangedMeanwhile,
                    .in = none,
                    .out = none}},
      {.what = "the message is swapped for a link to a secret before it is taken out",
       .message = kMarked,
       .when = {OpKind::kRename},
       .act =
           [](FakeFileSystem& f) {
             f.RenameEntry("/in/1.MSG", "/in/saved");
             f.AddSymlink("/in/1.MSG", "/private/secret");
           },
       .expected = {.status = FileStatus::OpenFailed,
                    .error = err::kChangedMeanwhile,
                    .in = Only("saved", kMarked),
                    .out = none}},
      {.what = "the message's directory is swapped for a link to another directory",
       .message = kRewrite,
       .when = {OpKind::kSyncData},
       .act =
           [](FakeFileSystem& f) {
             f.RenameEntry("/in", "/in.away");
             f.AddSymlink("/in", "/victim");
           },
       .expected = {.status = FileStatus::Converted,
                    .in = none,
                    .out = Only("-1.MSG", kRewritten)}},
      {.what = "the output directory is swapped for a link to another directory",
       .message = kRewrite,
       .when = {OpKind::kSyncData},
       .act =
           [](FakeFileSystem& f) {
             f.RenameEntry("/out", "/out.away");
             f.AddSymlink("/out", "/victim");
           },
       .expected = {.status = FileStatus::Converted,
                    .in = none,
                    .out = Only("-1.MSG", kRewritten)}},
      {.what = "somebody removes the message just before the run does (a lost reply)",
       .message = kRewrite,
       .when = kAsTheMessageIsRemoved,
       .act = [](FakeFileSystem& f) { f.RemoveEntry(testing::AsidePath(f, "/in")); },
       // Its export is all that is left of it: it stays, and the message counts as moved.
       .expected = {.status = FileStatus::Converted,
                    .in = none,
                    .out = Only("-1.MSG", kRewritten)}},
  };
  for (const Race& race : races) {
    RunRace(race);
  }
}

TEST(MoveRace, TheGatewayNeverCollectsAnExportThatTheMoveTakesBack) {
  // A gateway that sends every "-" file the moment it shows, and an editor who saves over
  // the message while it is moved: the move takes the message back, so nothing of it may
  // have shown under a "-" name by then.
  for (const std::string& message : {kRewrite, kMarked}) {
    SCOPED_TRACE(message);
    FakeFileSystem files;
    files.AddDirectory("/out");
    files.AddDirectory("/sent");
    files.AddFile("/in/1.MSG", message);
    files.BeforeNext(OpKind::kRename, [](FakeFileSystem& other) {
      for (const std::string& name : other.List("/out")) {
        if (name.starts_with("-"))
          other.RenameEntry("/out/" + name, "/sent/" + name);
      }
      other.ReplaceFile("/in/1.MSG", kSaved);
    });
    ScriptedRandom random;
    const Outcome outcome = testing::ConvertNow(files, random, "/in", "/out", "1.MSG");
    EXPECT_EQ(outcome.status, FileStatus::OpenFailed) << files.TraceText();
    EXPECT_TRUE(Contents(files, "/sent").empty()) << "sent, and taken back: " << files.Tree();
    EXPECT_TRUE(Contents(files, "/out").empty());
    EXPECT_EQ(files.ReadFile("/in/1.MSG"), kSaved);
  }
}

TEST(MoveRace, AGatewayThatOpensAnExportForWritingTakesItOnce) {
  // Many DOS gateways open a file for reading and writing to lock it, then collect it. The
  // export is the run's own file, so that open touches nothing of the message: the gateway
  // gets the export once, and its copy is never the board's message.
  const struct {
    const char* what;
    When when;
  } moments[] = {
      {"as soon as it is published", BeforeOpening(kOncePublished)},
      {"as the message is removed", BeforeOpening(kAsTheMessageIsRemoved)},
      {"once the message is removed", BeforeOpening(kOnceRemoved)},
  };
  for (const auto& moment : moments) {
    for (const std::string& message : {kRewrite, kMarked}) {
      SCOPED_TRACE(std::string(moment.what) + ": " + message);
      FakeFileSystem files;
      files.AddDirectory("/out");
      files.AddDirectory("/spool");
      files.AddFile("/in/1.MSG", message);
      const platform::FileId board_file = files.Facts("/in/1.MSG")->id;
      files.BeforeNext(
          moment.when.kind,
          [](FakeFileSystem& gateway) {
            gateway.OpenForWritingByOther("/out/-1.MSG");
            gateway.LockByOtherProcess("/out/-1.MSG");
            gateway.RenameEntry("/out/-1.MSG", "/spool/1.MSG");
          },
          moment.when.skip);
      ScriptedRandom random;
      const Outcome outcome = testing::ConvertNow(files, random, "/in", "/out", "1.MSG");
      EXPECT_TRUE(testing::IsMoved(outcome)) << outcome.error.Text() << "\n" << files.TraceText();
      EXPECT_EQ(outcome.error.Code(), err::kNone) << outcome.error.Text();
      EXPECT_TRUE(Contents(files, "/in").empty()) << "not delivered twice: " << files.Tree();
      EXPECT_TRUE(Contents(files, "/out").empty());
      EXPECT_EQ(Contents(files, "/spool"),
                Only("1.MSG", message == kRewrite ? kRewritten : kMarked));
      EXPECT_NE(files.Facts("/spool/1.MSG")->id, board_file) << "the gateway's copy is its own";
    }
  }
}

TEST(MoveRace, AMessageOpenForWritingIsNotTaken) {
  FakeFileSystem files;
  files.AddDirectory("/out");
  files.AddFile("/in/1.MSG", kRewrite);
  files.OpenForWritingByOther("/in/1.MSG");
  ScriptedRandom random;
  const Outcome outcome = testing::ConvertNow(files, random, "/in", "/out", "1.MSG");
  EXPECT_EQ(outcome.status, FileStatus::OpenFailed);
  EXPECT_EQ(outcome.error.Code(), err::kLocked);
  EXPECT_EQ(Contents(files, "/in"), Only("1.MSG", kRewrite));
  EXPECT_TRUE(Contents(files, "/out").empty());
}

TEST(MoveRace, WithoutALeaseTheMovesOwnChecksStillNoticeAWriter) {
  // A network or FUSE file system gives no lease: an append is seen by the size and times.
  // Before the export is published the move is undone; after, the new version goes back as
  // a message of its own.
  const struct {
    const char* what;
    When when;
    bool aside;  // appended to the message taken aside
    FileStatus status;
    std::map<std::string, std::string> out;
  } cases[] = {
      {"as it is taken out", {OpKind::kRename}, false, FileStatus::OpenFailed, {}},
      {"after its export is published", BeforeOpening(kOncePublished), true, FileStatus::Converted,
       Only("-1.MSG", kRewritten)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem files;
    fakes::MountOptions no_leases;
    no_leases.leases = false;
    files.Mount("/in", no_leases);
    files.AddDirectory("/out");
    files.AddFile("/in/1.MSG", kRewrite);
    files.BeforeNext(
        c.when.kind,
        [&c](FakeFileSystem& f) {
          f.AppendToFile(c.aside ? testing::AsidePath(f, "/in") : "/in/1.MSG", kBody);
        },
        c.when.skip);
    ScriptedRandom random;
    const Outcome outcome = testing::ConvertNow(files, random, "/in", "/out", "1.MSG");
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.error.Code(), err::kChangedMeanwhile);
    EXPECT_EQ(files.ReadFile("/in/1.MSG"), kRewrite + kBody);
    EXPECT_EQ(Contents(files, "/out"), c.out) << files.Tree();
  }
}

TEST(MoveRace, ASecondNameGivenMeanwhileKeepsTheMessageWithOrWithoutALease) {
  // Somebody links the message into a directory after it was read: moved, it would stay
  // under the second name and be delivered again. The look at what went aside counts its
  // names, where the lease alone keeps the move from looking at the open file again.
  for (const bool leases : {true, false}) {
    SCOPED_TRACE(leases ? "leased" : "without a lease");
    FakeFileSystem files;
    fakes::MountOptions in;
    in.leases = leases;
    files.Mount("/in", in);
    files.AddDirectory("/out");
    files.AddFile("/in/1.MSG", kRewrite);
    files.BeforeNext(OpKind::kRename,
                     [](FakeFileSystem& f) { f.AddLink("/in/1.MSG", "/in/2.MSG"); });
    ScriptedRandom random;
    const Outcome outcome = testing::ConvertNow(files, random, "/in", "/out", "1.MSG");
    EXPECT_EQ(outcome.status, FileStatus::OpenFailed);
    EXPECT_EQ(outcome.error.Code(), err::kChangedMeanwhile);
    EXPECT_EQ(files.ReadFile("/in/1.MSG"), kRewrite);
    EXPECT_EQ(files.ReadFile("/in/2.MSG"), kRewrite);
    EXPECT_TRUE(Contents(files, "/out").empty()) << files.Tree();
  }
}

}  // namespace
}  // namespace mailmend::convert
