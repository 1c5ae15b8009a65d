// The screen grid drawn on a Windows console: a screen buffer of the program's own, made
// active while the program draws (the console's alternate screen), written with
// WriteConsoleOutputW a row at a time, only the rows that changed since the last flush. The
// cells keep their own PC attributes, which are the console's colours; the characters are
// code page 437's glyphs, whatever code page the console has.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "display/terminal.h"
#include "platform/screen.h"

namespace mailmend::windows {

// One cell as the console shows it: the glyph in UTF-16 and the console's attribute word.
struct ConsoleCell {
  char16_t glyph = u' ';
  std::uint16_t attributes = 0x07;
  friend bool operator==(const ConsoleCell&, const ConsoleCell&) = default;
};

// The UTF-16 unit of code page 437's glyph for `code` (every glyph is in the BMP).
char16_t Cp437ToUtf16(std::uint8_t code);

// How the console shows a cell. The attribute byte is the console's own colour word, but
// for bit 7: the PC's blink, which a console would show as a bright background, is left
// out. Without colour (NO_COLOR) only the inverse look of a light-grey band stays.
ConsoleCell ConsoleCellOf(platform::Cell cell, bool colour);

class ConsoleView : public platform::ScreenObserver {
 public:
  using SteadyClock = std::chrono::steady_clock;
  using Now = std::function<SteadyClock::time_point()>;
  // The shortest time between two flushes made by changes alone, as on a terminal.
  static constexpr std::chrono::microseconds kInterval{33'333};

  // Takes the console on standard output over and watches `screen`; nullptr when the
  // console cannot be taken (nothing is drawn then). Nothing of the grid is drawn before
  // the first flush.
  static std::unique_ptr<ConsoleView> Open(platform::ScreenBuffer& screen, bool colour,
                                           Now now = SteadyClock::now);
  ~ConsoleView() override;
  ConsoleView(const ConsoleView&) = delete;
  ConsoleView& operator=(const ConsoleView&) = delete;

  // Writes every row that differs from what the console shows.
  void Flush();
  // Makes the console's own screen buffer active again, as it was; later changes of the
  // grid are not drawn. Safe to call twice.
  void Restore();
  void ScreenChanged() override;

 private:
  ConsoleView(platform::ScreenBuffer& screen, bool colour, Now now, void* original, void* drawn,
              display::TerminalSize size);
  void Resize(display::TerminalSize size);
  // The console window's size now; the last one known when it does not say.
  display::TerminalSize WindowSize() const;

  platform::ScreenBuffer& screen_;
  bool colour_;
  Now now_;
  void* original_;
  void* drawn_;
  display::TerminalSize size_;
  display::TerminalLayout layout_;
  // What the console shows, row by row of the grid; valid only when !redraw_.
  std::vector<ConsoleCell> shown_;
  bool redraw_ = true;
  bool active_ = true;
  std::optional<SteadyClock::time_point> last_flush_;
};

}  // namespace mailmend::windows
