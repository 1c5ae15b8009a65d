/*
 * Changes the grid of cells and tells the observer after drawing, so that a view can follow.
 * Single-cell calls and text check their position with OnScreen, while rectangles are first cut to
 * the screen by Clamped. Windows form a stack: OpenWindow saves the cells under an area without
 * changing them, and CloseWindow restores the latest saved area, so windows must be closed in the
 * reverse order of opening.
 */
#include "platform/screen.h"

#include <algorithm>

namespace mailmend::platform {

namespace {
Rect Clamped(const Rect& area) {
  // A rectangle from row 0 to row 30 becomes rows 1 to 25; one that lies inside the screen is
  // unchanged.
  return Rect{std::max(area.top, 1), std::max(area.left, 1),
              std::min(area.bottom, ScreenBuffer::kRows),
              std::min(area.right, ScreenBuffer::kColumns)};
}
}  // namespace

ScreenBuffer::ScreenBuffer() {
  cells_.fill(Cell{});
}

void ScreenBuffer::Show(int row, int column, std::string_view text) {
  if (!OnScreen(row, column))
    return;
  // The column itself counts, so at column 78 there is room for 3 characters: 78, 79 and 80.
  const auto room = static_cast<std::size_t>(kColumns - column + 1);
  const std::size_t count = std::min(room, text.size());
  for (std::size_t i = 0; i < count; ++i) {
    Cell& cell = CellAt(row, column + static_cast<int>(i));
    cell.ch = static_cast<std::uint8_t>(text[i]);
    if (forced_)
      cell.attr = *forced_;
  }
  // Empty text changes no cell, so the observer is not called.
  if (count > 0)
    Changed();
}

void ScreenBuffer::Put(int row, int column, std::uint8_t ch, std::uint8_t attr) {
  if (!OnScreen(row, column))
    return;
  CellAt(row, column) = Cell{ch, attr};
  Changed();
}

void ScreenBuffer::Paint(int row, int column, std::uint8_t attr) {
  if (!OnScreen(row, column))
    return;
  CellAt(row, column).attr = attr;
  Changed();
}

void ScreenBuffer::Fill(const Rect& area, std::uint8_t ch, std::uint8_t attr) {
  const Rect a = Clamped(area);
  for (int row = a.top; row <= a.bottom; ++row) {
    for (int column = a.left; column <= a.right; ++column)
      CellAt(row, column) = Cell{ch, attr};
  }
  Changed();
}

void ScreenBuffer::BlockFrame(const Rect& area, std::uint8_t top, std::uint8_t bottom,
                              std::uint8_t attr) {
  constexpr std::uint8_t kFullBlock = 0xDB;
  // The frame follows the cut rectangle, so a window reaching past an edge still gets its border,
  // on the screen's last row or column.
  const Rect a = Clamped(area);
  for (int column = a.left; column <= a.right; ++column) {
    const bool corner = column == a.left || column == a.right;
    CellAt(a.top, column) = Cell{corner ? kFullBlock : top, attr};
    CellAt(a.bottom, column) = Cell{corner ? kFullBlock : bottom, attr};
  }
  for (int row = a.top + 1; row < a.bottom; ++row) {
    CellAt(row, a.left) = Cell{kFullBlock, attr};
    CellAt(row, a.right) = Cell{kFullBlock, attr};
  }
  Changed();
}

void ScreenBuffer::ScrollUp(const Rect& area) {
  const Rect a = Clamped(area);
  // Going from top to bottom copies each row before it is overwritten; the other way round, the
  // bottom row would spread over the whole area.
  for (int row = a.top; row < a.bottom; ++row) {
    for (int column = a.left; column <= a.right; ++column) {
      CellAt(row, column) = CellAt(row + 1, column);
    }
  }
  for (int column = a.left; column <= a.right; ++column)
    CellAt(a.bottom, column).ch = ' ';
  Changed();
}

void ScreenBuffer::OpenWindow(const Rect& area) {
  // The cut area is what gets stored, so CloseWindow walks the same cells in the same order and
  // its running index matches.
  SavedArea saved{Clamped(area), {}};
  for (int row = saved.area.top; row <= saved.area.bottom; ++row) {
    for (int column = saved.area.left; column <= saved.area.right; ++column) {
      saved.cells.push_back(CellAt(row, column));
    }
  }
  saved_.push_back(std::move(saved));
}

void ScreenBuffer::CloseWindow() {
  if (saved_.empty())
    return;
  // `saved` refers to the top of the stack, so pop_back has to wait until the cells are copied.
  const SavedArea& saved = saved_.back();
  std::size_t i = 0;
  for (int row = saved.area.top; row <= saved.area.bottom; ++row) {
    for (int column = saved.area.left; column <= saved.area.right; ++column) {
      CellAt(row, column) = saved.cells[i++];
    }
  }
  saved_.pop_back();
  Changed();
}

Cell ScreenBuffer::At(int row, int column) const {
  // Off the screen the answer is a default cell, a blank in attribute 0x07.
  if (!OnScreen(row, column))
    return Cell{};
  return CellAt(row, column);
}

std::string ScreenBuffer::RowText(int row) const {
  std::string text;
  if (row < 1 || row > kRows)
    return text;
  text.reserve(kColumns);
  for (int column = 1; column <= kColumns; ++column) {
    text.push_back(static_cast<char>(CellAt(row, column).ch));
  }
  return text;
}

}  // namespace mailmend::platform
