// Small looks at the screen grid for tests of windows that open over it and close again.
#pragma once

#include <cstdint>
#include <map>
#include <span>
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

// A picture of a window on the screen, its top-left cell at (top, left): rows of characters
// ('#' a full block, '^' an upper half block, '_' a lower half block, any other as it is)
// and rows of colour keys, each the attribute `legend` gives it, or `otherwise`.
struct WindowPicture {
  int top = 1;
  int left = 1;
  std::span<const char* const> characters;
  std::span<const char* const> colours;
  std::map<char, std::uint8_t> legend;
  std::uint8_t otherwise = 0x07;
};

// Expects every cell the picture covers to be on `screen` as drawn.
void ExpectPicture(const platform::ScreenBuffer& screen, const WindowPicture& picture);

}  // namespace mailmend::fakes
