#include "errors/open_with_recovery.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_devices.h"
#include "fakes/screen_cells.h"

namespace mailmend::errors {
namespace {

using fakes::FakePlatform;
using fakes::OpKind;
using fakes::Text;
namespace err = platform::err;

constexpr char kLines[] =
    "MAILMEND Pre  9:05:07   5 Dec 1995       12 Message Found ->      3 Converted\r\n";

fakes::MountOptions ReadOnly() {
  fakes::MountOptions options;
  options.read_only = true;
  return options;
}

class OpenWithRecoveryTest : public ::testing::Test {
 protected:
  OpenOutcome Open(const std::string& name) {
    audit.emplace(fake.files, name, /*may_create=*/true);
    platform::Platform bundle = fake.Bundle();
    return OpenWithRecovery(*audit, bundle);
  }
  const std::vector<std::string>& Err() const { return fake.console.ErrLines(); }

  FakePlatform fake;
  std::optional<platform::LineFile> audit;
};

TEST_F(OpenWithRecoveryTest, AnExistingFileOpensAndNothingIsShown) {
  fake.files.AddFile("/bbs/AUDIT.LOG", kLines);
  const OpenOutcome outcome = Open("/bbs/AUDIT.LOG");
  EXPECT_TRUE(outcome.opened);
  EXPECT_TRUE(audit->IsOpen());
  // Held with others denied writing for the whole run.
  EXPECT_TRUE(fake.files.IsLocked("/bbs/AUDIT.LOG"));
  EXPECT_TRUE(Err().empty());
  EXPECT_EQ(fake.keyboard.Waits(), 0);
  EXPECT_EQ(fake.files.ReadFile("/bbs/AUDIT.LOG"), kLines);
}

TEST_F(OpenWithRecoveryTest, AMissingFileIsCreatedEmptyAndKeptThroughACrash) {
  fake.files.AddDirectory("/bbs");
  const OpenOutcome outcome = Open("/bbs/AUDIT.LOG");
  EXPECT_TRUE(outcome.opened);
  EXPECT_TRUE(audit->IsOpen());
  EXPECT_EQ(fake.files.ReadFile("/bbs/AUDIT.LOG"), "");
  // The sysop's tools read it too: as any file the user makes, not a private one.
  EXPECT_EQ(fake.files.Facts("/bbs/AUDIT.LOG")->mode, 0644u);
  EXPECT_TRUE(Err().empty());
  EXPECT_EQ(fake.keyboard.Waits(), 0);
  fake.files.Reboot();
  EXPECT_TRUE(fake.files.Exists("/bbs/AUDIT.LOG"));
}

TEST_F(OpenWithRecoveryTest, AFileThatAppearsBeforeTheCreateKeepsItsLines) {
  // Another run makes the file between the failed open and the create.
  fake.files.AddFile("/bbs/AUDIT.LOG", kLines);
  fake.files.FailNext(OpKind::kOpen, err::kFileNotFound);
  const OpenOutcome outcome = Open("/bbs/AUDIT.LOG");
  EXPECT_TRUE(outcome.opened);
  // The old lines would be gone if the create had replaced or emptied the file that was already
  // there.
  EXPECT_EQ(fake.files.ReadFile("/bbs/AUDIT.LOG"), kLines);
  EXPECT_TRUE(Err().empty());
}

struct ReportCase {
  const char* what;
  platform::ErrorCode code;
  const char* error_line;
};

TEST_F(OpenWithRecoveryTest, OtherFailuresAreReportedAndEndWithTheErrorCode) {
  const ReportCase cases[] = {
      {"directory missing", err::kPathNotFound,
       "Error: 3 - Path Not Found (No such file or directory)"},
      {"held by another process", err::kLocked, "Error: 32 - File Is Already Locked"},
      {"too many open files, the whole text", err::kTooManyOpenFiles,
       "Error: 4 - Too Many Open Files (Too many open files)"},
      {"access denied", err::kAccessDenied, "Error: 5 - Access Denied (Permission denied)"},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform local;
    const std::string name = c.code == err::kPathNotFound ? "/nowhere/AUDIT.LOG" : "/bbs/AUDIT.LOG";
    platform::LineFile file{local.files, name, true};
    switch (c.code) {
      case err::kPathNotFound:
        break;
      case err::kLocked:
        local.files.AddFile(name, kLines);
        local.files.LockByOtherProcess(name);
        break;
      case err::kTooManyOpenFiles:
        local.files.AddFile(name, kLines);
        local.files.SetMaxOpenHandles(0);
        break;
      default:
        local.files.AddFile(name, kLines);
        local.files.FailNext(OpKind::kOpen, c.code);
        break;
    }
    local.console.SetInteractive(false);
    platform::Platform bundle = local.Bundle();
    const OpenOutcome outcome = OpenWithRecovery(file, bundle);
    EXPECT_FALSE(outcome.opened);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(outcome.exit_status, c.code);
    EXPECT_EQ(local.console.ErrLines(),
              (std::vector<std::string>{"Cause: " + name + " File could not be opened",
                                        "File : " + name, c.error_line}));
    // Nothing was made or changed.
    EXPECT_FALSE(local.files.Exists("/nowhere"));
    if (local.files.Exists(name)) {
      EXPECT_EQ(local.files.ReadFile(name), kLines);
    }
    EXPECT_EQ(local.keyboard.Waits(), 0);
  }
}

TEST_F(OpenWithRecoveryTest, OnATerminalTheReportIsABoxThatWaitsAndKeepsLongNamesWhole) {
  const std::string name = "/bbs/" + std::string(100, 'n') + "/AUDIT.LOG";
  fake.files.AddFile(name, kLines);
  fake.files.LockByOtherProcess(name);
  std::optional<platform::ScreenBuffer> seen;
  // The screen is copied while the box is up; after Open returns there is no window left to look
  // at.
  fake.keyboard.OnWait([&] { seen = fake.screen; });
  fake.keyboard.Press(' ');
  const OpenOutcome outcome = Open(name);
  EXPECT_EQ(outcome.exit_status, err::kLocked);
  EXPECT_EQ(fake.keyboard.Waits(), 1);
  EXPECT_EQ(fake.screen.OpenWindows(), 0);
  // The report also goes to standard error, held until the screen is restored.
  ASSERT_EQ(Err().size(), 3u);
  EXPECT_EQ(Err()[0], "Cause: " + name + " File could not be opened");

  // On the screen the long line is broken into rows of the box, not cut.
  ASSERT_TRUE(seen.has_value());
  // Division rounded up: (147 + 73) / 74 gives 2 rows, the first with 74 characters and the second
  // with the other 73.
  const int pieces = static_cast<int>((Err()[0].size() + 73) / 74);
  ASSERT_GE(pieces, 2);
  std::string shown;
  int first_row = 0;
  for (int row = 1; row <= 25; ++row) {
    const std::string text = platform::Clip(Text(*seen, row, 4, 74));
    if (text.rfind("Cause: ", 0) == 0) {
      first_row = row;
    }
    if (first_row != 0 && row >= first_row && row < first_row + pieces) {
      shown += text;
    }
  }
  ASSERT_NE(first_row, 0);
  EXPECT_EQ(shown, Err()[0]);
  // The file line stands directly below the last piece, so the box used exactly `pieces` rows for
  // the long line.
  EXPECT_EQ(Text(*seen, first_row + pieces, 4, 7), "File : ");
}

TEST_F(OpenWithRecoveryTest, ACreationThatFailsIsExplainedInTheMessageWindow) {
  // The mounted directory exists but is empty and read-only: the open finds no file, and the
  // create is then refused with kAccessDenied.
  fake.files.Mount("/ro", ReadOnly());
  std::optional<platform::ScreenBuffer> seen;
  fake.keyboard.OnWait([&] { seen = fake.screen; });
  fake.keyboard.Press('o');
  const OpenOutcome outcome = Open("/ro/AUDIT.LOG");
  EXPECT_FALSE(outcome.opened);
  // The second open still finds no file.
  EXPECT_EQ(outcome.exit_status, err::kFileNotFound);
  ASSERT_TRUE(seen.has_value());
  // The text is centred in 45 columns: 29 characters leave 16 blanks, 8 on each side. In the next
  // row 32 characters leave 13, and the odd blank goes to the left.
  EXPECT_EQ(Text(*seen, 11, 18, 45), "        The creation of /ro/AUDIT.LOG        ");
  EXPECT_EQ(Text(*seen, 12, 18, 45), "       failed.  The error received was:      ");
  EXPECT_EQ(Text(*seen, 13, 18, 45), "              5 - Access Denied              ");
  EXPECT_EQ(fake.keyboard.Waits(), 1);
  EXPECT_EQ(fake.screen.OpenWindows(), 0);
  EXPECT_TRUE(outcome.creation_failed);
  EXPECT_EQ(outcome.creation_error, err::kAccessDenied);
  // The window has told why, on standard error too; no second report follows it.
  EXPECT_EQ(Err(),
            (std::vector<std::string>{"The creation of /ro/AUDIT.LOG",
                                      "failed.  The error received was:", "5 - Access Denied"}));
}

TEST_F(OpenWithRecoveryTest, WithoutATerminalAFailedCreationIsToldOnStandardError) {
  fake.console.SetInteractive(false);
  // A long name is cut at the window's 45 columns, as the window shows it.
  const std::string name = "/ro/ABCDEFGHIJKLMNOPQRSTUVWXYZ/AUDIT.LOG";
  fake.files.Mount("/ro", ReadOnly());
  // Set-up helpers do not check for a read-only mount, so the directory can still be added here.
  fake.files.AddDirectory("/ro/ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  // "The creation of " takes 16 of the 45 columns, which leaves 29 for the name: "/ro/" and the
  // letters A to Y.
  const OpenOutcome outcome = Open(name);
  EXPECT_EQ(outcome.exit_status, err::kFileNotFound);
  EXPECT_EQ(Err(),
            (std::vector<std::string>{"The creation of /ro/ABCDEFGHIJKLMNOPQRSTUVWXY",
                                      "failed.  The error received was:", "5 - Access Denied"}));
  EXPECT_EQ(fake.keyboard.Waits(), 0);
}

TEST_F(OpenWithRecoveryTest, ACreatedFileThatStillCannotBeOpenedIsReported) {
  fake.files.AddDirectory("/bbs");
  fake.console.SetInteractive(false);
  // The first open finds nothing; the one after the create is refused.
  fake.files.FailNext(OpKind::kOpen, err::kLocked, /*skip=*/1);
  const OpenOutcome outcome = Open("/bbs/AUDIT.LOG");
  EXPECT_FALSE(outcome.opened);
  // The status comes from the second open, not from the kFileNotFound of the first.
  EXPECT_EQ(outcome.exit_status, err::kLocked);
  EXPECT_EQ(Err(), (std::vector<std::string>{"Cause: /bbs/AUDIT.LOG File could not be opened",
                                             "File : /bbs/AUDIT.LOG",
                                             "Error: 32 - File Is Already Locked"}));
}

TEST(ReportFileError, DoesNothingWithoutAnError) {
  FakePlatform fake;
  platform::Platform bundle = fake.Bundle();
  EXPECT_FALSE(ReportFileError("anything", platform::Result(), bundle));
  EXPECT_TRUE(fake.console.ErrLines().empty());
  EXPECT_EQ(fake.keyboard.Waits(), 0);
  fake.console.SetInteractive(false);
  EXPECT_TRUE(ReportFileError("X", platform::Result(err::kAccessDenied), bundle));
  // No file line when the error names no file.
  EXPECT_EQ(fake.console.ErrLines(),
            (std::vector<std::string>{"Cause: X", "Error: 5 - Access Denied"}));
}

}  // namespace
}  // namespace mailmend::errors
