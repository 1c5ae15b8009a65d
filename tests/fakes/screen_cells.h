// Small looks at the screen grid for tests of windows that open over it and close again.
#pragma once

#include <string>
#include <vector>

#include "platform/screen.h"

namespace mailmend::fakes {

// Every cell of the screen, row by row, for comparing a whole screen before and after.
std::vector<platform::Cell> Cells(const platform::ScreenBuffer& screen);

// Fills the screen with a pattern of characters and colours, so that a restore that misses
// a cell shows.
void Paint(platform::ScreenBuffer& screen);

// `length` characters of `row` from `column`.
std::string Text(const platform::ScreenBuffer& screen, int row, int column, int length);

}  // namespace mailmend::fakes
