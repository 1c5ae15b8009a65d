/*
 * Checks how a finished audit line gets from AppendAuditLine to a fake disk by way of LineFile. A
 * test puts the audit file in place, opens it with OpenAudit, appends, and looks at the result;
 * for lines that were kept it compares the whole content, so a stray byte shows up too.
 * AppendAuditLine closes the file itself, on success and on failure, so a further append needs a
 * new OpenAudit. Its AuditWrite result either says the line was kept or carries the error that
 * LostAuditLineReport puts into words.
 */
#include "report/audit_file.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_file_system.h"
#include "platform/error_state.h"
#include "platform/line_file.h"

namespace mailmend::report {
namespace {

using fakes::FakeFileSystem;
using fakes::OpKind;
namespace err = platform::err;

constexpr char kAudit[] = "/bbs/AUDIT.LOG";
constexpr char kFirst[] =
    "MAILMEND Pre  9:05:07   5 Dec 1995       12 Message Found ->      3 Converted";
constexpr char kSecond[] =
    "MAILMEND End 23:41:59  14 Mar 1996    1,234 Message Found ->    987 Converted";

class AuditFileTest : public ::testing::Test {
 protected:
  // Opens the audit file as the run does at its start.
  void OpenAudit() {
    audit_.name = kAudit;
    audit_.Open(platform::Access::kReadWrite, platform::Lock::kExclusive);
    ASSERT_EQ(errors_.ErrorCode(), 0) << errors_.ErrorText();
  }
  std::string Content() const { return files_.ReadFile(kAudit).value_or("<none>"); }

  // Declared before audit_, which is built on it and on errors_; members are constructed in this
  // order and destroyed in reverse.
  FakeFileSystem files_;
  platform::ErrorState errors_;
  platform::LineFile audit_{files_, errors_, true};
};

TEST_F(AuditFileTest, RunsAddTheirLinesInOrderAndEachIsOnDiskWhenTheFileCloses) {
  files_.AddFile(kAudit, "");
  OpenAudit();
  EXPECT_TRUE(AppendAuditLine(audit_, errors_, kFirst).Kept());
  EXPECT_FALSE(audit_.IsOpen());
  OpenAudit();
  EXPECT_TRUE(AppendAuditLine(audit_, errors_, kSecond).Kept());
  EXPECT_FALSE(audit_.IsOpen());
  // Only what was synced survives a crash.
  files_.Reboot();
  EXPECT_EQ(Content(), std::string(kFirst) + "\r\n" + kSecond + "\r\n");
}

TEST_F(AuditFileTest, TheLineIsWrittenOverATrailingCtrlZ) {
  // The first line and its CR LF take 77 + 2 bytes, so the 0x1A sits at offset 79. The new line
  // has to begin at that offset, or the byte would stay between the two lines.
  files_.AddFile(kAudit, std::string(kFirst) + "\r\n\x1a");
  OpenAudit();
  EXPECT_TRUE(AppendAuditLine(audit_, errors_, kSecond).Kept());
  EXPECT_EQ(Content(), std::string(kFirst) + "\r\n" + kSecond + "\r\n");
}

TEST_F(AuditFileTest, ALineWidenedBeyondTheRecordIsWrittenWhole) {
  const std::string widened =
      "MAILMEND Pre  9:05:07   5 Dec 1995   12,345,678 Message Found -> 1,234,567 Converted";
  ASSERT_GT(widened.size(), platform::LineFile::kRecordWidth);
  files_.AddFile(kAudit, std::string(kFirst) + "\r\n");
  OpenAudit();
  EXPECT_TRUE(AppendAuditLine(audit_, errors_, widened).Kept());
  EXPECT_EQ(Content(), std::string(kFirst) + "\r\n" + widened + "\r\n");
}

TEST_F(AuditFileTest, AFailureOnTheWayToDiskLosesTheLineAndSaysSo) {
  const struct {
    const char* what;
    OpKind kind;
    int code;
    const char* told;
  } cases[] = {
      {"write on a full disk", OpKind::kWrite, err::kDiskFull,
       "Error: 39 - Insufficient Disk Space (No space left on device)"},
      {"sync", OpKind::kSyncData, err::kGeneralFailure,
       "Error: 31 - General Failure (Input/output error)"},
      {"close", OpKind::kClose, err::kGeneralFailure,
       "Error: 31 - General Failure (Input/output error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    files_.AddFile(kAudit, std::string(kFirst) + "\r\n");
    OpenAudit();
    // Armed after the file is open, so that the fault hits a step of the append and not OpenAudit.
    files_.FailNext(c.kind, c.code);
    const AuditWrite write = AppendAuditLine(audit_, errors_, kSecond);
    EXPECT_FALSE(write.Kept());
    EXPECT_EQ(write.error.Code(), c.code);
    EXPECT_EQ(write.error.Text(), platform::ErrorTextFor(c.code));
    EXPECT_FALSE(audit_.IsOpen());
    EXPECT_EQ(files_.OpenHandles(), 0u);
    EXPECT_EQ(LostAuditLineReport(audit_, write),
              (std::vector<std::string>{"Cause: /bbs/AUDIT.LOG Audit line could not be written",
                                        c.told}));
    files_.ClearFaults();
  }
}

TEST_F(AuditFileTest, AFullDiskLeavesTheEarlierLinesAsTheyWere) {
  // The first line takes 79 of the 100 bytes, and the 21 left are too few for the 79 of the
  // second. No fault is armed here; the error comes from the size of the disk.
  files_.Mount("/bbs", {.capacity_bytes = 100});
  files_.AddFile(kAudit, std::string(kFirst) + "\r\n");
  OpenAudit();
  EXPECT_EQ(AppendAuditLine(audit_, errors_, kSecond).error.Code(), err::kDiskFull);
  EXPECT_EQ(Content(), std::string(kFirst) + "\r\n");
}

}  // namespace
}  // namespace mailmend::report
