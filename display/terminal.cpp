#include "display/terminal.h"

#include <algorithm>
#include <cctype>

#include "display/cp437.h"

namespace mailmend::display {

namespace {

constexpr std::array<int, 8> kPcToAnsi = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

int AnsiColourOf(int pc_colour) {
  return kPcToAnsi[static_cast<std::size_t>(pc_colour & 7)];
}

std::string SgrFor(std::uint8_t attr, bool colour) {
  const int foreground = attr & 0x0F;
  const int background = (attr >> 4) & 0x07;
  const bool blink = (attr & 0x80) != 0;
  std::string sgr = "\x1b[0";
  if (blink)
    sgr += ";5";
  if (colour) {
    const int fg_code =
        foreground < 8 ? 30 + AnsiColourOf(foreground) : 90 + AnsiColourOf(foreground - 8);
    sgr += ';' + std::to_string(fg_code);
    sgr += ';' + std::to_string(40 + AnsiColourOf(background));
  } else if (background == 7 && foreground < 8) {
    // Dark on light grey is the PC's inverse video.
    sgr += ";7";
  }
  sgr += 'm';
  return sgr;
}

TerminalLayout LayoutFor(TerminalSize size) {
  TerminalLayout layout;
  layout.columns = std::clamp(size.columns, 1, ScreenBuffer::kColumns);
  const bool notice = size.rows < kSmallestWhole.rows || size.columns < kSmallestWhole.columns;
  const int rows = std::max(size.rows, 1);
  const int available = rows - (notice ? 1 : 0);
  if (notice)
    layout.notice_row = rows;
  constexpr int kRuleRow = 2;
  int terminal_row = 0;
  for (int row = 1; row <= ScreenBuffer::kRows && terminal_row < available; ++row) {
    if (row == kRuleRow && available < ScreenBuffer::kRows)
      continue;
    layout.terminal_row[static_cast<std::size_t>(row)] = ++terminal_row;
  }
  return layout;
}

std::string SmallTerminalNotice(TerminalSize size) {
  return "mailmend needs " + std::to_string(kSmallestWhole.columns) + "x" +
         std::to_string(kSmallestWhole.rows) + ", this terminal is " +
         std::to_string(size.columns) + "x" + std::to_string(size.rows);
}

bool LocaleNameIsUtf8(std::string_view name) {
  std::string folded;
  for (char c : name) {
    if (c == '-' || c == '_')
      continue;
    folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return folded.find("utf8") != std::string::npos;
}

void TerminalSpeaker::Beep(int frequency, int hundredths) {
  if (frequency == 0 && hundredths == 0)
    return;
  if (frequency > 18 && bell_ != nullptr)
    bell_->Write("\a");
  time_.Wait(hundredths);
}

TerminalView::TerminalView(ScreenBuffer& screen, TerminalOutput& output, TerminalOptions options,
                           Now now)
    : screen_(screen),
      output_(output),
      options_(options),
      layout_(LayoutFor(options.size)),
      now_(std::move(now)),
      shown_(static_cast<std::size_t>(ScreenBuffer::kRows * ScreenBuffer::kColumns)) {
  for (std::size_t attr = 0; attr < sgr_.size(); ++attr) {
    sgr_[attr] = SgrFor(static_cast<std::uint8_t>(attr), options_.colour);
  }
  // Registered before the first byte, so that no end can leave the terminal switched.
  output_.TookOver();
  output_.Write(kEnterSequence);
  screen_.SetObserver(this);
}

TerminalView::~TerminalView() {
  Restore();
}

void TerminalView::Restore() {
  if (!active_)
    return;
  active_ = false;
  screen_.SetObserver(nullptr);
  output_.Write(kLeaveSequence);
  output_.GaveBack();
}

void TerminalView::Resize(TerminalSize size) {
  options_.size = size;
  layout_ = LayoutFor(size);
  redraw_ = true;
}

void TerminalView::ScreenChanged() {
  if (!active_)
    return;
  if (last_flush_ && now_() - *last_flush_ < kInterval)
    return;
  Flush();
}

void TerminalView::AppendCursorMove(std::string& out, int row, int column) {
  if (cursor_ && cursor_->first == row && cursor_->second == column)
    return;
  out += "\x1b[";
  out += std::to_string(row);
  out += ';';
  out += std::to_string(column);
  out += 'H';
  cursor_ = {row, column};
}

void TerminalView::AppendNotice(std::string& out) {
  // In inverse video, which shows with colours off as well; the whole row, so that it reads
  // as a line of its own under what fits.
  std::string notice = SmallTerminalNotice(options_.size);
  notice.resize(static_cast<std::size_t>(layout_.columns), ' ');
  AppendCursorMove(out, layout_.notice_row, 1);
  out += "\x1b[0;7m";
  out += notice;
  current_sgr_ = -1;
  cursor_.reset();
}

void TerminalView::Flush() {
  if (!active_)
    return;
  if (auto size = output_.Resized())
    Resize(*size);
  last_flush_ = now_();

  std::string out;
  if (redraw_) {
    // What a resize leaves on the terminal is unknown: start from a clear screen.
    out += "\x1b[0m\x1b[2J";
    current_sgr_ = -1;
    cursor_.reset();
  }
  for (int row = 1; row <= ScreenBuffer::kRows; ++row) {
    const int on_terminal = layout_.terminal_row[static_cast<std::size_t>(row)];
    if (on_terminal == 0)
      continue;
    for (int column = 1; column <= layout_.columns; ++column) {
      const Cell cell = screen_.At(row, column);
      Cell& shown =
          shown_[static_cast<std::size_t>((row - 1) * ScreenBuffer::kColumns + (column - 1))];
      if (!redraw_ && shown == cell)
        continue;
      shown = cell;
      AppendCursorMove(out, on_terminal, column);
      if (current_sgr_ < 0 || sgr_[static_cast<std::size_t>(current_sgr_)] != sgr_[cell.attr]) {
        out += sgr_[cell.attr];
        current_sgr_ = cell.attr;
      }
      if (options_.utf8) {
        out += Cp437ToUtf8(cell.ch);
      } else {
        out += Cp437ToAscii(cell.ch);
      }
      // At the terminal's last column the cursor waits to wrap: its place is unclear.
      if (column == options_.size.columns) {
        cursor_.reset();
      } else {
        cursor_ = {on_terminal, column + 1};
      }
    }
  }
  if (redraw_ && layout_.notice_row != 0)
    AppendNotice(out);
  redraw_ = false;
  if (!out.empty())
    output_.Write(out);
}

}  // namespace mailmend::display
