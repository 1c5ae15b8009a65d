// The known screen that the tests of a real terminal or console read back: bands of
// colour, box characters and blocks of code page 437, an entry of each kind in the list.
#pragma once

#include "platform/screen.h"

namespace mailmend::testing {

inline void DrawKnownScreen(platform::ScreenBuffer& screen) {
  // A blue band with bright white text, the title in light green on blue.
  screen.Fill(platform::Rect{1, 1, 7, 80}, ' ', 0x1F);
  screen.ForceColour(0x1A);
  screen.Show(1, 15, "DRAW SCREEN TITLE");
  screen.StopForcingColour();
  screen.Show(3, 2, "Bright white on blue");
  // Box characters: a line, a frame with its corners, solid blocks.
  for (int column = 1; column <= 80; ++column)
    screen.Put(2, column, 0xC4, 0x1F);
  screen.Put(4, 2, 0xDA, 0x1F);
  screen.Put(4, 3, 0xC4, 0x1F);
  screen.Put(4, 4, 0xBF, 0x1F);
  screen.Put(5, 2, 0xB3, 0x1F);
  screen.Put(5, 4, 0xB3, 0x1F);
  for (int column = 10; column <= 14; ++column)
    screen.Put(5, column, 0xDB, 0x1F);
  // The list area with one entry of each kind.
  screen.Fill(platform::Rect{9, 1, 25, 80}, ' ', 0x3F);
  screen.ForceColour(0x1F);
  screen.Show(9, 2, "\xFB CONVERTED.MSG");
  screen.ForceColour(0x4F);
  screen.Show(9, 18, "X FAILED.MSG  ");
  screen.ForceColour(0x3F);
  screen.Show(9, 34, "  LEFT.MSG    ");
  screen.StopForcingColour();
  screen.Show(25, 2, "BOTTOM ROW");
}

}  // namespace mailmend::testing
