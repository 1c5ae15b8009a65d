/*
 * Checks the screen grid by writing to it and reading cells back: clipping at the edges, which
 * attribute a write leaves behind, scrolling within a rectangle, and windows that restore what
 * they covered. Rows and columns count from 1, and rectangles are given as top, left, bottom,
 * right.
 */
#include "platform/screen.h"

#include <gtest/gtest.h>

namespace mailmend::platform {
namespace {

TEST(ScreenBuffer, ShowKeepsAttributesUnlessAColourIsForced) {
  ScreenBuffer screen;
  screen.Fill({1, 1, 25, 80}, ' ', 0x1F);
  screen.Show(3, 79, "abc");  // cut at column 80
  EXPECT_EQ(screen.At(3, 79), (Cell{'a', 0x1F}));
  EXPECT_EQ(screen.At(3, 80), (Cell{'b', 0x1F}));
  screen.ForceColour(0x4F);
  screen.Show(4, 1, "x");
  screen.StopForcingColour();
  screen.Show(4, 2, "y");
  EXPECT_EQ(screen.At(4, 1), (Cell{'x', 0x4F}));
  EXPECT_EQ(screen.At(4, 2), (Cell{'y', 0x1F}));
  // Rows 0 and 26 and column 81 lie just outside the 25 by 80 grid; such writes must be dropped,
  // not wrapped into row 1.
  screen.Show(0, 1, "off");
  screen.Show(26, 1, "off");
  screen.Show(1, 81, "off");
  EXPECT_EQ(screen.RowText(1), std::string(80, ' '));
}

TEST(ScreenBuffer, ScrollUpBlanksTheLastRowButKeepsItsAttributes) {
  ScreenBuffer screen;
  screen.Put(9, 2, 'A', 0x3F);
  screen.Put(10, 2, 'B', 0x1F);
  screen.ScrollUp({9, 1, 10, 80});
  EXPECT_EQ(screen.At(9, 2), (Cell{'B', 0x1F}));
  EXPECT_EQ(screen.At(10, 2), (Cell{' ', 0x1F}));
}

TEST(ScreenBuffer, ClosingAWindowRestoresWhatWasUnderIt) {
  ScreenBuffer screen;
  screen.Put(10, 20, 'Q', 0x17);
  screen.OpenWindow({9, 14, 17, 66});
  // The fill overwrites the Q at row 10, column 20, so only a copy saved by OpenWindow can bring
  // it back.
  screen.Fill({9, 14, 17, 66}, 0xDB, 0x74);
  EXPECT_EQ(screen.At(10, 20).ch, 0xDB);
  screen.CloseWindow();
  EXPECT_EQ(screen.At(10, 20), (Cell{'Q', 0x17}));
  EXPECT_EQ(screen.OpenWindows(), 0);
}

}  // namespace
}  // namespace mailmend::platform
