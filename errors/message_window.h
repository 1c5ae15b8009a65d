// A three-line message in a small framed window with an Ok button, drawn over the full-screen
// display and taken away again when Ok is pressed. The lines also go to standard error (held
// back while the screen is drawn); without a terminal nothing waits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/screen.h"
#include "platform/text.h"

namespace mailmend::errors {

inline constexpr std::size_t kWindowLineWidth = 45;

// The window's three lines, kept together so that one clearing blanks all three.
struct WindowTexts {
  platform::FixedText<kWindowLineWidth> WindowText1;
  platform::FixedText<kWindowLineWidth> WindowText2;
  platform::FixedText<kWindowLineWidth> WindowText3;

  void Blank() {
    WindowText1.Blank();
    WindowText2.Blank();
    WindowText3.Blank();
  }
};

namespace message_window {
// Where the window lies on the screen: 9 rows by 53 columns, centred.
inline constexpr platform::Rect kArea{9, 14, 17, 66};
inline constexpr std::uint8_t kFill = 0x70;   // black on light grey
inline constexpr std::uint8_t kFrame = 0x74;  // red on light grey
// The three lines: window rows 3-5 from window column 5.
inline constexpr int kFirstLineRow = kArea.top + 2;
inline constexpr int kLineColumn = kArea.left + 4;
// The Ok button: "  Ok  " at window row 7, column 24, with O as its hot key.
inline constexpr int kButtonRow = kArea.top + 6;
inline constexpr int kButtonColumn = kArea.left + 23;
inline constexpr char kButtonLabel[] = "  Ok  ";
inline constexpr int kHotKeyOffset = 2;
// The button is the window's only control, so it holds the focus for as long as the window
// is open and shows only in its selected colours.
inline constexpr std::uint8_t kButtonSelected = 0x47;
inline constexpr std::uint8_t kHotKeySelected = 0x4f;
}  // namespace message_window

// Shows the three lines, each centred in 45 columns, waits until Ok is pressed (O, o, Enter
// or Esc; other keys are ignored; no key source ends the wait at once), restores the screen
// beneath and blanks the three lines. Each line that is not blank is also told on standard
// error.
void ShowMessageWindow(WindowTexts& texts, platform::Platform& platform);

}  // namespace mailmend::errors
