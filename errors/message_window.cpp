#include "errors/message_window.h"

#include <array>
#include <string>

#include "display/pop_up.h"

namespace mailmend::errors {

namespace {

namespace mw = message_window;

// The letters match the one DrawButton highlights in the label; changing the label means changing
// them here too.
bool PressesOk(int key) {
  return key == 'O' || key == 'o' || key == platform::key::kEnter || key == platform::key::kEscape;
}

void DrawButton(platform::ScreenBuffer& screen) {
  const std::string label = mw::kButtonLabel;
  for (std::size_t i = 0; i < label.size(); ++i) {
    // Offset 2 in "  Ok  " is the O, which lands at screen column 37 + 2 = 39.
    const bool hot = static_cast<int>(i) == mw::kHotKeyOffset;
    screen.Put(mw::kButtonRow, mw::kButtonColumn + static_cast<int>(i),
               static_cast<std::uint8_t>(label[i]),
               hot ? mw::kHotKeySelected : mw::kButtonSelected);
  }
}

}  // namespace

void ShowMessageWindow(WindowTexts& texts, platform::Platform& platform) {
  texts.WindowText1 = platform::Center(texts.WindowText1.Full(), kWindowLineWidth);
  texts.WindowText2 = platform::Center(texts.WindowText2.Full(), kWindowLineWidth);
  texts.WindowText3 = platform::Center(texts.WindowText3.Full(), kWindowLineWidth);
  const std::array<const std::string*, 3> lines = {
      &texts.WindowText1.Full(), &texts.WindowText2.Full(), &texts.WindowText3.Full()};

  // The lines, without their padding, also go where they are read later: at once when
  // nobody watches the screen, else once the terminal has been given back.
  for (const std::string* line : lines) {
    const std::string shown = platform::Clip(platform::Left(*line));
    if (!shown.empty()) {
      platform.console.Err(shown);
    }
  }
  if (!platform.console.Interactive()) {
    texts.Blank();
    return;
  }

  const display::PopUp window{.area = mw::kArea,
                              .fill = mw::kFill,
                              .frame = mw::kFrame,
                              .top = display::pop_up::kFullBlock,
                              .bottom = display::pop_up::kLowerHalfBlock};
  display::ShowPopUp(
      platform, window,
      [&](platform::ScreenBuffer& screen) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
          screen.Show(mw::kFirstLineRow + static_cast<int>(i), mw::kLineColumn, *lines[i]);
        }
        DrawButton(screen);
      },
      PressesOk);
  texts.Blank();
}

}  // namespace mailmend::errors
