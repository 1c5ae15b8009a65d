/*
 * Pins the scripted doubles for keyboard, speaker, random source, stop signal and screen that
 * other tests can lean on. A test loads a fake with keys, numbers or signals, calls it the way a
 * program would, and compares both the answers and what the fake recorded. The speaker moves the
 * same manual clock that the tests read, so sound and time are checked together. The last tests
 * turn one sample screen into text and compare it with exact strings and a golden file, so a
 * change to that sample changes all of them.
 */
#include "fakes/fake_devices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "fakes/screen_picture.h"

namespace mailmend::fakes {
namespace {

TEST(FakeKeyboard, AnswersTheTypedKeysThenNothing) {
  FakeKeyboard keyboard;
  keyboard.Press(platform::key::kEscape);
  keyboard.Type("Y");
  EXPECT_EQ(keyboard.WaitKey(), platform::key::kEscape);
  EXPECT_EQ(keyboard.WaitKey(), 'Y');
  EXPECT_EQ(keyboard.WaitKey(), std::nullopt);
  // The wait that found no key counts too: two answered and one empty make 3.
  EXPECT_EQ(keyboard.Waits(), 3);
}

TEST(FakeKeyboard, AScriptedNoKeyAnswersOneWaitWithNothingAndLaterKeysStillCome) {
  FakeKeyboard keyboard;
  keyboard.Press('x');
  keyboard.PressNoKey();
  keyboard.Press('O');
  // The scripted "no key" takes its own place in the queue, so three entries are left although
  // only two are keys.
  EXPECT_EQ(keyboard.KeysLeft(), 3u);
  EXPECT_EQ(keyboard.WaitKey(), 'x');
  EXPECT_EQ(keyboard.WaitKey(), std::nullopt);
  EXPECT_EQ(keyboard.WaitKey(), 'O');
  EXPECT_EQ(keyboard.KeysLeft(), 0u);
}

TEST(FakeKeyboard, TheWaitHookRunsBeforeEveryWaitIsAnswered) {
  FakeKeyboard keyboard;
  keyboard.Type("ab");
  std::vector<std::size_t> keys_left_seen;
  keyboard.OnWait([&] { keys_left_seen.push_back(keyboard.KeysLeft()); });
  EXPECT_EQ(keyboard.WaitKey(), 'a');
  EXPECT_EQ(keyboard.WaitKey(), 'b');
  EXPECT_EQ(keyboard.WaitKey(), std::nullopt);  // also when nothing answers
  // The hook sees the queue before the key is taken: 2 before 'a', 1 before 'b', 0 before the
  // empty wait. Taking the key first would give 1, 0, 0.
  EXPECT_EQ(keys_left_seen, (std::vector<std::size_t>{2, 1, 0}));
}

TEST(RecordingSpeaker, RecordsTonesAndLetsTheClockRunForThem) {
  ManualClock clock(100);
  RecordingSpeaker speaker(clock);
  speaker.Beep(1000, 20);
  speaker.Beep(18, 5);  // silence takes its time too
  speaker.Beep(0, 0);
  EXPECT_EQ(speaker.Tones(), (std::vector<Tone>{{1000, 20}, {18, 5}, {0, 0}}));
  // The clock starts at 100 and runs on by each duration: 100 + 20 + 5 + 0 = 125.
  EXPECT_EQ(clock.Clock(), 125);
  EXPECT_TRUE(clock.Waits().empty());  // tones are not the program's own waits
}

TEST(ScriptedRandom, GivesTheScriptThenTheSameNumbersEveryRun) {
  ScriptedRandom random;
  random.Script({1234567, 42});
  EXPECT_EQ(random.Between(1000000, 9999999), 1234567u);
  EXPECT_EQ(random.Between(0, 9), 2u);  // out of range: 42 % 10
  ScriptedRandom again;
  for (int i = 0; i < 100; ++i) {
    const std::uint32_t n = random.Between(1000000, 9999999);
    EXPECT_GE(n, 1000000u);
    EXPECT_LE(n, 9999999u);
    // A fresh instance agrees although `random` has answered two scripted calls before: scripted
    // answers do not use up the generated sequence.
    EXPECT_EQ(again.Between(1000000, 9999999), n);
  }
  // Two scripted calls and 100 from the loop; index 1 is Between(0, 9).
  ASSERT_EQ(random.Calls().size(), 102u);
  EXPECT_EQ(random.Calls()[1].high, 9u);
}

TEST(ManualStopSignal, KeepsTheFirstSignal) {
  ManualStopSignal stop;
  EXPECT_EQ(stop.Pending(), 0);
  stop.Raise(15);
  stop.Raise(2);
  EXPECT_EQ(stop.Pending(), 15);
  stop.Clear();
  stop.Set(1);
  EXPECT_EQ(stop.Pending(), 1);
}

TEST(ManualStopSignal, RaisesALateSignalAfterTheQuietChecks) {
  ManualStopSignal stop;
  stop.RaiseAfter(2, 15);
  EXPECT_EQ(stop.Pending(), 0);
  EXPECT_EQ(stop.Pending(), 0);
  EXPECT_EQ(stop.Pending(), 15);
  EXPECT_EQ(stop.Pending(), 15);
  // A signal already there stays the first one.
  ManualStopSignal raised;
  raised.Raise(2);
  raised.RaiseAfter(0, 15);
  EXPECT_EQ(raised.Pending(), 2);
  // Clear drops the late signal together with the first one, so the next check gives 0 and not 15.
  raised.Clear();
  EXPECT_EQ(raised.Pending(), 0);
}

TEST(FakePlatform, BundleReachesTheFakes) {
  FakePlatform fake;
  platform::Platform p = fake.Bundle();
  p.files.FreeSpace("/");
  p.console.Out("line");
  p.console.Err("oops");
  p.speaker.Beep(440, 10);
  p.screen.Show(1, 1, "x");
  EXPECT_TRUE(p.console.Interactive());
  EXPECT_EQ(fake.console.OutLines(), std::vector<std::string>{"line"});
  EXPECT_EQ(fake.console.ErrLines(), std::vector<std::string>{"oops"});
  EXPECT_EQ(p.time.Clock(), 11);  // the speaker ran the platform's clock
  EXPECT_EQ(fake.screen.At(1, 1).ch, 'x');
  EXPECT_FALSE(p.keyboard.WaitKey().has_value());
  EXPECT_EQ(p.stop.Pending(), 0);
}

platform::ScreenBuffer SampleScreen() {
  platform::ScreenBuffer screen;
  // The whole screen is filled first, since later calls write over earlier ones.
  screen.Fill({1, 1, 25, 80}, ' ', 0x1F);
  screen.Fill({1, 1, 1, 80}, ' ', 0x3F);
  screen.Show(1, 3, "MAILMEND");
  screen.Put(3, 2, 0xC9, 0x1E);  // a frame corner
  screen.Put(3, 3, 0xCD, 0x1E);
  screen.Put(5, 2, 0xFB, 0x1A);  // the check mark
  screen.Put(6, 2, 'X', 0x4F);
  screen.Put(7, 5, 'a', 0x2F);  // not in the legend
  screen.Put(7, 6, 'b', 0x2F);
  screen.Put(7, 9, 'c', 0x01);
  return screen;
}

TEST(ScreenPicture, ShowsGlyphsAndAttributeKeysRowByRow) {
  const std::string picture = ScreenPicture(SampleScreen());
  // A screen row gives two lines, its text and its attribute keys. The title starts at column 3,
  // so 2 blanks, 8 letters and 70 blanks fill the 80 columns.
  const std::string row1 =
      "01|  MAILMEND" + std::string(70, ' ') + "|\n  |" + std::string(80, 'C') + "|\n";
  EXPECT_EQ(picture.substr(0, row1.size()), row1);
  EXPECT_NE(picture.find("03| \u2554\u2550"), std::string::npos);
  EXPECT_NE(picture.find("05| \u221a"), std::string::npos);
  EXPECT_NE(picture.find("  |WWWW??WW?W"), std::string::npos);
  // Columns 5 and 6 share an attribute and form one range; column 9 has another and gets its own
  // line.
  EXPECT_NE(picture.find("? row 07 columns 5-6: 0x2F\n? row 07 columns 9-9: 0x01\n"),
            std::string::npos);
  // The extra 1 is the newline after the legend.
  EXPECT_EQ(picture.substr(picture.size() - AttributeLegend().size() - 1),
            AttributeLegend() + "\n");
  EXPECT_EQ(AttributeKey(0x07), '.');
  EXPECT_EQ(AttributeKey(0xCF), 'X');
  EXPECT_EQ(AttributeKey(0x2F), '?');
}

TEST(ScreenPicture, MatchesItsGoldenFile) {
  ExpectScreenMatchesGolden(SampleScreen(), "platform/golden/screen_picture_sample.txt");
}

TEST(ScreenPicture, ReportsADifferenceAndAMissingGoldenFile) {
  if (std::getenv("MAILMEND_UPDATE_GOLDEN") != nullptr)
    GTEST_SKIP() << "updating goldens";
  platform::ScreenBuffer changed = SampleScreen();
  // Only the attribute changes, from 0x4F to 0x47; the letter stays, so the comparison has to look
  // at colours too.
  changed.Put(6, 2, 'X', 0x47);
  const ::testing::AssertionResult differs =
      ScreenMatchesGolden(changed, "platform/golden/screen_picture_sample.txt");
  EXPECT_FALSE(differs);
  EXPECT_NE(std::string(differs.message()).find("line 12"), std::string::npos) << differs.message();
  EXPECT_FALSE(ScreenMatchesGolden(changed, "platform/golden/no_such_file.txt"));
}

}  // namespace
}  // namespace mailmend::fakes
