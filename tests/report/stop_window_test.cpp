/*
 * Runs ShowStopWindow against fake devices, once with a terminal and once without. With one, the
 * window is compared cell by cell with the two maps below while the call waits for a key, and the
 * screen must afterwards equal the snapshot taken before. Without one, the screen stays as it was
 * and no key is awaited. In both cases the reason must arrive once on the error output.
 */
#include "report/stop_window.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_devices.h"
#include "fakes/screen_cells.h"

namespace mailmend::report {
namespace {

using fakes::Cells;
using fakes::FakePlatform;

// '#' a full block, '^' an upper half block, '_' a lower half block.
constexpr std::array<const char*, 5> kPicture = {
    "#^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^#",
    "#  STOPPED DUE TO INSUFFICIENT DRIVE STORAGE  #",
    "#                                             #",
    "#         Hit any key to continue....         #",
    "#_____________________________________________#",
};
// 'f' the frame 0x4C, '.' the window 0x4F, 's' blinking 0xCF, 'y' the prompt 0x4E.
constexpr std::array<const char*, 5> kColours = {
    "fffffffffffffffffffffffffffffffffffffffffffffff",
    "f..sssssss....................................f",
    "f.............................................f",
    "f.........yyyyyyyyyyyyyyyyyyyyyyyyyyyy........f",
    "fffffffffffffffffffffffffffffffffffffffffffffff",
};

// The path at the end appears nowhere in kPicture: the window's wording is fixed, and only the
// error line carries the full reason.
constexpr char kReason[] = "Stopped due to insufficient drive storage: /in/1.MSG stays";

TEST(StopWindow, ShowsTheStopWaitsForAKeyAndRestoresTheScreen) {
  FakePlatform fake;
  fakes::Paint(fake.screen);
  const std::vector<platform::Cell> before = Cells(fake.screen);
  std::optional<platform::ScreenBuffer> seen;
  // The window is gone again by the time the call returns, so the screen is copied during the
  // wait.
  fake.keyboard.OnWait([&] { seen = fake.screen; });
  fake.keyboard.Press('x');
  platform::Platform bundle = fake.Bundle();
  ShowStopWindow(bundle, kReason);

  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(fake.keyboard.Waits(), 1);
  fakes::ExpectPicture(*seen, {.top = 11,
                               .left = 17,
                               .characters = kPicture,
                               .colours = kColours,
                               .legend = {{'f', 0x4C}, {'s', 0xCF}, {'y', 0x4E}},
                               .otherwise = 0x4F});
  // The window covers columns 17 to 63 (47 wide) from row 11. Row 10, column 17 is index 9 * 80 +
  // 16 = 736, just above its corner; column 64 is the first to its right.
  EXPECT_EQ(seen->At(10, 17), before[(10 - 1) * 80 + 16]);
  EXPECT_EQ(seen->At(11, 64), before[(11 - 1) * 80 + 63]);
  EXPECT_EQ(Cells(fake.screen), before);
  EXPECT_EQ(fake.screen.OpenWindows(), 0);
  // Held until the terminal is restored, so the reason outlives the display.
  EXPECT_EQ(fake.console.ErrLines(), std::vector<std::string>{kReason});
}

TEST(StopWindow, WithoutATerminalOnlyTheReasonIsToldAndNothingWaits) {
  FakePlatform fake;
  fake.console.SetInteractive(false);
  // A key is ready here too, so the zero waits below don't come from an empty keyboard.
  fake.keyboard.Press('x');
  const std::vector<platform::Cell> before = Cells(fake.screen);
  platform::Platform bundle = fake.Bundle();
  ShowStopWindow(bundle, kReason);
  EXPECT_EQ(fake.keyboard.Waits(), 0);
  EXPECT_EQ(Cells(fake.screen), before);
  EXPECT_EQ(fake.console.ErrLines(), std::vector<std::string>{kReason});
}

}  // namespace
}  // namespace mailmend::report
