#include "report/audit_log.h"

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

class AuditLogTest : public ::testing::Test {
 protected:
  // Names and opens the audit file as the run does at its start.
  void OpenAudit() {
    log_.Name(kAudit);
    ASSERT_EQ(log_.File().Open(platform::Access::kReadWrite, platform::Lock::kExclusive),
              err::kNone);
  }
  std::string Content() const { return files_.ReadFile(kAudit).value_or("<none>"); }

  FakeFileSystem files_;
  AuditLog log_{files_};
};

TEST_F(AuditLogTest, RunsAddTheirLinesInOrderAndEachIsOnDiskWhenTheFileCloses) {
  files_.AddFile(kAudit, "");
  OpenAudit();
  EXPECT_TRUE(log_.Append(kFirst).Kept());
  EXPECT_FALSE(log_.File().IsOpen());
  OpenAudit();
  EXPECT_TRUE(log_.Append(kSecond).Kept());
  EXPECT_FALSE(log_.File().IsOpen());
  // Only what was synced survives a crash.
  files_.Reboot();
  EXPECT_EQ(Content(), std::string(kFirst) + "\r\n" + kSecond + "\r\n");
}

TEST_F(AuditLogTest, TheLineIsWrittenOverATrailingCtrlZ) {
  files_.AddFile(kAudit, std::string(kFirst) + "\r\n\x1a");
  OpenAudit();
  EXPECT_TRUE(log_.Append(kSecond).Kept());
  EXPECT_EQ(Content(), std::string(kFirst) + "\r\n" + kSecond + "\r\n");
}

TEST_F(AuditLogTest, ALineWidenedBeyondTheRecordIsWrittenWhole) {
  const std::string widened =
      "MAILMEND Pre  9:05:07   5 Dec 1995   12,345,678 Message Found -> 1,234,567 Converted";
  // The line is 84 characters long; if a record were as wide as that, the test would no longer go
  // beyond it.
  ASSERT_GT(widened.size(), platform::LineFile::kRecordWidth);
  files_.AddFile(kAudit, std::string(kFirst) + "\r\n");
  OpenAudit();
  EXPECT_TRUE(log_.Append(widened).Kept());
  EXPECT_EQ(Content(), std::string(kFirst) + "\r\n" + widened + "\r\n");
}

TEST_F(AuditLogTest, AFailureOnTheWayToDiskLosesTheLineAndSaysSo) {
  const struct {
    const char* what;
    OpKind kind;
    platform::ErrorCode code;
    const char* told;
    // What the result says failed, of the audit file's whole name.
    const char* operation;
  } cases[] = {
      {"write on a full disk", OpKind::kWrite, err::kDiskFull,
       "Error: 39 - Insufficient Disk Space (No space left on device)", "write"},
      {"sync", OpKind::kSyncData, err::kGeneralFailure,
       "Error: 31 - General Failure (Input/output error)", "sync"},
      {"close", OpKind::kClose, err::kGeneralFailure,
       "Error: 31 - General Failure (Input/output error)", "close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    files_.AddFile(kAudit, std::string(kFirst) + "\r\n");
    OpenAudit();
    files_.FailNext(c.kind, c.code);
    const AuditWrite write = log_.Append(kSecond);
    EXPECT_FALSE(write.Kept());
    EXPECT_EQ(write.error.Code(), c.code);
    EXPECT_EQ(write.error.Text(), platform::ErrorTextFor(c.code));
    EXPECT_EQ(write.error.Operation(), c.operation);
    EXPECT_EQ(write.error.Name(), kAudit);
    EXPECT_FALSE(log_.File().IsOpen());
    EXPECT_EQ(files_.OpenHandles(), 0u);
    EXPECT_EQ(log_.LostLineReport(write),
              (std::vector<std::string>{"Cause: /bbs/AUDIT.LOG Audit line could not be written",
                                        c.told}));
    files_.ClearFaults();
  }
}

TEST_F(AuditLogTest, AFullDiskLeavesTheEarlierLinesAsTheyWere) {
  // Room for one line of 79 bytes but not for two.
  files_.Mount("/bbs", {.capacity_bytes = 100});
  files_.AddFile(kAudit, std::string(kFirst) + "\r\n");
  OpenAudit();
  EXPECT_EQ(log_.Append(kSecond).error.Code(), err::kDiskFull);
  EXPECT_EQ(Content(), std::string(kFirst) + "\r\n");
}

TEST_F(AuditLogTest, ItsDirectoryIsHeldFromTheNamingToTheLastLine) {
  files_.AddFile(kAudit, "");
  OpenAudit();
  EXPECT_EQ(files_.OpenHandles(), 2u);  // the file and its directory
  // Renamed meanwhile, the directory still is the one the file was named in.
  files_.RenameEntry("/bbs", "/old");
  // The file was opened and its directory taken under the old name, and Append goes on with those
  // handles, so the line lands in /old/AUDIT.LOG.
  EXPECT_TRUE(log_.Append(kFirst).Kept());
  EXPECT_EQ(files_.OpenHandles(), 0u);
  EXPECT_EQ(files_.ReadFile("/old/AUDIT.LOG"), std::string(kFirst) + "\r\n");
}

TEST_F(AuditLogTest, AFileThatWasOnlyLookedAtLetsGoOfItsDirectory) {
  files_.AddDirectory("/bbs");
  log_.Name(kAudit);
  EXPECT_EQ(files_.OpenHandles(), 1u);
  // Without an Append nothing else in this test would release the directory, so Close has to.
  log_.Close();
  EXPECT_EQ(files_.OpenHandles(), 0u);
}

}  // namespace
}  // namespace mailmend::report
