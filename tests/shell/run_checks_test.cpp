// What a run says and how it ends when the command line or the directories are not what
// they should be, when its transcript cannot be written, when a stop signal comes after
// the scan; and the preview, which decides as a run does and changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/fake_devices.h"
#include "shell/command_line.h"
#include "shell/exit_status.h"
#include "shell/run_conversion.h"
#include "shell/usage.h"

namespace mailmend::shell {
namespace {

using fakes::FakePlatform;
using fakes::OpKind;
namespace err = platform::err;

constexpr char kConvert[] = "TO: Mary Jones mary@example.org\r\nFROM: SYSOP\r\n\r\nHi\r\n";
constexpr char kMarked[] = "TO: INTERNET: bob@example.net\r\nFROM: SYSOP\r\n";
constexpr char kLocal[] = "TO: SYSOP\r\nFROM: Bob\r\n\r\nHi\r\n";
constexpr char kStrip[] = "FROM: INTERNET: carol@example.com\r\nTO: SYSOP\r\n";

class RunChecksTest : public ::testing::Test {
 protected:
  RunChecksTest() {
    fake.files.AddDirectory("/in");
    fake.files.AddDirectory("/out");
    fake.files.AddDirectory("/bbs");
    fake.console.SetInteractive(false);
  }

  int Run(const std::vector<std::string>& arguments) {
    platform::Platform bundle = fake.Bundle();
    const std::string tail = BuildCommandTail(arguments);
    RunConversion run(bundle, tail, ReadWords(tail));
    return run.Run();
  }
  const std::vector<std::string>& Out() const { return fake.console.OutLines(); }
  const std::vector<std::string>& Err() const { return fake.console.ErrLines(); }
  // The operations that may change something, as the fake traced them.
  std::vector<std::string> Changes() const {
    std::vector<std::string> changes;
    for (const fakes::TraceEntry& entry : fake.files.Trace()) {
      switch (entry.kind) {
        case OpKind::kCreate:
        case OpKind::kWrite:
        case OpKind::kTruncate:
        case OpKind::kSyncData:
        case OpKind::kRename:
        case OpKind::kRenameReplacing:
        case OpKind::kRemove:
        case OpKind::kSyncDirectory:
        case OpKind::kStartWriteback:
          changes.push_back(std::string(fakes::OpKindName(entry.kind)) + " " + entry.path);
          break;
        default:
          break;
      }
    }
    return changes;
  }

  FakePlatform fake;
};

TEST_F(RunChecksTest, WordsThatSetNothingAreNamedAndTheRunGoesOn) {
  fake.files.AddFile("/in/1.MSG", kLocal);
  EXPECT_EQ(Run({"I=/in", "extra", "I=/elsewhere"}), exit_status::kNormal);
  EXPECT_EQ(Err(), (std::vector<std::string>{"ignoring 'extra'",
                                             "ignoring 'I=/elsewhere': the first I= counts"}));
  EXPECT_EQ(Out().back(), "There Were 1 Messages Found And 0 Converted.");
}

// An empty shell variable leaves "O=" or "I=" with nothing after it: the word counts as
// given and its setting stays empty, as the command line's rule has it, and standard error
// says what the run made of it.
TEST_F(RunChecksTest, AnEmptyValueIsToldWithWhatTheRunDoesInstead) {
  fake.files.AddFile("/in/1.MSG", kConvert);
  EXPECT_EQ(Run({"I=/in", "O=", "A=/bbs/AUDIT.LOG"}), exit_status::kNormal);
  EXPECT_EQ(Err(), std::vector<std::string>{
                       "O= is empty, so the exports go to the import directory I=/in, as "
                       "without O="});
  EXPECT_EQ(fake.files.ReadFile("/in/-1.MSG"),
            "To: INTERNET: mary@example.org\r\nFROM: SYSOP\r\n\r\nHi\r\n");
  EXPECT_EQ(Out().back(), "There Were 1 Messages Found And 1 Converted.");
}

// With no directory left to scan: the usage text, and the usage error, also told on
// standard error, which a cron job mails.
TEST_F(RunChecksTest, AnEmptyImportDirectoryWithNoStripDirectoryIsToldBesideTheUsageText) {
  const std::string before = fake.files.Tree();
  EXPECT_EQ(Run({"I=", "O=/out"}), exit_status::kUsageError);
  EXPECT_EQ(Err(), std::vector<std::string>{"I= is empty, so no import or strip directory is "
                                            "named: nothing was run"});
  ASSERT_FALSE(Out().empty());
  EXPECT_EQ(Out().front(), kFormatLine);
  EXPECT_EQ(fake.files.Tree(), before);
}

// IMPORT= for I= would have made a strip run of S=: a key that is no option ends the
// program before anything is drawn, opened or touched.
TEST_F(RunChecksTest, AKeyThatIsNoOptionEndsTheProgramBeforeAnythingIsDone) {
  fake.console.SetInteractive(true);
  fake.files.AddFile("/bbs/inmsg/1.MSG", kStrip);
  const std::string before = fake.files.Tree();
  EXPECT_EQ(Run({"IMPORT=/in", "S=/bbs/inmsg", "A=/bbs/AUDIT.LOG"}), exit_status::kUsageError);
  EXPECT_EQ(Err(), (std::vector<std::string>{
                       "unknown option 'IMPORT=/in': the options are I=, O=, S= and A=",
                       "'mailmend --help' tells the options"}));
  EXPECT_TRUE(Out().empty());
  EXPECT_EQ(fake.files.Tree(), before);
  EXPECT_TRUE(fake.files.Trace().empty());
  EXPECT_EQ(fake.screen.OpenWindows(), 0);
  EXPECT_TRUE(fake.clock.Waits().empty());
  EXPECT_TRUE(fake.speaker.Tones().empty());
}

TEST_F(RunChecksTest, DirectoriesThatCannotServeAreToldOnceBeforeAnyMessageIsTouched) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::function<void(fakes::FakeFileSystem&)> prepare;
    int status;
    std::vector<std::string> err;
    std::size_t found;
  };
  const Case cases[] = {
      {"import directory missing",
       {"I=/nosuch", "O=/out", "A=/bbs/AUDIT.LOG"},
       [](fakes::FakeFileSystem&) {},
       exit_status::kNoInput,
       {"I=/nosuch: Path Not Found (No such file or directory)"},
       0},
      {"import directory a plain file",
       {"I=/bbs/AUDIT.LOG2", "O=/out", "A=/bbs/AUDIT.LOG"},
       [](fakes::FakeFileSystem& files) { files.AddFile("/bbs/AUDIT.LOG2", "x"); },
       exit_status::kNoInput,
       {"I=/bbs/AUDIT.LOG2: Path Not Found (No such file or directory)"},
       0},
      {"strip directory that cannot be listed",
       {"S=/in", "A=/bbs/AUDIT.LOG"},
       [](fakes::FakeFileSystem& files) {
         // The audit file's directory is opened first.
         files.FailNext(OpKind::kOpenDirectory, err::kAccessDenied, /*skip=*/1);
       },
       exit_status::kNoInput,
       {"S=/in: Access Denied (Permission denied)"},
       0},
      // Nothing is scanned when no message could be moved: the status says so also on a
      // night when no message would have needed moving.
      {"output directory missing",
       {"I=/in", "O=/nosuch", "A=/bbs/AUDIT.LOG"},
       [](fakes::FakeFileSystem&) {},
       exit_status::kCannotCreate,
       {"O=/nosuch: Path Not Found (No such file or directory); no message can be moved there, "
        "so none was touched"},
       0},
      {"output directory read-only",
       {"I=/in", "O=/ro", "A=/bbs/AUDIT.LOG"},
       [](fakes::FakeFileSystem& files) { files.Mount("/ro", {.read_only = true}); },
       exit_status::kCannotCreate,
       {"O=/ro: Access Denied (Permission denied); no message can be moved there, so none was "
        "touched"},
       0},
      {"output directory that takes no new names, a work directory of this run's left there",
       {"I=/in", "O=/ro", "A=/bbs/AUDIT.LOG"},
       [](fakes::FakeFileSystem& files) {
         files.Mount("/ro", {.read_only = true});
         files.AddDirectory("/ro/.mailmend");
         files.SetFacts("/ro/.mailmend", 0700, 1000, 1000);  // this run's own
       },
       exit_status::kCannotCreate,
       {"O=/ro: Access Denied (Permission denied); no message can be moved there, so none was "
        "touched"},
       0},
      {"import directory that lets no message leave",
       {"I=/ro", "O=/out", "A=/bbs/AUDIT.LOG"},
       [](fakes::FakeFileSystem& files) {
         files.AddDirectory("/out");
         files.Mount("/ro", {.read_only = true});
         files.AddFile("/ro/1.MSG", kConvert);
       },
       exit_status::kCannotCreate,
       {"I=/ro: Access Denied (Permission denied); no message can be moved from there, so none "
        "was touched"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform local;
    local.files.AddDirectory("/bbs");
    local.files.AddFile("/in/1.MSG", kConvert);
    local.files.AddFile("/in/2.MSG", kMarked);
    local.files.AddFile("/in/3.MSG", kLocal);
    local.console.SetInteractive(false);
    c.prepare(local.files);
    platform::Platform bundle = local.Bundle();
    const std::string tail = BuildCommandTail(c.arguments);
    RunConversion run(bundle, tail, ReadWords(tail));
    EXPECT_EQ(run.Run(), c.status);
    EXPECT_EQ(local.console.ErrLines(), c.err);
    EXPECT_EQ(run.Counts().found, c.found);
    // The run still ends as a run does: the summary and the audit line.
    ASSERT_FALSE(local.console.OutLines().empty());
    EXPECT_EQ(local.console.OutLines().back(),
              "There Were " + std::to_string(c.found) + " Messages Found And 0 Converted.");
    EXPECT_NE(local.files.ReadFile("/bbs/AUDIT.LOG").value_or("").find("Message Found"),
              std::string::npos);
    // The messages stay as they were.
    EXPECT_EQ(local.files.ReadFile("/in/1.MSG"), std::optional<std::string>(kConvert));
    EXPECT_EQ(local.files.ReadFile("/in/2.MSG"), std::optional<std::string>(kMarked));
  }
}

TEST_F(RunChecksTest, AListingThatFailsPartWayIsToldAndEndsWith66) {
  for (int n = 1; n <= 4; ++n)
    fake.files.AddFile("/in/" + std::to_string(n) + ".MSG", kLocal);
  // The recovery reads six entries first (the output's work directory with the run's journal,
  // the import directory's with its claim, the output directory with its work directory, each
  // with the read that ends it), and the names of the output directory take two more reads;
  // then the scan reads two entries of the import directory, and the third read fails.
  fake.files.FailNext(OpKind::kReadDirectory, err::kGeneralFailure, 10);
  EXPECT_EQ(Run({"I=/in", "O=/out"}), exit_status::kNoInput);
  EXPECT_EQ(Err(), std::vector<std::string>{
                       "I=/in: the listing failed: General Failure (Input/output error); the "
                       "files not listed stay for the next run"});
  EXPECT_EQ(Out().back(), "There Were 2 Messages Found And 0 Converted.");
}

TEST_F(RunChecksTest, ALeftoverThatCannotBeClearedIsToldWithItsOwnFailure) {
  // Two temporary files of an interrupted run; each removal fails, for a reason of its own.
  // The first failure is told, with the system's words for it and not for the last one.
  fake.files.AddFile("/out/.mailmend/.t11", "part");
  fake.files.AddFile("/out/.mailmend/.t12", "part");
  fake.files.FailNext(OpKind::kRemove, err::kAccessDenied);
  fake.files.FailNext(OpKind::kRemove, err::kGeneralFailure, 1);
  EXPECT_EQ(Run({"I=/in", "O=/out"}), exit_status::kNormal);
  EXPECT_EQ(Err(), std::vector<std::string>{
                       "What an interrupted run left in /out could not all be cleared: 5 - "
                       "Access Denied (Permission denied)"});
}

TEST_F(RunChecksTest, ATranscriptThatCannotBeWrittenStopsOnlyTheTranscript) {
  for (int n = 1; n <= 3; ++n)
    fake.files.AddFile("/in/" + std::to_string(n) + ".MSG", kConvert);
  fake.console.LoseTranscriptAfter(1);
  EXPECT_EQ(Run({"I=/in", "O=/out", "A=/bbs/AUDIT.LOG"}), exit_status::kTranscriptLost);
  EXPECT_EQ(Out().size(), 1u);
  // Every message moved, the audit line written, and the loss told.
  EXPECT_EQ(fake.files.List("/in"), std::vector<std::string>{});
  EXPECT_EQ(fake.files.List("/out"), (std::vector<std::string>{"-1.MSG", "-2.MSG", "-3.MSG"}));
  EXPECT_NE(fake.files.ReadFile("/bbs/AUDIT.LOG").value_or("").find("3 Converted"),
            std::string::npos);
  EXPECT_EQ(Err(), std::vector<std::string>{
                       "the transcript could not be written to standard output (Broken pipe); "
                       "the run went on and finished"});
}

TEST_F(RunChecksTest, ASignalAfterTheScanSaysSoTruly) {
  fake.files.AddFile("/in/1.MSG", kConvert);
  fake.files.AddFile("/in/2.MSG", kLocal);
  // One check before each of the two files passes; the next one, after the scan, meets it.
  fake.stop.RaiseAfter(2, 2);
  EXPECT_EQ(Run({"I=/in", "O=/out"}), exit_status::Interrupted(2));
  EXPECT_EQ(Err(), std::vector<std::string>{"interrupted by signal 2 after the scan had ended"});
  EXPECT_EQ(fake.files.List("/out"), std::vector<std::string>{"-1.MSG"});
}

TEST_F(RunChecksTest, ASignalOnTheUsageScreenEndsItsAlertAtOnce) {
  fake.console.SetInteractive(true);
  fake.stop.Set(15);
  EXPECT_EQ(Run({"O=/out"}), exit_status::kUsageError);
  EXPECT_TRUE(fake.speaker.Tones().empty());
  EXPECT_TRUE(fake.clock.Waits().empty());
  EXPECT_EQ(Err(), std::vector<std::string>{"interrupted by signal 15"});
}

// A preview on a terminal: it prints the transcript all the same, and waits for nobody.
TEST_F(RunChecksTest, APreviewDecidesAsTheRunThatFollowsAndChangesNothing) {
  fake.console.SetInteractive(true);
  fake.files.AddFile("/in/1.MSG", kConvert);
  fake.files.AddFile("/in/2.MSG", kMarked);
  fake.files.AddFile("/in/3.MSG", kLocal);
  fake.files.AddFile("/in/-4.MSG", kConvert);
  // A leftover of an interrupted move, which a run would clear, and a message another
  // process holds: a preview clears nothing and takes no lock, so it reads it all the same.
  fake.files.AddFile("/out/.mailmend-1-2.tmp", "partial");
  fake.files.AddFile("/in/5.MSG", kConvert);
  fake.files.LockByOtherProcess("/in/5.MSG");
  const std::string before = fake.files.Tree();

  EXPECT_EQ(Run({"--dry-run", "I=/in", "O=/out", "A=/bbs/AUDIT.LOG"}), exit_status::kNormal);
  EXPECT_EQ(Out(), (std::vector<std::string>{
                       "would convert 1.MSG: To: INTERNET: mary@example.org",
                       "would move 2.MSG",
                       "would leave 3.MSG",
                       "would convert 5.MSG: To: INTERNET: mary@example.org",
                       "Nothing Was Changed: There Were 4 Messages Found And 2 Would Be Converted.",
                   }));
  EXPECT_TRUE(Err().empty());
  EXPECT_EQ(fake.files.Tree(), before);
  EXPECT_EQ(Changes(), std::vector<std::string>{});
  EXPECT_FALSE(fake.files.Exists("/bbs/AUDIT.LOG"));
  EXPECT_TRUE(fake.clock.Waits().empty());
  EXPECT_EQ(fake.files.OpenHandles(), 0u);

  // The run that follows does what the preview said (the held message apart: the lock
  // that the preview does not take is what keeps the run from it).
  fake.files.ReleaseOtherLocks();
  fake.console.SetInteractive(false);
  EXPECT_EQ(Run({"I=/in", "O=/out"}), exit_status::kNormal);
  const std::vector<std::string> run_lines(Out().begin() + 5, Out().end());
  EXPECT_EQ(run_lines, (std::vector<std::string>{"converted 1.MSG", "moved 2.MSG", "left 3.MSG",
                                                 "converted 5.MSG",
                                                 "There Were 4 Messages Found And 2 Converted."}));
}

TEST_F(RunChecksTest, APreviewOfAStripRunShowsTheLineAsItWouldBeWritten) {
  fake.files.AddFile("/bbs/inmsg/1.MSG", kStrip);
  fake.files.AddFile("/bbs/inmsg/2.MSG", kLocal);
  const std::string before = fake.files.Tree();
  EXPECT_EQ(Run({"-n", "S=/bbs/inmsg"}), exit_status::kNormal);
  EXPECT_EQ(Out(), (std::vector<std::string>{
                       "would convert 1.MSG: FROM: carol@example.com",
                       "would leave 2.MSG",
                       "Nothing Was Changed: There Were 2 Messages Found And 1 Would Be Converted.",
                   }));
  EXPECT_EQ(fake.files.Tree(), before);
  EXPECT_EQ(Changes(), std::vector<std::string>{});
}

// What a run would meet before the scan, a preview meets too, and ends as the run would;
// it only looks, and makes nothing that the run would make.
TEST_F(RunChecksTest, APreviewChecksEveryPlaceAsTheRunWouldAndEndsAsItWould) {
  struct Case {
    const char* what;
    std::vector<std::string> words;
    std::function<void(fakes::FakeFileSystem&)> prepare;
    int status;
    std::vector<std::string> err;
  };
  const Case cases[] = {
      {"everything in order; the audit file missing, to be created",
       {"-n", "I=/in", "O=/out", "A=/bbs/AUDIT.LOG"},
       [](fakes::FakeFileSystem&) {},
       exit_status::kNormal,
       {}},
      {"output directory missing",
       {"-n", "I=/in", "O=/nosuch"},
       [](fakes::FakeFileSystem&) {},
       exit_status::kCannotCreate,
       {"O=/nosuch: Path Not Found (No such file or directory); no message can be moved there, "
        "so none was touched"}},
      {"output directory read-only",
       {"-n", "I=/in", "O=/ro"},
       [](fakes::FakeFileSystem& files) { files.Mount("/ro", {.read_only = true}); },
       exit_status::kCannotCreate,
       {"O=/ro: Access Denied (Permission denied); no message can be moved there, so none was "
        "touched"}},
      {"a work directory that others may write to",
       {"-n", "I=/in", "O=/out"},
       [](fakes::FakeFileSystem& files) {
         files.AddDirectory("/out/.mailmend");
         files.SetFacts("/out/.mailmend", 0777, 1000, 1000);
       },
       exit_status::kCannotCreate,
       {"O=/out: Access Denied; no message can be moved there, so none was touched"}},
      {"a strip directory that takes no new names",
       {"-n", "S=/ro"},
       [](fakes::FakeFileSystem& files) {
         files.Mount("/ro", {.read_only = true});
         files.AddFile("/ro/1.MSG", kStrip);
       },
       exit_status::kCannotCreate,
       {"S=/ro: Access Denied (Permission denied); no message can be moved from there, so none "
        "was touched"}},
      {"audit file in a missing directory",
       {"-n", "I=/in", "O=/out", "A=/nosuch/AUDIT.LOG"},
       [](fakes::FakeFileSystem&) {},
       platform::NumberOf(err::kPathNotFound),
       {"Cause: /nosuch/AUDIT.LOG File could not be opened", "File : /nosuch/AUDIT.LOG",
        "Error: 3 - Path Not Found (No such file or directory)",
        "A=/nosuch/AUDIT.LOG could not be opened; the exit status is 3, its error code (Path Not "
        "Found); a run would end there, and the preview did not go on"}},
      {"audit file missing where it cannot be created",
       {"-n", "I=/in", "O=/out", "A=/ro/AUDIT.LOG"},
       [](fakes::FakeFileSystem& files) { files.Mount("/ro", {.read_only = true}); },
       platform::NumberOf(err::kFileNotFound),
       {"The creation of /ro/AUDIT.LOG", "failed.  The error received was:", "5 - Access Denied",
        "A=/ro/AUDIT.LOG could not be created (5 - Access Denied); the exit status is 2, the code "
        "of the opening after it (File Not Found); a run would end there, and the preview did "
        "not go on"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform local;
    local.files.AddDirectory("/bbs");
    local.files.AddFile("/in/1.MSG", kConvert);
    local.files.AddFile("/in/2.MSG", kLocal);
    local.files.AddDirectory("/out");
    local.console.SetInteractive(false);
    c.prepare(local.files);
    const std::string before = local.files.Tree();
    platform::Platform bundle = local.Bundle();
    const std::string tail = BuildCommandTail(c.words);
    RunConversion run(bundle, tail, ReadWords(tail));
    EXPECT_EQ(run.Run(), c.status);
    EXPECT_EQ(local.console.ErrLines(), c.err);
    EXPECT_EQ(local.files.Tree(), before);
    EXPECT_EQ(local.files.OpenHandles(), 0u);
    // Only a preview that found nothing wanting decided anything.
    EXPECT_EQ(run.Counts().found, c.status == exit_status::kNormal ? 2u : 0u);
  }
}

// The next run meets the same failure: it is told on standard error and in the status.
// What is somebody else's for the moment is only listed; what another run holds is its own.
TEST_F(RunChecksTest, FailuresThatWillRecurAreToldAndWhatOthersHoldIsNot) {
  fake.files.AddFile("/in/1.MSG", kConvert);  // unreadable, as a message of mode 000 is
  fake.files.FailNext(OpKind::kOpen, err::kAccessDenied);
  fake.files.AddFile("/in/2.MSG", kConvert);  // held by another run of mailmend
  fake.files.LockByOtherProcess("/in/2.MSG");
  fake.files.AddFile("/in/3.MSG", kConvert);  // being written by the board
  fake.files.OpenForWritingByOther("/in/3.MSG");
  fake.files.AddFile("/in/4.MSG", kConvert);
  fake.files.AddFile("/in/5.MSG", kConvert);  // another run's too
  fake.files.LockByOtherProcess("/in/5.MSG");
  EXPECT_EQ(Run({"I=/in", "O=/out"}), exit_status::kMessagesFailed);
  EXPECT_EQ(Out(), (std::vector<std::string>{
                       "failed 1.MSG: Access Denied",
                       "left 2.MSG: held by another mailmend, which moves it",
                       "failed 3.MSG: File Is Already Locked",
                       "converted 4.MSG",
                       "left 5.MSG: held by another mailmend, which moves it",
                       "2 messages were held by another mailmend, which moves them",
                       "There Were 5 Messages Found And 1 Converted.",
                   }));
  EXPECT_EQ(Err(), std::vector<std::string>{"Not read: /in/1.MSG stays where it was: 5 - Access "
                                            "Denied (Permission denied)"});
  EXPECT_EQ(fake.files.List("/out"), std::vector<std::string>{"-4.MSG"});

  // Without the failure of its own, the run ends well: what others hold passes.
  fake.files.ReleaseOtherLocks();
  fake.files.LockByOtherProcess("/in/2.MSG");
  EXPECT_EQ(Run({"I=/in", "O=/out"}), exit_status::kNormal);
  EXPECT_EQ(std::vector<std::string>(Out().begin() + 7, Out().end()),
            (std::vector<std::string>{
                "converted 1.MSG",
                "left 2.MSG: held by another mailmend, which moves it",
                "failed 3.MSG: File Is Already Locked",
                "converted 5.MSG",
                "1 message was held by another mailmend, which moves it",
                "There Were 4 Messages Found And 2 Converted.",
            }));
  EXPECT_EQ(Err().size(), 1u);
}

TEST_F(RunChecksTest, APreviewTellsTheMessagesARunCouldNotRead) {
  fake.files.AddFile("/in/1.MSG", kConvert);
  fake.files.AddFile("/in/2.MSG", kConvert);
  fake.files.FailNext(OpKind::kOpen, err::kAccessDenied, /*skip=*/1);
  EXPECT_EQ(Run({"-n", "I=/in", "O=/out"}), exit_status::kMessagesFailed);
  EXPECT_EQ(Out(), (std::vector<std::string>{
                       "would convert 1.MSG: To: INTERNET: mary@example.org",
                       "failed 2.MSG: Access Denied",
                       "Nothing Was Changed: There Were 2 Messages Found And 1 Would Be Converted.",
                   }));
  EXPECT_EQ(Err(), std::vector<std::string>{
                       "Not readable: /in/2.MSG: 5 - Access Denied (Permission denied)"});
  EXPECT_EQ(Changes(), std::vector<std::string>{});
}

// The sysop must find a message exported under random digits: the transcript names them.
TEST_F(RunChecksTest, TheTranscriptNamesEveryExportThatDoesNotCarryTheMessagesOwnName) {
  fake.files.AddFile("/in/1.MSG", kConvert);
  fake.files.AddFile("/in/2.MSG", kMarked);
  fake.files.AddFile("/in/3.MSG", kConvert);
  // The own names of the first two are taken by other messages.
  fake.files.AddFile("/out/-1.MSG", "another message\r\n");
  fake.files.AddFile("/out/-2.MSG", "another message\r\n");
  EXPECT_EQ(Run({"I=/in", "O=/out"}), exit_status::kNormal);
  ASSERT_EQ(Out().size(), 4u);
  EXPECT_EQ(Out()[2], "converted 3.MSG");
  EXPECT_EQ(Out()[3], "There Were 3 Messages Found And 2 Converted.");
  // Each of the others names its seven random digits, under which its export stands.
  const std::vector<std::string> listed = fake.files.List("/out");
  for (const auto& [line, told, bytes] :
       {std::tuple{Out()[0], "converted 1.MSG as -", "To: INTERNET: mary@example.org"},
        std::tuple{Out()[1], "moved 2.MSG as -", "TO: INTERNET: bob@example.net"}}) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(line.starts_with(told));
    const std::string name = line.substr(std::string_view(told).size() - 1);
    EXPECT_EQ(name.size(), 8u);
    EXPECT_EQ(name.find_first_not_of("-0123456789"), std::string::npos);
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end());
    EXPECT_EQ(fake.files.ReadFile("/out/" + name).value_or("").find(bytes), 0u);
  }
  EXPECT_EQ(listed.size(), 5u);
  EXPECT_TRUE(Err().empty());
}

}  // namespace
}  // namespace mailmend::shell
