// The screen grid drawn on a terminal with ANSI sequences. Only cells that changed
// since the last flush are sent, at most thirty times a second while the program works and
// always before it waits, so a run of thousands of files costs little terminal traffic.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "display/terminal_sequences.h"
#include "platform/devices.h"
#include "platform/screen.h"
#include "platform/time_source.h"

namespace mailmend::display {

// The platform's vocabulary that the display is drawn in.
using platform::Cell;
using platform::ScreenBuffer;
using platform::ScreenObserver;
using platform::Speaker;
using platform::TimeSource;

struct TerminalSize {
  int rows = ScreenBuffer::kRows;
  int columns = ScreenBuffer::kColumns;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// The smallest terminal that shows everything that matters: a 24-row terminal (the most
// common size) loses only the rule on row 2 under the title.
inline constexpr TerminalSize kSmallestWhole{24, ScreenBuffer::kColumns};

// Where the grid goes on a terminal of a given size. Rows of the grid are shown from the
// top; with fewer than 25 rows the rule on row 2 is the one left out, so the status line,
// the counts and the newest row of the list stay. A terminal smaller than kSmallestWhole
// shows what fits and gives its last row to a notice of the size needed.
struct TerminalLayout {
  // The terminal row of each grid row (index 1-25); 0 when the row is not shown.
  std::array<int, ScreenBuffer::kRows + 1> terminal_row{};
  int columns = ScreenBuffer::kColumns;
  // The terminal row of the notice, 0 when none is needed.
  int notice_row = 0;
};
TerminalLayout LayoutFor(TerminalSize size);

// The notice for a terminal that is too small, e.g. "mailmend needs 80x24, this terminal
// is 60x20".
std::string SmallTerminalNotice(TerminalSize size);

// The ANSI number (0-7) of a PC colour (0-7). The PC counts black, blue, green, cyan, red,
// magenta, brown, light grey; ANSI counts black, red, green, yellow, blue, magenta, cyan,
// white.
int AnsiColourOf(int pc_colour);

// The SGR sequence that draws a PC attribute byte: foreground 0-7 as 30-37, 8-15 as the
// bright 90-97, background (bits 4-6) as 40-47, bit 7 as blink. Without colour only blink
// and the inverse look of a light-grey band are kept.
std::string SgrFor(std::uint8_t attr, bool colour);

// True when a locale name (the value of LC_ALL, LC_CTYPE or LANG) asks for UTF-8.
bool LocaleNameIsUtf8(std::string_view name);

// Where the view's bytes go: the terminal on standard output in the program (the system's
// adapter gives it), a string in tests.
class TerminalOutput {
 public:
  virtual ~TerminalOutput() = default;
  virtual void Write(std::string_view bytes) = 0;
  // The display has taken the terminal over, or has given it back; between the two an
  // abnormal end must give it back too.
  virtual void TookOver() {}
  virtual void GaveBack() {}
  // The terminal's new size when it was resized since the last call.
  virtual std::optional<TerminalSize> Resized() { return std::nullopt; }
};

// A terminal has no tones: a tone above 18 Hz rings the bell once, then its time is waited.
class TerminalSpeaker : public Speaker {
 public:
  // `bell` receives the bell; nullptr when no one is at the terminal.
  TerminalSpeaker(TimeSource& time, TerminalOutput* bell) : time_(time), bell_(bell) {}
  void Beep(int frequency, int hundredths) override;

 private:
  TimeSource& time_;
  TerminalOutput* bell_;
};

struct TerminalOptions {
  bool colour = true;  // false when NO_COLOR is set
  bool utf8 = true;    // false when the locale is not UTF-8: ASCII stand-ins are drawn
  TerminalSize size;
};

class TerminalView : public ScreenObserver {
 public:
  using SteadyClock = std::chrono::steady_clock;
  using Now = std::function<SteadyClock::time_point()>;
  // The shortest time between two flushes made by changes alone.
  static constexpr std::chrono::microseconds kInterval{33'333};

  // Takes the terminal over at once (alternate screen, cursor hidden) and watches `screen`;
  // nothing of the grid is drawn before the first flush.
  TerminalView(ScreenBuffer& screen, TerminalOutput& output, TerminalOptions options,
               Now now = SteadyClock::now);
  ~TerminalView() override;
  TerminalView(const TerminalView&) = delete;
  TerminalView& operator=(const TerminalView&) = delete;

  // Sends every cell that differs from what the terminal shows, in one write.
  void Flush();
  // Gives the terminal back as it was; later changes of the grid are not drawn. Safe to
  // call twice.
  void Restore();
  // Draws only if the last flush is at least kInterval ago; a change within the interval
  // is sent by the next change after it or by the next Flush.
  void ScreenChanged() override;
  // The terminal has a new size: everything is drawn again at the next flush.
  void Resize(TerminalSize size);

 private:
  void AppendCursorMove(std::string& out, int row, int column);
  void AppendNotice(std::string& out);

  ScreenBuffer& screen_;
  TerminalOutput& output_;
  TerminalOptions options_;
  TerminalLayout layout_;
  Now now_;
  std::array<std::string, 256> sgr_;
  // What the terminal shows, cell by cell; valid only when !redraw_.
  std::vector<Cell> shown_;
  bool redraw_ = true;
  bool active_ = true;
  std::optional<SteadyClock::time_point> last_flush_;
  // The terminal's cursor and attributes as the last write left them; nothing when unknown.
  std::optional<std::pair<int, int>> cursor_;
  int current_sgr_ = -1;
};

}  // namespace mailmend::display
