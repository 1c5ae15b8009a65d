// The 25x80 text screen, held in memory: code page 437 characters with PC attribute bytes
// (high nibble background, low nibble foreground, bit 7 blink). Rows and columns count
// from 1. What is drawn on a terminal is a view of this grid (terminal.h); tests read the
// grid itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailmend::platform {

struct Cell {
  std::uint8_t ch = ' ';
  std::uint8_t attr = 0x07;
  friend bool operator==(const Cell&, const Cell&) = default;
};

// The screen's size in character cells.
inline constexpr int kScreenRows = 25;
inline constexpr int kScreenColumns = 80;

// A rectangle of cells, its edges included; the whole screen unless told otherwise.
struct Rect {
  int top = 1;
  int left = 1;
  int bottom = kScreenRows;
  int right = kScreenColumns;
};

// Told after every change of the grid, so a terminal view can draw in time.
class ScreenObserver {
 public:
  virtual ~ScreenObserver() = default;
  virtual void ScreenChanged() = 0;
};

class ScreenBuffer {
 public:
  static constexpr int kRows = kScreenRows;
  static constexpr int kColumns = kScreenColumns;

  ScreenBuffer();

  // Writes `text` from (row, column); a position off the screen writes nothing and text is
  // cut at column 80. Without a forced colour each cell keeps the attribute it has.
  void Show(int row, int column, std::string_view text);
  void ForceColour(std::uint8_t attr) { forced_ = attr; }
  void StopForcingColour() { forced_.reset(); }

  // Sets one cell, character and attribute.
  void Put(int row, int column, std::uint8_t ch, std::uint8_t attr);
  // Sets the attribute of one cell, keeping its character.
  void Paint(int row, int column, std::uint8_t attr);
  // Fills a rectangle with one character in one attribute.
  void Fill(const Rect& area, std::uint8_t ch, std::uint8_t attr);
  // Edges a rectangle in `attr`: full blocks (0xDB) down both sides and at the corners,
  // `top` and `bottom` along the rows between them.
  void BlockFrame(const Rect& area, std::uint8_t top, std::uint8_t bottom, std::uint8_t attr);
  // Moves every row of the rectangle below its top up by one, characters and attributes;
  // the bottom row's characters become blanks and its attributes stay.
  void ScrollUp(const Rect& area);

  // Opens a window over `area`: what is under it is kept until the window is closed.
  void OpenWindow(const Rect& area);
  // Closes the most recently opened window, putting back what was under it.
  void CloseWindow();
  int OpenWindows() const { return static_cast<int>(saved_.size()); }

  Cell At(int row, int column) const;
  // The characters of one row, 80 bytes.
  std::string RowText(int row) const;

  void SetObserver(ScreenObserver* observer) { observer_ = observer; }

  // Whether the display shows the attributes' colours: false on a terminal asked for none
  // (NO_COLOR), so that what colour alone tells apart is marked in another way.
  bool ColourShown() const { return colour_shown_; }
  void SetColourShown(bool shown) { colour_shown_ = shown; }

 private:
  struct SavedArea {
    Rect area;
    std::vector<Cell> cells;
  };

  static bool OnScreen(int row, int column) {
    return row >= 1 && row <= kRows && column >= 1 && column <= kColumns;
  }
  Cell& CellAt(int row, int column) {
    return cells_[static_cast<std::size_t>((row - 1) * kColumns + (column - 1))];
  }
  const Cell& CellAt(int row, int column) const {
    return cells_[static_cast<std::size_t>((row - 1) * kColumns + (column - 1))];
  }
  void Changed() {
    if (observer_ != nullptr)
      observer_->ScreenChanged();
  }

  std::array<Cell, static_cast<std::size_t>(kRows* kColumns)> cells_{};
  std::optional<std::uint8_t> forced_;
  std::vector<SavedArea> saved_;
  ScreenObserver* observer_ = nullptr;
  bool colour_shown_ = true;
};

}  // namespace mailmend::platform
