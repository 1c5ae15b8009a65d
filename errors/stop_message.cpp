#include "errors/stop_message.h"

#include <algorithm>
#include <string_view>

#include "display/pop_up.h"

namespace mailmend::errors {

namespace {

namespace sm = stop_message;

// Frame, blank row, text, blank row, prompt, frame.
constexpr int kRowsAroundText = 5;
constexpr int kMostTextRows = platform::ScreenBuffer::kRows - kRowsAroundText;

// A report line longer than the box is broken into pieces rather than cut: a path may be
// long and every part of it matters.
std::vector<std::string> BoxRows(const std::vector<std::string>& lines) {
  const auto width = static_cast<std::size_t>(sm::kTextWidth);
  std::vector<std::string> rows;
  for (const std::string& line : lines) {
    if (line.empty()) {
      rows.emplace_back();
    }
    for (std::size_t at = 0; at < line.size(); at += width) {
      rows.push_back(line.substr(at, width));
    }
  }
  if (rows.size() > static_cast<std::size_t>(kMostTextRows)) {
    rows.resize(static_cast<std::size_t>(kMostTextRows));
  }
  return rows;
}

void Draw(platform::ScreenBuffer& screen, const platform::Rect& a,
          const std::vector<std::string>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    screen.Show(a.top + 2 + static_cast<int>(i), a.left + 3, rows[i]);
  }
  const std::string_view prompt = sm::kPromptText;
  const int width = a.right - a.left + 1;
  screen.ForceColour(display::pop_up::kRedPrompt);
  screen.Show(a.bottom - 1, a.left + (width - static_cast<int>(prompt.size())) / 2, prompt);
  screen.StopForcingColour();
}

}  // namespace

void ShowStopMessage(const std::vector<std::string>& lines, platform::Platform& platform) {
  for (const std::string& line : lines) {
    platform.console.Err(line);
  }
  if (!platform.console.Interactive()) {
    return;  // the box would not be seen: no need to lay it out
  }

  const std::vector<std::string> rows = BoxRows(lines);
  std::size_t widest = std::string_view(sm::kPromptText).size();
  for (const std::string& row : rows) {
    widest = std::max(widest, row.size());
  }
  const int width = static_cast<int>(widest) + 6;
  const int height = static_cast<int>(rows.size()) + kRowsAroundText;
  const int top = (platform::ScreenBuffer::kRows - height) / 2 + 1;
  const int left = (platform::ScreenBuffer::kColumns - width) / 2 + 1;
  const platform::Rect area{top, left, top + height - 1, left + width - 1};

  // Any key ends the wait.
  display::ShowPopUp(platform, {.area = area},
                     [&](platform::ScreenBuffer& screen) { Draw(screen, area, rows); });
}

}  // namespace mailmend::errors
