/*
 * Helpers for tests that check what was drawn on a ScreenBuffer. Paint fills the screen with a
 * known pattern before drawing, Cells takes a snapshot to compare, and Text and ExpectPicture
 * check one stretch or one block. Rows and columns count from 1, while strings and vectors count
 * from 0.
 */
#include "fakes/screen_cells.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mailmend::fakes {

using platform::ScreenBuffer;

// Row by row, so the cell at (row, column) lands at index (row - 1) * kColumns + column - 1.
std::vector<platform::Cell> Cells(const ScreenBuffer& screen) {
  std::vector<platform::Cell> cells;
  for (int row = 1; row <= ScreenBuffer::kRows; ++row) {
    for (int column = 1; column <= ScreenBuffer::kColumns; ++column)
      cells.push_back(screen.At(row, column));
  }
  return cells;
}

void Paint(ScreenBuffer& screen) {
  for (int row = 1; row <= ScreenBuffer::kRows; ++row) {
    for (int column = 1; column <= ScreenBuffer::kColumns; ++column) {
      // Cell (1, 1) gets 'I' (8 past 'A') and 0x12; (2, 1) gets 'P' and 0x13. Neighbours differ in
      // both, so a block put back one row or column off shows up.
      screen.Put(row, column, static_cast<std::uint8_t>('A' + (row * 7 + column) % 26),
                 static_cast<std::uint8_t>(0x10 + (row + column) % 15));
    }
  }
}

// A length past the end of the row text is cut short by substr; a column of 0 throws
// std::out_of_range.
std::string Text(const ScreenBuffer& screen, int row, int column, int length) {
  return screen.RowText(row).substr(static_cast<std::size_t>(column - 1),
                                    static_cast<std::size_t>(length));
}

namespace {
// The three drawing signs can't be expected literally in a picture.
std::uint8_t PictureCharacter(char c) {
  switch (c) {
    case '#':
      return 0xDB;
    case '^':
      return 0xDF;
    case '_':
      return 0xDC;
    default:
      return static_cast<std::uint8_t>(c);
  }
}
}  // namespace

void ExpectPicture(const ScreenBuffer& screen, const WindowPicture& picture) {
  // ASSERT_EQ leaves only this function on failure; the calling test runs on.
  ASSERT_EQ(picture.characters.size(), picture.colours.size());
  for (std::size_t r = 0; r < picture.characters.size(); ++r) {
    const std::string_view characters = picture.characters[r];
    const std::string_view colours = picture.colours[r];
    ASSERT_EQ(characters.size(), colours.size()) << "picture row " << r;
    for (std::size_t c = 0; c < characters.size(); ++c) {
      const int row = picture.top + static_cast<int>(r);
      const int column = picture.left + static_cast<int>(c);
      const auto key = picture.legend.find(colours[c]);
      // A colour sign not in the legend means picture.otherwise.
      const platform::Cell want{PictureCharacter(characters[c]),
                                key == picture.legend.end() ? picture.otherwise : key->second};
      EXPECT_EQ(screen.At(row, column), want) << "row " << row << ", column " << column;
    }
  }
}

}  // namespace mailmend::fakes
