#include "windows/console_view.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "display/cp437.h"
#include "platform/ignore.h"
#include "windows/console_guard.h"

namespace mailmend::windows {

using display::TerminalSize;
using platform::Ignore;
using platform::ScreenBuffer;

namespace {

// Inverse video, for the notice of a console too small: shows without colours as well.
constexpr std::uint16_t kNoticeAttributes = 0x70;

// The window's edges are inclusive, hence the + 1: Left 0 and Right 79 make 80 columns. The
// fallback covers a failed query and an empty window alike.
TerminalSize SizeOfWindow(HANDLE console, TerminalSize fallback) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(console, &info) == 0)
    return fallback;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  if (columns <= 0 || rows <= 0)
    return fallback;
  return TerminalSize{rows, columns};
}

CHAR_INFO CharInfoOf(ConsoleCell cell) {
  CHAR_INFO out{};
  out.Char.UnicodeChar = static_cast<WCHAR>(cell.glyph);
  out.Attributes = cell.attributes;
  return out;
}

// Writes `cells` from (row, column), counted from 0, of `console`.
void WriteRow(HANDLE console, int row, int column, const std::vector<CHAR_INFO>& cells) {
  if (cells.empty())
    return;
  const COORD size{static_cast<SHORT>(cells.size()), 1};
  // This rectangle is inclusive too: 80 cells from column 0 end at column 79.
  SMALL_RECT area{static_cast<SHORT>(column), static_cast<SHORT>(row),
                  static_cast<SHORT>(column + static_cast<int>(cells.size()) - 1),
                  static_cast<SHORT>(row)};
  Ignore(WriteConsoleOutputW(console, cells.data(), size, COORD{0, 0}, &area) != 0,
         "a console that refuses a row has no one left to show it to; the run goes on");
}

}  // namespace

char16_t Cp437ToUtf16(std::uint8_t code) {
  const std::string_view utf8 = display::Cp437ToUtf8(code);
  const auto byte = [&](std::size_t i) { return static_cast<char16_t>(utf8[i] & 0xFF); };
  switch (utf8.size()) {
    case 1:
      return byte(0);
    case 2:
      return static_cast<char16_t>(((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F));
    case 3:
      return static_cast<char16_t>(((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) |
                                   (byte(2) & 0x3F));
    default:
      return u'?';
  }
}

ConsoleCell ConsoleCellOf(platform::Cell cell, bool colour) {
  ConsoleCell out;
  out.glyph = Cp437ToUtf16(cell.ch);
  if (colour) {
    // Bit 7 is blink in the cell but a bright background on the console, so it is dropped: 0xCF
    // becomes 0x4F.
    out.attributes = static_cast<std::uint16_t>(cell.attr & 0x7F);
  } else {
    // Without colour two looks remain. 0x70 has foreground 0 on background 7 and stays inverse;
    // 0x78 has foreground 8 and 0x3F has background 3, so both become 0x07.
    const int foreground = cell.attr & 0x0F;
    const int background = (cell.attr >> 4) & 0x07;
    // Dark on light grey is the PC's inverse video.
    out.attributes = background == 7 && foreground < 8 ? 0x70 : 0x07;
  }
  return out;
}

std::unique_ptr<ConsoleView> ConsoleView::Open(ScreenBuffer& screen, bool colour, Now now) {
  HANDLE original = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails for a handle that is no console, so output sent to a file or a pipe gets
  // no view.
  if (original == nullptr || original == INVALID_HANDLE_VALUE ||
      GetConsoleMode(original, &mode) == 0)
    return nullptr;
  const TerminalSize size = SizeOfWindow(original, TerminalSize{});
  HANDLE drawn =
      CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (drawn == INVALID_HANDLE_VALUE)
    return nullptr;
  // As large as the window, so that nothing scrolls; a console that keeps its own size
  // is drawn as it is.
  Ignore(SetConsoleScreenBufferSize(
             drawn, COORD{static_cast<SHORT>(size.columns), static_cast<SHORT>(size.rows)}) != 0,
         "the buffer's own size is at least the window's");
  // The size must lie between 1 and 100 even for a hidden cursor.
  CONSOLE_CURSOR_INFO cursor{1, FALSE};
  Ignore(SetConsoleCursorInfo(drawn, &cursor) != 0, "a cursor shown is only a blemish");
  // Registered before the switch, so that no end can leave the console on this buffer.
  console_guard::InstallOnce();
  console_guard::ScreenTakenOver(original, drawn);
  if (SetConsoleActiveScreenBuffer(drawn) == 0) {
    // Unregistered before the handle is closed, so the guard does not keep a closed one.
    console_guard::ScreenGivenBack();
    Ignore(CloseHandle(drawn) != 0, "a buffer never shown, only released");
    return nullptr;
  }
  return std::unique_ptr<ConsoleView>(
      new ConsoleView(screen, colour, std::move(now), original, drawn, size));
}

ConsoleView::ConsoleView(ScreenBuffer& screen, bool colour, Now now, void* original, void* drawn,
                         TerminalSize size)
    : screen_(screen),
      colour_(colour),
      now_(std::move(now)),
      original_(original),
      drawn_(drawn),
      size_(size),
      layout_(display::LayoutFor(size)),
      shown_(static_cast<std::size_t>(ScreenBuffer::kRows * ScreenBuffer::kColumns)) {
  screen_.SetObserver(this);
}

ConsoleView::~ConsoleView() {
  Restore();
}

void ConsoleView::Restore() {
  if (!active_)
    return;
  // Cleared first, so that a second call returns above and does not close the handle twice.
  active_ = false;
  screen_.SetObserver(nullptr);
  Ignore(SetConsoleActiveScreenBuffer(original_) != 0,
         "on the way out there is nothing else to try");
  // After the switch, so that an end before it is still covered by the guard, and before the
  // close.
  console_guard::ScreenGivenBack();
  Ignore(CloseHandle(drawn_) != 0, "the program's own buffer, no longer shown");
}

void ConsoleView::ScreenChanged() {
  if (!active_)
    return;
  // A change that comes too soon is not lost: it stays different from shown_ and is written by the
  // next Flush. Before the first flush there is no time to compare, so the first change is drawn
  // at once.
  if (last_flush_ && now_() - *last_flush_ < kInterval)
    return;
  Flush();
}

TerminalSize ConsoleView::WindowSize() const {
  // When the query fails the last known size comes back, which Flush takes as no change.
  return SizeOfWindow(drawn_, size_);
}

void ConsoleView::Resize(TerminalSize size) {
  size_ = size;
  layout_ = display::LayoutFor(size);
  redraw_ = true;
}

void ConsoleView::Flush() {
  if (!active_)
    return;
  if (const TerminalSize size = WindowSize(); size != size_)
    Resize(size);
  last_flush_ = now_();
  if (redraw_) {
    // What a resize leaves on the console is unknown: start from a clear buffer.
    const DWORD cells = static_cast<DWORD>(size_.rows) * static_cast<DWORD>(size_.columns);
    DWORD written = 0;
    Ignore(FillConsoleOutputCharacterW(drawn_, L' ', cells, COORD{0, 0}, &written) != 0,
           "every row is written over below");
    Ignore(FillConsoleOutputAttribute(drawn_, 0x07, cells, COORD{0, 0}, &written) != 0,
           "every row is written over below");
  }
  std::vector<CHAR_INFO> row_cells;
  for (int row = 1; row <= ScreenBuffer::kRows; ++row) {
    const int on_console = layout_.terminal_row[static_cast<std::size_t>(row)];
    if (on_console == 0)
      continue;
    bool changed = redraw_;
    row_cells.clear();
    for (int column = 1; column <= layout_.columns; ++column) {
      const ConsoleCell cell = ConsoleCellOf(screen_.At(row, column), colour_);
      ConsoleCell& shown =
          shown_[static_cast<std::size_t>((row - 1) * ScreenBuffer::kColumns + (column - 1))];
      changed = changed || shown != cell;
      shown = cell;
      row_cells.push_back(CharInfoOf(cell));
    }
    if (changed)
      WriteRow(drawn_, on_console - 1, 0, row_cells);
  }
  if (redraw_ && layout_.notice_row != 0) {
    std::string notice = display::SmallTerminalNotice(size_);
    notice.resize(static_cast<std::size_t>(layout_.columns), ' ');
    row_cells.clear();
    for (const char c : notice)
      row_cells.push_back(CharInfoOf(ConsoleCell{static_cast<char16_t>(c), kNoticeAttributes}));
    WriteRow(drawn_, layout_.notice_row - 1, 0, row_cells);
  }
  redraw_ = false;
}

}  // namespace mailmend::windows
