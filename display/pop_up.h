// What the program's pop-up windows share (the message window, the stop window and the stop
// message): the blocks of their frames, the red of the windows that stop the run, and the
// steps each takes on a terminal: open over the display, fill and frame, draw, wait for a
// key, put back what was under it.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/platform.h"
#include "platform/screen.h"

namespace mailmend::display {

// The platform's vocabulary that the display is drawn in.
using platform::Platform;
using platform::Rect;
using platform::ScreenBuffer;

namespace pop_up {
// Code page 437 blocks along a frame's top and bottom rows (its sides are full blocks).
inline constexpr std::uint8_t kFullBlock = 0xDB;
inline constexpr std::uint8_t kUpperHalfBlock = 0xDF;
inline constexpr std::uint8_t kLowerHalfBlock = 0xDC;
// The windows that stop the run.
inline constexpr std::uint8_t kRedFill = 0x4F;    // bright white on red
inline constexpr std::uint8_t kRedFrame = 0x4C;   // light red on red
inline constexpr std::uint8_t kRedPrompt = 0x4E;  // yellow on red
}  // namespace pop_up

// A window's place and look: filled with blanks in `fill`, edged in `frame` with `top` and
// `bottom` along its first and last rows.
struct PopUp {
  Rect area;
  std::uint8_t fill = pop_up::kRedFill;
  std::uint8_t frame = pop_up::kRedFrame;
  std::uint8_t top = pop_up::kUpperHalfBlock;
  std::uint8_t bottom = pop_up::kLowerHalfBlock;
};

// On a terminal: opens `window` over the screen, fills and frames it, lets `draw` put its
// contents, and waits until `closes` takes a key (any key when it is empty) or no key is to
// be had (no key source, a stop signal); then puts back what the screen showed. Without a
// terminal nothing is drawn and nothing waits.
void ShowPopUp(Platform& platform, const PopUp& window,
               const std::function<void(ScreenBuffer&)>& draw,
               const std::function<bool(int key)>& closes = nullptr);

}  // namespace mailmend::display
