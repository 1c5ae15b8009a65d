// Beside a board that keeps writing while the run goes: the settle time, for boards that
// write a message in steps (a message whose data or status changed less than the settle time
// before the run reaches it is left for the next run, told as left with its reason, and is
// no failure); and the count of messages moved without a read lease.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "convert/convert_test_support.h"
#include "fakes/fake_devices.h"
#include "fakes/fake_file_system.h"
#include "fakes/manual_clock.h"
#include "run/message_run.h"
#include "run_support.h"

namespace mailmend::run {
namespace {

using convert::testing::ScriptedRandom;
using fakes::FakeFileSystem;

constexpr std::int64_t kSecond = 1'000'000'000;
const std::string kConvert = "TO: Ann ann@example.com\r\nhello\r\n";
const std::string kStrip = "FROM: INTERNET: carol@example.com\r\nhi\r\n";
const std::string kLocal = "TO: SYSOP\r\nhello\r\n";

// The run as the program makes it, with the file clock at `now_ns` when it starts.
testing::Told RunAt(FakeFileSystem& files, RunRequest request, std::int64_t now_ns) {
  ScriptedRandom random;
  fakes::ManualClock clock;
  clock.SetFileClock(now_ns);
  fakes::ManualStopSignal stop;
  testing::Recorder recorder;
  MessageRun pass(RunDevices{.files = files, .random = random, .time = clock, .stop = stop},
                  std::move(request), recorder);
  pass.Run();
  return recorder.told;
}

TEST(Settle, AMessageChangedWithinTheSettleTimeIsLeftForTheNextRun) {
  const struct {
    const char* what;
    std::int64_t settle;
    std::int64_t age_ns;  // the file clock at the run, less the message's last change
    bool left;
    const char* why;
  } cases[] = {
      {"no settle time: every message is taken", 0, 0, false, ""},
      {"changed a moment ago", 10, kSecond / 2, true, "Changed Within The Last 10 Seconds"},
      {"changed just under the settle time ago", 10, 10 * kSecond - 1, true,
       "Changed Within The Last 10 Seconds"},
      {"changed exactly the settle time ago", 10, 10 * kSecond, false, ""},
      {"changed long ago", 10, 3600 * kSecond, false, ""},
      {"stamped ahead of the clock", 10, -5 * kSecond, true, "Changed Within The Last 10 Seconds"},
      {"one second", 1, kSecond / 2, true, "Changed Within The Last Second"},
  };
  for (const bool strip : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(strip ? "strip: " : "conversion: ") + c.what);
      FakeFileSystem files;
      files.AddDirectory("/net");
      files.AddFile("/in/1.MSG", strip ? kStrip : kConvert);
      const std::int64_t changed = files.Facts("/in/1.MSG")->changed_ns;
      RunRequest request = strip ? testing::Strip("/in") : testing::Conversion("/in", "/net");
      request.settle_seconds = c.settle;
      const testing::Told told = RunAt(files, request, changed + c.age_ns);
      ASSERT_EQ(told.handled.size(), 1u);
      const convert::Outcome& outcome = told.handled[0].second;
      EXPECT_EQ(outcome.status, c.left ? FileStatus::LeftAlone : FileStatus::Converted);
      EXPECT_EQ(outcome.why_left, c.why);
      EXPECT_EQ(outcome.error.Code(), platform::err::kNone) << "no failure";
      EXPECT_EQ(files.ReadFile("/in/1.MSG").has_value(), c.left);
      EXPECT_EQ(told.ending.counts.found, 1u);
      EXPECT_EQ(told.ending.counts.converted, c.left ? 0u : 1u);
      EXPECT_FALSE(told.ending.messages_failed);
      EXPECT_FALSE(files.IsLocked("/in/1.MSG")) << "a message left is let go";
    }
  }
}

TEST(Settle, AChangeOfStatusCountsAsMuchAsAChangeOfData) {
  FakeFileSystem files;
  files.AddDirectory("/net");
  files.AddFile("/in/1.MSG", kConvert);
  const std::int64_t modified = files.Facts("/in/1.MSG")->modified_ns;
  files.SetFacts("/in/1.MSG", 0640, 1000, 1000);  // a later change of its status only
  ASSERT_GT(files.Facts("/in/1.MSG")->changed_ns, modified);
  RunRequest request = testing::Conversion("/in", "/net");
  request.settle_seconds = 1;
  // Settled by its data time, not by its status time.
  const testing::Told told = RunAt(files, request, modified + kSecond);
  ASSERT_EQ(told.handled.size(), 1u);
  EXPECT_EQ(told.handled[0].second.status, FileStatus::LeftAlone);
  EXPECT_EQ(told.handled[0].second.why_left, "Changed Within The Last Second");
}

TEST(Settle, EachMessageIsJudgedWhenTheRunReachesIt) {
  // Four messages written at once; a second passes after each one is handled, so the later
  // ones are older when the run reaches them.
  FakeFileSystem files;
  files.AddDirectory("/net");
  for (int n = 1; n <= 4; ++n) {
    files.AddFile("/in/" + std::to_string(n) + ".MSG", kConvert);
  }
  ScriptedRandom random;
  fakes::ManualClock clock;
  clock.SetFileClock(files.Facts("/in/4.MSG")->changed_ns);
  fakes::ManualStopSignal stop;
  testing::Recorder recorder;
  std::string statuses;
  recorder.on_handled = [&](const std::string& /*name*/, const convert::Outcome& outcome) {
    statuses += outcome.status == FileStatus::LeftAlone ? 'L' : 'C';
    clock.SetFileClock(clock.FileClockNs() + kSecond);
  };
  RunRequest request = testing::Conversion("/in", "/net", testing::BatchesOf(1));
  request.settle_seconds = 2;
  MessageRun pass(RunDevices{.files = files, .random = random, .time = clock, .stop = stop},
                  request, recorder);
  pass.Run();
  EXPECT_EQ(statuses, "LLCC");
}

TEST(Settle, APreviewTellsTheSameDecisionAndItsReason) {
  const struct {
    const char* what;
    std::string bytes;
    std::int64_t age_ns;
    FileStatus status;
    const char* why;
  } cases[] = {
      {"settling", kConvert, kSecond, FileStatus::LeftAlone, "Changed Within The Last 5 Seconds"},
      {"settled", kConvert, 5 * kSecond, FileStatus::Converted, ""},
      {"a local message, settling", kLocal, kSecond, FileStatus::LeftAlone,
       "Changed Within The Last 5 Seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem files;
    files.AddDirectory("/net");
    files.AddFile("/in/1.MSG", c.bytes);
    const std::int64_t changed = files.Facts("/in/1.MSG")->changed_ns;
    RunRequest request = testing::Conversion("/in", "/net");
    request.settle_seconds = 5;
    request.preview = true;
    const testing::Told told = RunAt(files, request, changed + c.age_ns);
    ASSERT_EQ(told.previewed.size(), 1u);
    EXPECT_EQ(told.previewed[0].second.status, c.status);
    EXPECT_EQ(told.previewed[0].second.why_left, c.why);
    EXPECT_EQ(files.ReadFile("/in/1.MSG"), c.bytes);
  }
}

TEST(Lease, MessagesMovedWithoutALeaseBecauseTheyAreAnotherUsersAreCounted) {
  const struct {
    const char* what;
    bool privileged;
    bool leases;          // the file system gives leases at all
    std::uint32_t owner;  // of the messages; the run is user 1000
    std::uint64_t counted;
  } cases[] = {
      {"the run's own messages", false, true, 1000, 0},
      {"another user's messages", false, true, 4242, 3},
      {"another user's messages, the run as root", true, true, 4242, 0},
      // No lease for anybody there: running as somebody else mends nothing.
      {"the run's own messages on a file system without leases", false, false, 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem files;
    fakes::MountOptions options;
    options.leases = c.leases;
    files.Mount("/bbs", options);
    files.AddDirectory("/bbs/net");
    files.AddFile("/bbs/in/1.MSG", kConvert);
    files.AddFile("/bbs/in/2.MSG", "TO: INTERNET: bob@example.com\r\n");
    files.AddFile("/bbs/in/3.MSG", kLocal);  // left alone: not moved, not counted
    files.AddFile("/bbs/in/4.MSG", kConvert);
    for (const char* name : {"1.MSG", "2.MSG", "3.MSG", "4.MSG"}) {
      files.SetFacts(std::string("/bbs/in/") + name, 0644, c.owner, c.owner);
    }
    files.SetPrivileged(c.privileged);
    const testing::Told told = RunAt(files, testing::Conversion("/bbs/in", "/bbs/net"),
                                     files.Facts("/bbs/in/4.MSG")->changed_ns);
    EXPECT_EQ(told.ending.counts.found, 4u);
    EXPECT_EQ(told.ending.moved_without_lease, c.counted);
    std::uint64_t flagged = 0;
    for (const auto& [name, outcome] : told.handled) {
      flagged += outcome.without_lease && outcome.status != FileStatus::LeftAlone ? 1u : 0u;
    }
    EXPECT_EQ(flagged, c.counted);
  }
}

}  // namespace
}  // namespace mailmend::run
