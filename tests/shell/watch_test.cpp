// The watch on the fakes: messages noticed, each moved once its settle time is over; the
// full scan that finds what no notice told; lost notices; the ends of a watch; what it tells
// in the transcript and the audit file; the flag file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_devices.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_notices.h"
#include "platform/devices.h"
#include "shell/command_line.h"
#include "shell/exit_status.h"
#include "shell/run_conversion.h"

namespace mailmend::shell {
namespace {

namespace err = platform::err;
using platform::Notices;

constexpr int kSigterm = 15;

std::string Message(int n) {
  return "TO: Mary Jones mary" + std::to_string(n) +
         "@example.org\r\nFROM: SYSOP\r\nSUBJECT: hello\r\n\r\nA few lines of text.\r\n";
}
std::string Name(int n) {
  return std::to_string(n) + ".MSG";
}
Notices Told(std::vector<std::string> names) {
  return Notices{.names = std::move(names)};
}

class WatchTest : public ::testing::Test {
 protected:
  WatchTest() {
    fake.files.AddDirectory("/in");
    fake.files.AddDirectory("/out");
    fake.files.AddDirectory("/bbs");
    fake.console.SetInteractive(false);
  }

  int Run(const std::vector<std::string>& arguments) {
    platform::Platform bundle = fake.Bundle();
    const std::string tail = BuildCommandTail(arguments);
    RunConversion run(bundle, tail, ReadWords(tail),
                      WatchDevices{.notices = &notices, .flags = &flags});
    return run.Run();
  }
  int Watch(std::vector<std::string> more = {}) {
    std::vector<std::string> arguments{"I=/in", "O=/out"};
    if (std::none_of(more.begin(), more.end(),
                     [](const std::string& word) { return word.starts_with("--watch"); })) {
      arguments.push_back("--watch");
    }
    arguments.insert(arguments.end(), more.begin(), more.end());
    return Run(arguments);
  }
  // A message written now, and told of when `told`.
  std::function<void()> Write(int n) {
    return [this, n] { fake.files.AddFile("/in/" + Name(n), Message(n)); };
  }
  std::function<void()> Expect(int n, bool waiting, const std::string& when) {
    return [this, n, waiting, when] {
      EXPECT_EQ(fake.files.Exists("/in/" + Name(n)), waiting) << when;
      EXPECT_EQ(fake.files.Exists("/out/-" + Name(n)), !waiting) << when;
    };
  }
  std::vector<std::string> OutLines() const { return fake.console.OutLines(); }
  const std::vector<std::string>& Err() const { return fake.console.ErrLines(); }
  std::string Audit() const { return fake.files.ReadFile("/bbs/AUDIT.LOG").value_or(""); }
  std::size_t AuditLines() const { return Audit().size() / 79; }

  fakes::FakePlatform fake;
  fakes::FakeNoticeSource notices{fake.clock, fake.stop};
  fakes::FakeFlagFile flags;
};

// A notice starts the message's settle timer (2 s by default); it is moved once that is over
// and the pass gathered what else was due, and not before.
TEST_F(WatchTest, ANoticedMessageIsMovedOnceItsSettleTimeIsOver) {
  notices.Then(100, Write(1), Told({Name(1)}));
  notices.Then(199, Expect(1, true, "within the settle time"));
  notices.Then(55, Expect(1, false, "after the settle time and the gathering"));
  EXPECT_EQ(Watch(), exit_status::Interrupted(kSigterm));
  EXPECT_EQ(fake.files.List("/out"), std::vector<std::string>{"-1.MSG"});
  EXPECT_EQ(notices.Watched(), std::vector<std::string>{"/in"});
  // Idle, the watch waited for nothing but its full scan.
  ASSERT_FALSE(notices.Waits().empty());
  EXPECT_EQ(notices.Waits()[0], 6000);
}

// A message changed again within its settle time waits the whole time anew; several due
// together share one pass.
TEST_F(WatchTest, AMessageChangedAgainWaitsItsWholeSettleTimeAnew) {
  notices.Then(100, Write(1), Told({Name(1)}));
  notices.Then(150, Write(2), Told({Name(1), Name(2)}));
  notices.Then(200, Expect(1, true, "1 written again 2 s ago"));
  notices.Then(60, [this] {
    EXPECT_FALSE(fake.files.Exists("/in/1.MSG"));
    EXPECT_FALSE(fake.files.Exists("/in/2.MSG"));
  });
  EXPECT_EQ(Watch({"A=/bbs/AUDIT.LOG"}), exit_status::Interrupted(kSigterm));
  // The first pass (nothing found) and the one pass that moved both.
  EXPECT_EQ(AuditLines(), 2u);
  EXPECT_EQ(Audit().substr(79 + 37), "     2 Message Found ->      2 Converted\r\n");
}

TEST_F(WatchTest, SettleSecondsGivenCountInsteadOfTheWatchDefault) {
  notices.Then(100, Write(1), Told({Name(1)}));
  notices.Then(549, Expect(1, true, "within 5 s"));
  notices.Then(5, Expect(1, false, "after 5 s and the gathering"));
  EXPECT_EQ(Watch({"--settle=5"}), exit_status::Interrupted(kSigterm));
}

// What no notice told: a full scan every SECONDS, and at once when notices were lost.
TEST_F(WatchTest, AFullScanFindsWhatNoNoticeTold) {
  notices.Then(100, Write(1));
  notices.Then(399, Expect(1, true, "before the full scan"));
  notices.Then(2, Expect(1, false, "after the full scan at 5 s"));
  notices.Then(100, Write(2), Notices{.names = {}, .overflowed = true});
  notices.Then(1, Expect(2, false, "the full scan after the overflow"));
  EXPECT_EQ(Watch({"--watch=5"}), exit_status::Interrupted(kSigterm));
  EXPECT_EQ(Err(), std::vector<std::string>{
                       "interrupted by signal 15; the watch ended after the pass in hand"});
}

TEST_F(WatchTest, WhereNoticesCannotBeHadTheFullScansAloneFindNewMessages) {
  notices.RefuseWatch(platform::Result(err::kNotSupported));
  notices.Then(100, Write(1), Told({Name(1)}));
  notices.Then(899, Expect(1, true, "before the full scan"));
  notices.Then(2, Expect(1, false, "after the full scan at 10 s"));
  EXPECT_EQ(Watch({"--watch=10"}), exit_status::Interrupted(kSigterm));
  ASSERT_FALSE(Err().empty());
  EXPECT_EQ(Err()[0],
            "I=/in: changes there are not noticed (50 - Function Not Supported); a full scan "
            "every 10 seconds finds new messages");
}

// A message the full scan finds still settling gets its own timer; it does not wait for the
// next full scan.
TEST_F(WatchTest, AMessageFoundStillSettlingWaitsForItsOwnTimer) {
  fake.files.AddFile("/in/1.MSG", Message(1));
  // Written half a second ago, by the file clock.
  fake.clock.SetFileClock(fake.clock.FileClockNs() + 50'000'000);
  notices.Then(150, Expect(1, true, "within its settle time"));
  notices.Then(105, Expect(1, false, "once its timer ran out"));
  EXPECT_EQ(Watch(), exit_status::Interrupted(kSigterm));
  EXPECT_NE(std::find(OutLines().begin(), OutLines().end(),
                      "left 1.MSG: Changed Within The Last 2 Seconds"),
            OutLines().end());
}

// A full scan that meets a message still settling leaves it to the timer its notice started,
// which runs on: it is not timed anew from the scan.
TEST_F(WatchTest, AFullScanLeavesAMessageStillSettlingToTheTimerOfItsNotice) {
  notices.Then(
      350,
      [this] {
        Write(1)();
        // Written just now, by the file clock.
        platform::FileInfo facts;
        ASSERT_TRUE(
            fake.files.StatAt(platform::FileSystem::kCurrentDirectory, "/in/1.MSG", facts).Ok());
        fake.clock.SetFileClock(facts.modified_ns);
      },
      Told({Name(1)}));
  notices.Then(160, Expect(1, true, "left by the full scan at 5 s"));
  notices.Then(100, Expect(1, false, "taken when the timer of its notice ran out"));
  EXPECT_EQ(Watch({"--watch=5"}), exit_status::Interrupted(kSigterm));
  EXPECT_NE(std::find(OutLines().begin(), OutLines().end(),
                      "left 1.MSG: Changed Within The Last 2 Seconds"),
            OutLines().end());
}

// The ends: each with its status, told on standard error, after the pass in hand.
struct EndCase {
  const char* name;
  std::function<void(fakes::FakePlatform&)> happen;
  Notices notices;
  int status;
  std::string told;
};

TEST_F(WatchTest, AWatchEndsWithTheStatusOfWhatEndedIt) {
  const std::vector<EndCase> cases = {
      {"the import directory removed", [](fakes::FakePlatform& f) { f.files.RemoveEntry("/in"); },
       Notices{.names = {}, .overflowed = false, .directory_gone = true}, exit_status::kNoInput,
       "I=/in: the directory went away (removed, renamed or unmounted); the watch ends"},
      {"the output directory removed, then a message",
       [](fakes::FakePlatform& f) {
         f.files.RemoveEntry("/out");
         f.files.AddFile("/in/1.MSG", Message(1));
       },
       Told({"1.MSG"}), exit_status::kCannotCreate,
       "no message can be moved there, so none was touched"},
      {"a stop signal while waiting", [](fakes::FakePlatform& f) { f.stop.Raise(1); }, Notices{},
       exit_status::Interrupted(1),
       "interrupted by signal 1; the watch ended after the pass in hand"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakePlatform f;
    f.files.AddDirectory("/in");
    f.files.AddDirectory("/out");
    f.console.SetInteractive(false);
    fakes::FakeNoticeSource source(f.clock, f.stop, /*end_signal=*/9);
    source.Then(
        100, [&f, &c] { c.happen(f); }, c.notices);
    // Time for the pass that follows.
    source.Then(1000, nullptr);
    platform::Platform bundle = f.Bundle();
    const std::vector<std::string> arguments{"I=/in", "O=/out", "--watch"};
    const std::string tail = BuildCommandTail(arguments);
    RunConversion run(bundle, tail, ReadWords(tail), WatchDevices{.notices = &source});
    EXPECT_EQ(run.Run(), c.status);
    ASSERT_FALSE(f.console.ErrLines().empty());
    EXPECT_NE(f.console.ErrLines().back().find(c.told), std::string::npos)
        << f.console.ErrLines().back();
    // Every line of the transcript was there as its pass ended; the last is the summary of
    // the whole watch.
    ASSERT_FALSE(f.console.OutLines().empty());
    EXPECT_EQ(f.console.OutLines().back().substr(0, 10), "There Were");
  }
}

// A signal that comes while a pass is in hand: the pass finishes its batch, writes its
// summary and audit line, and the watch ends.
TEST_F(WatchTest, ASignalDuringAPassEndsTheWatchAfterTheBatchInHand) {
  notices.Then(
      100,
      [this] {
        Write(1)();
        Write(2)();
      },
      Told({Name(1), Name(2)}));
  notices.Then(250, [this] { fake.stop.RaiseAfter(1, 2); });
  EXPECT_EQ(Watch({"A=/bbs/AUDIT.LOG"}), exit_status::Interrupted(2));
  // The first pass and the one cut short: each of its messages is either moved or left.
  for (int n : {1, 2}) {
    EXPECT_NE(fake.files.Exists("/in/" + Name(n)), fake.files.Exists("/out/-" + Name(n))) << n;
  }
  EXPECT_EQ(AuditLines(), 1u + (fake.files.Exists("/out/-1.MSG") ? 1u : 0u));
}

// What a full scan costs when there is nothing for it: a look at the directories, no write
// and no sync (a pass would start and sync a journal). What runs that died left is something
// for it: the pass clears it.
std::uint64_t Changes(const fakes::FakeFileSystem& files) {
  using fakes::OpKind;
  std::uint64_t changes = 0;
  for (const OpKind kind : {OpKind::kCreate, OpKind::kWrite, OpKind::kTruncate, OpKind::kSyncData,
                            OpKind::kRename, OpKind::kRenameReplacing, OpKind::kRemove,
                            OpKind::kSyncDirectory, OpKind::kSyncFileSystem, OpKind::kMakeDirectory,
                            OpKind::kRemoveDirectory, OpKind::kLockDirectory, OpKind::kTakeLease}) {
    changes += files.CountOf(kind);
  }
  return changes;
}

TEST_F(WatchTest, AFullScanWithNothingForItWritesAndSyncsNothing) {
  struct Case {
    const char* what;
    // Made after the first pass; empty for none.
    std::string directory;
    std::string file;
    // Whether the full scans make a pass, which clears the file.
    bool pass;
  };
  const Case cases[] = {
      {"nothing", "", "", false},
      {"an export", "", "/in/-OLD.MSG", false},
      {"a hidden file", "", "/in/.profile", false},
      {"a directory", "/in/SUB", "", false},
      {"an empty work directory", "/in/.mailmend", "", false},
      {"a dead run's claim", "", "/in/.mailmend/.c0123456789abcdef", true},
      {"an earlier version's temporary file", "", "/out/.mailmend/.t12", true},
      {"an earlier version's export half made", "", "/out/.mailmend-1-2.tmp", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakePlatform fresh_fake;
    fakes::FakeNoticeSource fresh_notices{fresh_fake.clock, fresh_fake.stop};
    fresh_fake.files.AddDirectory("/in");
    fresh_fake.files.AddDirectory("/out");
    fresh_fake.console.SetInteractive(false);
    std::uint64_t after_first = 0;
    fresh_notices.Then(100, [&] {
      after_first = Changes(fresh_fake.files);
      if (!c.directory.empty()) {
        fresh_fake.files.AddDirectory(c.directory);
      }
      if (!c.file.empty()) {
        fresh_fake.files.AddFile(c.file, "");
      }
    });
    // Six full scans.
    fresh_notices.Then(3000, nullptr);
    platform::Platform bundle = fresh_fake.Bundle();
    const std::vector<std::string> arguments{"I=/in", "O=/out", "--watch=5"};
    const std::string tail = BuildCommandTail(arguments);
    RunConversion run(bundle, tail, ReadWords(tail), WatchDevices{.notices = &fresh_notices});
    EXPECT_EQ(run.Run(), exit_status::Interrupted(kSigterm));
    EXPECT_EQ(Changes(fresh_fake.files) > after_first, c.pass);
    if (!c.file.empty()) {
      EXPECT_EQ(fresh_fake.files.Exists(c.file), !c.pass);
    }
  }
}

// Idle, the watch writes nothing: no audit line, no summary, no flag; a pass that found a
// message writes one of each, the audit file opened anew for it (a rotated log is no trouble).
TEST_F(WatchTest, OnlyAPassThatFoundAMessageTellsAndFlags) {
  notices.Then(
      30000,
      [this] {
        EXPECT_EQ(AuditLines(), 1u) << "only the first pass's line after 5 full scans";
        EXPECT_TRUE(flags.Raised().empty());
        // The log rotated.
        fake.files.RemoveEntry("/bbs/AUDIT.LOG");
        Write(1)();
      },
      Told({Name(1)}));
  notices.Then(30000, nullptr);
  EXPECT_EQ(Watch({"A=/bbs/AUDIT.LOG", "--flag=/bbs/mail.flg"}),
            exit_status::Interrupted(kSigterm));
  EXPECT_EQ(AuditLines(), 1u);
  EXPECT_EQ(Audit().substr(37), "     1 Message Found ->      1 Converted\r\n");
  EXPECT_EQ(flags.Raised(), std::vector<std::string>{"/bbs/mail.flg"});
  EXPECT_EQ(OutLines(), (std::vector<std::string>{
                            "There Were 0 Messages Found And 0 Converted.",
                            "converted 1.MSG",
                            "There Were 1 Messages Found And 1 Converted.",
                            "There Were 1 Messages Found And 1 Converted.",
                        }));
}

// On a terminal the window stays as a live view; Esc ends it, as a normal end, and another
// key does not.
TEST_F(WatchTest, OnATerminalEscEndsTheWatchAndOtherKeysDoNot) {
  fake.console.SetInteractive(true);
  fakes::FakeNoticeSource source(fake.clock, fake.stop, /*end_signal=*/0);
  const Notices key{.names = {}, .overflowed = false, .directory_gone = false, .key_waiting = true};
  fake.keyboard.Press({'x', platform::key::kEscape});
  source.Then(100, nullptr, key);
  source.Then(100, Write(1), Told({Name(1)}));
  source.Then(300, Expect(1, false, "the watch went on after the other key"));
  source.Then(100, nullptr, key);
  platform::Platform bundle = fake.Bundle();
  const std::vector<std::string> arguments{"I=/in", "O=/out", "--watch"};
  const std::string tail = BuildCommandTail(arguments);
  RunConversion run(bundle, tail, ReadWords(tail), WatchDevices{.notices = &source});
  EXPECT_EQ(run.Run(), exit_status::kNormal);
  EXPECT_TRUE(source.ScriptOver());
  EXPECT_EQ(fake.keyboard.KeysLeft(), 0u);
  EXPECT_TRUE(Err().empty());
}

// Without --watch the flag follows the run, when it delivered a message.
TEST_F(WatchTest, TheFlagIsRaisedOnlyAfterARunThatDelivered) {
  EXPECT_EQ(Run({"I=/in", "O=/out", "--flag=/bbs/mail.flg"}), exit_status::kNormal);
  EXPECT_TRUE(flags.Raised().empty());
  fake.files.AddFile("/in/1.MSG", Message(1));
  EXPECT_EQ(Run({"I=/in", "O=/out", "--flag=/bbs/mail.flg"}), exit_status::kNormal);
  EXPECT_EQ(flags.Raised(), std::vector<std::string>{"/bbs/mail.flg"});
  // A preview delivers nothing.
  fake.files.AddFile("/in/2.MSG", Message(2));
  EXPECT_EQ(Run({"I=/in", "O=/out", "-n", "--flag=/bbs/mail.flg"}), exit_status::kNormal);
  EXPECT_EQ(flags.Raised().size(), 1u);
}

TEST_F(WatchTest, AFlagThatCannotBeRaisedIsToldAndChangesNoStatus) {
  fake.files.AddFile("/in/1.MSG", Message(1));
  flags.FailWith(platform::Result(err::kAccessDenied));
  EXPECT_EQ(Run({"I=/in", "O=/out", "--flag=/bbs/mail.flg"}), exit_status::kNormal);
  EXPECT_EQ(Err(),
            std::vector<std::string>{
                "--flag=/bbs/mail.flg: the flag file could not be raised: 5 - Access Denied"});
}

}  // namespace
}  // namespace mailmend::shell
