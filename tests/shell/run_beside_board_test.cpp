// What a run tells beside a board that keeps writing: a message left to settle, in the
// transcript with its reason and in the preview, and, once, the messages moved without a
// read lease with what mends it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fakes/fake_devices.h"
#include "shell/command_line.h"
#include "shell/exit_status.h"
#include "shell/run_conversion.h"

namespace mailmend::shell {
namespace {

using fakes::FakePlatform;

// File times and the file clock of the fake count in nanoseconds, so the ages below are written as
// multiples of this.
constexpr std::int64_t kSecond = 1'000'000'000;
// The addressee line carries a network address, so a run converts this message; kLocal has none
// and is left even when it has settled.
constexpr char kConvert[] = "TO: Mary Jones mary@example.org\r\nFROM: SYSOP\r\n\r\nHi\r\n";
constexpr char kLocal[] = "TO: SYSOP\r\nFROM: Bob\r\n\r\nHi\r\n";

// Each test gets a fresh fake platform with an output directory; the import directory comes into
// being with the first file added under it.
class RunBesideBoardTest : public ::testing::Test {
 protected:
  RunBesideBoardTest() {
    fake.files.AddDirectory("/out");
    // Without a terminal the run prints one line for each message and waits for no key, which is
    // what the tests compare.
    fake.console.SetInteractive(false);
  }

  // The run object is gone on return, but what it did stays in the fake, so the files and the
  // console can be looked at afterwards.
  int Run(const std::vector<std::string>& arguments) {
    platform::Platform bundle = fake.Bundle();
    const std::string tail = BuildCommandTail(arguments);
    RunConversion run(bundle, tail, ReadWords(tail));
    return run.Run();
  }
  // The console keeps adding lines, so a second run in the same test would find those of the first
  // still in front.
  const std::vector<std::string>& Out() const { return fake.console.OutLines(); }
  const std::vector<std::string>& Err() const { return fake.console.ErrLines(); }

  FakePlatform fake;
};

TEST_F(RunBesideBoardTest, AMessageStillSettlingIsLeftWithItsReasonAndIsNoFailure) {
  fake.files.AddFile("/in/1.MSG", kConvert);  // written long before the run
  // Taken before the other files are added, as they get later times. With the clock at this time
  // plus 10 seconds, 1.MSG is exactly 10 seconds old and counts as settled, while 2.MSG and 3.MSG
  // are younger and are left.
  const std::int64_t old = fake.files.Facts("/in/1.MSG")->changed_ns;
  fake.files.AddFile("/in/2.MSG", kConvert);
  fake.files.AddFile("/in/3.MSG", kLocal);
  fake.files.AddFile("/in/-4.MSG", kConvert);  // an export: never looked at
  fake.clock.SetFileClock(old + 10 * kSecond);
  EXPECT_EQ(Run({"I=/in", "O=/out", "--settle=10"}), exit_status::kNormal);
  // 3.MSG would be left for its content anyway, yet it gets the settling reason. Messages left to
  // settle count as found; the export does not, hence 3 and not 4.
  EXPECT_EQ(Out(), (std::vector<std::string>{
                       "converted 1.MSG",
                       "left 2.MSG: Changed Within The Last 10 Seconds",
                       "left 3.MSG: Changed Within The Last 10 Seconds",
                       "There Were 3 Messages Found And 1 Converted.",
                   }));
  EXPECT_EQ(Err(), std::vector<std::string>{});
  EXPECT_EQ(fake.files.ReadFile("/in/2.MSG"), kConvert);
}

TEST_F(RunBesideBoardTest, WithoutASettleTimeEveryMessageIsTakenAsItIs) {
  fake.files.AddFile("/in/1.MSG", kConvert);
  // The age is zero, the least settled a message can be, and it is still converted.
  fake.clock.SetFileClock(fake.files.Facts("/in/1.MSG")->changed_ns);
  EXPECT_EQ(Run({"I=/in", "O=/out"}), exit_status::kNormal);
  EXPECT_EQ(Out(), (std::vector<std::string>{"converted 1.MSG",
                                             "There Were 1 Messages Found And 1 Converted."}));
}

TEST_F(RunBesideBoardTest, APreviewTellsAMessageStillSettling) {
  fake.files.AddFile("/in/1.MSG", kConvert);
  // One second old against a settle time of two.
  fake.clock.SetFileClock(fake.files.Facts("/in/1.MSG")->changed_ns + kSecond);
  EXPECT_EQ(Run({"-n", "--settle=2", "I=/in", "O=/out"}), exit_status::kNormal);
  EXPECT_EQ(Out(),
            (std::vector<std::string>{
                "would leave 1.MSG: Changed Within The Last 2 Seconds",
                "Nothing Was Changed: There Were 1 Messages Found And 0 Would Be Converted."}));
}

TEST_F(RunBesideBoardTest, ASecondSettleTimeIsPassedOverAndNamed) {
  fake.files.AddFile("/in/1.MSG", kConvert);
  // An age of 3 seconds lies between the two settle times: under 2 the message is converted, under
  // 60 it would be left, so the outcome shows which one counted.
  fake.clock.SetFileClock(fake.files.Facts("/in/1.MSG")->changed_ns + 3 * kSecond);
  EXPECT_EQ(Run({"--settle=2", "I=/in", "O=/out", "--settle=60"}), exit_status::kNormal);
  EXPECT_EQ(Err(), std::vector<std::string>{"ignoring '--settle=60': the first --settle= counts"});
  EXPECT_EQ(Out().front(), "converted 1.MSG");
}

TEST_F(RunBesideBoardTest, MessagesMovedWithoutALeaseAreToldOnceWithWhatMendsIt) {
  const struct {
    const char* what;
    // The loop gives the first this many messages to the other user; 1 and 3 cover the singular
    // and the plural wording.
    int others;  // messages of another user, among three to move
    std::vector<std::string> err;
  } cases[] = {
      {"all the run's own", 0, {}},
      {"one another user's",
       1,
       {"1 message was moved without a read lease, as it is another user's file: a writer that "
        "had it open was not seen, so its last writes may be lost; run as the board's user or as "
        "root"}},
      {"three another user's",
       3,
       {"3 messages were moved without a read lease, as they are another user's files: a writer "
        "that had one open was not seen, so its last writes may be lost; run as the board's user "
        "or as root"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A platform for each case, since the moves empty the import directory and error lines would
    // pile up from case to case.
    FakePlatform local;
    local.files.AddDirectory("/out");
    local.console.SetInteractive(false);
    for (int n = 1; n <= 3; ++n) {
      const std::string path = "/in/" + std::to_string(n) + ".MSG";
      local.files.AddFile(path, kConvert);
      // User 1000 is the run's own here and 4242 a stranger. With others at 1, only 1.MSG is
      // foreign.
      local.files.SetFacts(path, 0644, n <= c.others ? 4242 : 1000, 1000);
    }
    platform::Platform bundle = local.Bundle();
    const std::vector<std::string> arguments = {"I=/in", "O=/out"};
    const std::string tail = BuildCommandTail(arguments);
    // Built here and not through the fixture's Run, because the counts are read from the run
    // object after it ends.
    RunConversion run(bundle, tail, ReadWords(tail));
    EXPECT_EQ(run.Run(), exit_status::kNormal);
    // The whole list is compared, so a notice repeated for each message would fail the case.
    EXPECT_EQ(local.console.ErrLines(), c.err);
    // A missing lease does not hold a message back: all three are converted in every case.
    EXPECT_EQ(run.Counts().converted, 3u);
  }
}

}  // namespace
}  // namespace mailmend::shell
