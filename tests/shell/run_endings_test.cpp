// How a run ends: its audit line, a failed audit file, a full disk, a message that could not
// be exported, an interruption, and the exit status of each.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_devices.h"
#include "shell/command_line.h"
#include "shell/exit_status.h"
#include "shell/run_conversion.h"

namespace mailmend::shell {
namespace {

using fakes::FakePlatform;
using fakes::OpKind;
namespace err = platform::err;

std::string Message(int n) {
  return "TO: Mary Jones mary" + std::to_string(n) +
         "@example.org\r\nFROM: SYSOP\r\nSUBJECT: hello\r\n\r\nA few lines of text.\r\n";
}
std::string Converted(int n) {
  return "To: INTERNET: mary" + std::to_string(n) +
         "@example.org\r\nFROM: SYSOP\r\nSUBJECT: hello\r\n\r\nA few lines of text.\r\n";
}
constexpr char kLocal[] = "TO: SYSOP\r\nFROM: Bob\r\n\r\nHi\r\n";

// The clock reading at a time of day.
std::int32_t ClockAt(int hour, int minute, int second) {
  return (hour * 3600 + minute * 60 + second) * 100 + 1;
}

class RunEndingsTest : public ::testing::Test {
 protected:
  RunEndingsTest() {
    fake.files.AddDirectory("/in");
    fake.files.AddDirectory("/out");
    fake.files.AddDirectory("/bbs");
    fake.console.SetInteractive(false);
  }

  void AddMessages(int count) {
    for (int n = 1; n <= count; ++n) {
      fake.files.AddFile("/in/" + std::to_string(n) + ".MSG", Message(n));
    }
  }
  int Run(const std::vector<std::string>& arguments) {
    platform::Platform bundle = fake.Bundle();
    const std::string tail = BuildCommandTail(arguments);
    RunConversion run(bundle, tail, ReadWords(tail));
    return run.Run();
  }
  std::string Audit() const { return fake.files.ReadFile("/bbs/AUDIT.LOG").value_or("<none>"); }
  const std::vector<std::string>& Err() const { return fake.console.ErrLines(); }

  FakePlatform fake;
};

TEST_F(RunEndingsTest, EachRunAddsOneDatedLineTheOlderFirst) {
  AddMessages(2);
  fake.files.AddFile("/in/LOCAL.MSG", kLocal);
  fake.clock.Set(ClockAt(9, 5, 7));
  EXPECT_EQ(Run({"I=/in", "O=/out", "A=/bbs/AUDIT.LOG"}), exit_status::kNormal);
  fake.clock.Set(ClockAt(0, 0, 30));
  fake.clock.SetToday({1, 1, 1996});
  EXPECT_EQ(Run({"S=/out", "A=/bbs/AUDIT.LOG"}), exit_status::kNormal);
  EXPECT_EQ(Audit(),
            "MAILMEND Pre  9:05:07   5 Dec 1995        3 Message Found ->      2 Converted\r\n"
            "MAILMEND End  0:00:30   1 Jan 1996        0 Message Found ->      0 Converted\r\n");
  EXPECT_TRUE(Err().empty());
  EXPECT_FALSE(fake.files.IsLocked("/bbs/AUDIT.LOG"));
  // Both lines reached the disk.
  fake.files.Reboot();
  EXPECT_EQ(Audit().size(), 2u * 79u);
}

TEST_F(RunEndingsTest, AConversionRunGivenAStripDirectoryIsLabelledEnd) {
  AddMessages(1);
  EXPECT_EQ(Run({"I=/in", "S=/elsewhere", "A=/bbs/AUDIT.LOG"}), exit_status::kNormal);
  EXPECT_EQ(Audit().substr(0, 13), "MAILMEND End ");
  EXPECT_EQ(Audit().substr(37), "     1 Message Found ->      1 Converted\r\n");
}

TEST_F(RunEndingsTest, WithoutAnAuditFileNoneIsMade) {
  AddMessages(1);
  EXPECT_EQ(Run({"I=/in", "O=/out"}), exit_status::kNormal);
  EXPECT_EQ(fake.files.List("/bbs"), std::vector<std::string>{});
  EXPECT_EQ(fake.console.OutLines().back(), "There Were 1 Messages Found And 1 Converted.");
}

TEST_F(RunEndingsTest, AnAuditFileInAMissingDirectoryEndsTheRunBeforeAnyMessageIsTouched) {
  AddMessages(2);
  EXPECT_EQ(Run({"I=/in", "O=/out", "A=/nowhere/AUDIT.LOG"}),
            platform::NumberOf(err::kPathNotFound));
  EXPECT_EQ(fake.files.List("/in"), (std::vector<std::string>{"1.MSG", "2.MSG"}));
  EXPECT_EQ(fake.files.ReadFile("/in/1.MSG"), Message(1));
  EXPECT_TRUE(fake.files.List("/out").empty());
  // The last line says which status the program ends with, and why that one.
  EXPECT_EQ(Err(),
            (std::vector<std::string>{
                "Cause: /nowhere/AUDIT.LOG File could not be opened", "File : /nowhere/AUDIT.LOG",
                "Error: 3 - Path Not Found (No such file or directory)",
                "A=/nowhere/AUDIT.LOG could not be opened; the exit status is 3, its error code "
                "(Path Not Found); no message was touched"}));
}

// The window tells the creation's error (5), the status is the code of the opening that
// follows it (2): the line on standard error says both, so nobody reads 5 for 2.
TEST_F(RunEndingsTest, AnAuditFileThatCannotBeCreatedEndsWithTheCodeOfTheOpeningAfterIt) {
  AddMessages(1);
  fake.files.Mount("/ro", {.read_only = true});
  EXPECT_EQ(Run({"I=/in", "O=/out", "A=/ro/AUDIT.LOG"}), platform::NumberOf(err::kFileNotFound));
  EXPECT_EQ(fake.files.ReadFile("/in/1.MSG"), Message(1));
  EXPECT_EQ(Err(), (std::vector<std::string>{
                       "The creation of /ro/AUDIT.LOG",
                       "failed.  The error received was:", "5 - Access Denied",
                       "A=/ro/AUDIT.LOG could not be created (5 - Access Denied); the exit status "
                       "is 2, the code of the opening after it (File Not Found); no message was "
                       "touched"}));
}

TEST_F(RunEndingsTest, AnAuditFileHeldByAnotherProcessEndsTheRunWithItsCode) {
  AddMessages(1);
  fake.files.AddFile("/bbs/AUDIT.LOG", "");
  fake.files.LockByOtherProcess("/bbs/AUDIT.LOG");
  EXPECT_EQ(Run({"I=/in", "O=/out", "A=/bbs/AUDIT.LOG"}), platform::NumberOf(err::kLocked));
  EXPECT_EQ(fake.files.ReadFile("/in/1.MSG"), Message(1));
  // Told as what it most likely is: a second run on the same audit file.
  ASSERT_FALSE(Err().empty());
  EXPECT_EQ(Err().back(),
            "A=/bbs/AUDIT.LOG is held by another mailmend, running now (or another program has "
            "it locked); the exit status is 32, its error code (File Is Already Locked); no "
            "message was touched");
}

TEST_F(RunEndingsTest, AnAuditLineThatCannotBeWrittenIsToldAndEndsNonzero) {
  AddMessages(1);
  // The audit file's own disk is full; the messages' disk is not.
  fakes::MountOptions small;
  small.capacity_bytes = 100;
  fake.files.Mount("/bbs", small);
  fake.files.AddFile("/bbs/AUDIT.LOG", std::string(90, 'x') + "\r\n");
  EXPECT_EQ(Run({"I=/in", "O=/out", "A=/bbs/AUDIT.LOG"}), exit_status::kAuditLineLost);
  EXPECT_EQ(Audit(), std::string(90, 'x') + "\r\n");
  EXPECT_EQ(Err(), (std::vector<std::string>{
                       "Cause: /bbs/AUDIT.LOG Audit line could not be written",
                       "Error: 39 - Insufficient Disk Space (No space left on device)"}));
  // The run itself was done and its summary shown.
  EXPECT_EQ(fake.files.ReadFile("/out/-1.MSG"), Converted(1));
  EXPECT_EQ(fake.console.OutLines().back(), "There Were 1 Messages Found And 1 Converted.");
}

TEST_F(RunEndingsTest, ASyncThatFailsLosesTheLineAndSaysSo) {
  // No messages, so the only data sync is the audit file's.
  fake.files.AddFile("/bbs/AUDIT.LOG", "");
  fake.files.FailNext(OpKind::kSyncData, err::kGeneralFailure);
  EXPECT_EQ(Run({"I=/in", "A=/bbs/AUDIT.LOG"}), exit_status::kAuditLineLost);
  ASSERT_EQ(Err().size(), 2u);
  EXPECT_EQ(Err()[1], "Error: 31 - General Failure (Input/output error)");
}

TEST_F(RunEndingsTest, AFullDiskStopsTheRunAfterTheStopWindowAndKeepsEveryMessage) {
  AddMessages(6);
  fakes::MountOptions small;
  small.capacity_bytes = 3 * Converted(1).size() + 20;
  fake.files.Mount("/out", small);
  fake.console.SetInteractive(true);
  std::vector<std::string> rows_seen;
  fake.keyboard.OnWait([&] { rows_seen.push_back(fake.screen.RowText(12)); });
  fake.keyboard.Press('x');

  EXPECT_EQ(Run({"I=/in", "O=/out", "A=/bbs/AUDIT.LOG"}), exit_status::kDiskFull);

  // The stop window waited for its key, then the final pause for one (which did not come).
  ASSERT_EQ(rows_seen.size(), 2u);
  EXPECT_NE(rows_seen[0].find("STOPPED DUE TO INSUFFICIENT DRIVE STORAGE"), std::string::npos);
  EXPECT_EQ(rows_seen[1].find("STOPPED DUE TO INSUFFICIENT DRIVE STORAGE"), std::string::npos);
  EXPECT_EQ(fake.clock.Waits(), std::vector<std::int32_t>{500});
  // Every message is there exactly once: moved and rewritten, or in place as it was.
  const std::vector<std::string> out = fake.files.List("/out");
  const int moved = static_cast<int>(out.size());
  ASSERT_GE(moved, 1);
  ASSERT_LT(moved, 6);
  for (int n = 1; n <= 6; ++n) {
    const std::string name = std::to_string(n) + ".MSG";
    if (n <= moved) {
      EXPECT_EQ(fake.files.ReadFile("/out/-" + name), Converted(n)) << name;
      EXPECT_FALSE(fake.files.Exists("/in/" + name)) << name;
    } else {
      EXPECT_EQ(fake.files.ReadFile("/in/" + name), Message(n)) << name;
    }
  }
  // No further file was started after the one that met the full disk.
  const std::string found = std::to_string(moved + 1);
  const std::string line = Audit();
  EXPECT_EQ(line.substr(37, 6), std::string(6 - found.size(), ' ') + found) << line;
  EXPECT_EQ(line.substr(61, 6), std::string(5, ' ') + std::to_string(moved)) << line;
  ASSERT_EQ(Err().size(), 1u);
  EXPECT_EQ(Err()[0], "Stopped due to insufficient drive storage: /in/" + found +
                          ".MSG stays where it was: 39 - Insufficient Disk Space "
                          "(No space left on device)");
  EXPECT_EQ(fake.screen.OpenWindows(), 0);
}

TEST_F(RunEndingsTest, AMessageThatCannotBeExportedStaysAndTheRunGoesOn) {
  AddMessages(3);
  // The first write of an export (after the journal's header) is refused; the next messages
  // go through.
  fake.files.FailNext(OpKind::kWrite, err::kAccessDenied, /*skip=*/1);
  EXPECT_EQ(Run({"I=/in", "O=/out", "A=/bbs/AUDIT.LOG"}), exit_status::kMessagesFailed);
  EXPECT_EQ(fake.files.ReadFile("/in/1.MSG"), Message(1));
  EXPECT_EQ(fake.files.ReadFile("/out/-2.MSG"), Converted(2));
  EXPECT_EQ(fake.files.ReadFile("/out/-3.MSG"), Converted(3));
  EXPECT_EQ(Audit().substr(37), "     3 Message Found ->      2 Converted\r\n");
  ASSERT_EQ(Err().size(), 1u);
  EXPECT_EQ(Err()[0],
            "Not exported: /in/1.MSG stays where it was: 5 - Access Denied (Permission denied)");
}

TEST_F(RunEndingsTest, AnInterruptionStartsNoFurtherFileAndEndsWithTheSignal) {
  AddMessages(5);
  fake.stop.RaiseAfter(2, 15);  // quiet before the first and the second file
  EXPECT_EQ(Run({"I=/in", "O=/out", "A=/bbs/AUDIT.LOG"}), 143);
  EXPECT_EQ(fake.files.List("/out"), (std::vector<std::string>{"-1.MSG", "-2.MSG"}));
  EXPECT_EQ(fake.files.List("/in"), (std::vector<std::string>{"3.MSG", "4.MSG", "5.MSG"}));
  EXPECT_EQ(Audit().substr(37), "     2 Message Found ->      2 Converted\r\n");
  EXPECT_EQ(fake.console.OutLines().back(), "There Were 2 Messages Found And 2 Converted.");
  ASSERT_EQ(Err().size(), 1u);
  EXPECT_EQ(Err()[0], "interrupted by signal 15; files not yet handled stay for the next run");
}

}  // namespace
}  // namespace mailmend::shell
