#include "errors/message_window.h"

#include <array>
#include <optional>
#include <string>

namespace mailmend::errors {

namespace {

namespace mw = message_window;

constexpr std::uint8_t kFullBlock = 0xDB;
constexpr std::uint8_t kLowerHalfBlock = 0xDC;

bool PressesOk(int key) {
  return key == 'O' || key == 'o' || key == platform::key::kEnter || key == platform::key::kEscape;
}

void DrawFrame(platform::ScreenBuffer& screen) {
  const platform::Rect& a = mw::kArea;
  screen.Fill(a, ' ', mw::kFill);
  screen.BlockFrame(a, kFullBlock, kLowerHalfBlock, mw::kFrame);
}

void DrawButton(platform::ScreenBuffer& screen) {
  const std::string label = mw::kButtonLabel;
  for (std::size_t i = 0; i < label.size(); ++i) {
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

  if (!platform.console.Interactive()) {
    // Nobody watches the screen: the lines, without their padding, go where they are read.
    for (const std::string* line : lines) {
      const std::string shown = platform::Clip(platform::Left(*line));
      if (!shown.empty()) {
        platform.console.Err(shown);
      }
    }
    texts.Blank();
    return;
  }

  platform::ScreenBuffer& screen = platform.screen;
  screen.OpenWindow(mw::kArea);
  DrawFrame(screen);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    screen.Show(mw::kFirstLineRow + static_cast<int>(i), mw::kLineColumn, *lines[i]);
  }
  DrawButton(screen);

  for (;;) {
    const std::optional<int> key = platform.keyboard.WaitKey();
    if (!key || PressesOk(*key)) {
      break;
    }
  }

  texts.Blank();
  screen.CloseWindow();
}

}  // namespace mailmend::errors
