#include "fakes/screen_cells.h"

#include <cstddef>
#include <cstdint>

namespace mailmend::fakes {

using platform::ScreenBuffer;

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
      screen.Put(row, column, static_cast<std::uint8_t>('A' + (row * 7 + column) % 26),
                 static_cast<std::uint8_t>(0x10 + (row + column) % 15));
    }
  }
}

std::string Text(const ScreenBuffer& screen, int row, int column, int length) {
  return screen.RowText(row).substr(static_cast<std::size_t>(column - 1),
                                    static_cast<std::size_t>(length));
}

}  // namespace mailmend::fakes
