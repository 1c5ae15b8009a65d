// A readable picture of the screen for golden files: for each row a line of its characters
// and a line of its attributes, one key character per attribute the program uses.
//
//   01|╔═══ ... |
//     |WWWW ... |
//
// Attributes outside the legend show as '?' and are listed below the grid with their rows
// and columns.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/screen.h"

namespace mailmend::fakes {

// The key of an attribute in the picture, or '?' when it has none.
char AttributeKey(std::uint8_t attr);
// The legend line that ends every picture: "legend: .=07 w=17 ...".
std::string AttributeLegend();

std::string ScreenPicture(const platform::ScreenBuffer& screen);

// Compares the screen's picture with a golden file (a relative path is taken under the
// tests/ source folder, e.g. "report/golden/main_window.txt"). With MAILMEND_UPDATE_GOLDEN=1
// in the environment it writes the file instead and succeeds.
::testing::AssertionResult ScreenMatchesGolden(const platform::ScreenBuffer& screen,
                                               const std::string& golden_file);
inline void ExpectScreenMatchesGolden(const platform::ScreenBuffer& screen,
                                      const std::string& golden_file) {
  EXPECT_TRUE(ScreenMatchesGolden(screen, golden_file));
}

}  // namespace mailmend::fakes
