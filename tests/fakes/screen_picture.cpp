#include "fakes/screen_picture.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "display/cp437.h"

namespace mailmend::fakes {

namespace {

struct LegendEntry {
  std::uint8_t attr;
  char key;
};

// Fixed for good: every golden file depends on it.
constexpr std::array<LegendEntry, 17> kLegend = {{
    {0x07, '.'},  // light grey on black: the bare screen
    {0x17, 'w'},  // light grey on blue
    {0x18, 'd'},  // dark grey on blue
    {0x1A, 'g'},  // light green on blue
    {0x1B, 'c'},  // light cyan on blue
    {0x1D, 'm'},  // light magenta on blue
    {0x1E, 'y'},  // yellow on blue
    {0x1F, 'W'},  // white on blue
    {0x3E, 'Y'},  // yellow on cyan
    {0x3F, 'C'},  // white on cyan
    {0x47, 'e'},  // light grey on red
    {0x4C, 'r'},  // light red on red
    {0x4E, 'o'},  // yellow on red
    {0x4F, 'R'},  // white on red
    {0x70, 'i'},  // black on light grey
    {0x74, 'k'},  // red on light grey
    {0xCF, 'X'},  // blinking white on red
}};

std::string Hex(std::uint8_t value) {
  char text[5];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

std::string TwoDigits(int n) {
  // Appended rather than "0" + std::string, which GCC 12 warns about falsely at -O3.
  std::string text = n < 10 ? "0" : "";
  text += std::to_string(n);
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

}  // namespace

char AttributeKey(std::uint8_t attr) {
  for (const LegendEntry& entry : kLegend) {
    if (entry.attr == attr)
      return entry.key;
  }
  return '?';
}

std::string AttributeLegend() {
  std::string line = "legend:";
  for (const LegendEntry& entry : kLegend) {
    line += " ";
    line += entry.key;
    line += '=';
    line += Hex(entry.attr).substr(2);
  }
  return line;
}

std::string ScreenPicture(const platform::ScreenBuffer& screen) {
  using platform::ScreenBuffer;
  std::string picture;
  std::string others;
  for (int row = 1; row <= ScreenBuffer::kRows; ++row) {
    std::string glyphs = TwoDigits(row) + "|";
    std::string keys = "  |";
    for (int column = 1; column <= ScreenBuffer::kColumns; ++column) {
      const platform::Cell cell = screen.At(row, column);
      glyphs += display::Cp437ToUtf8(cell.ch);
      const char key = AttributeKey(cell.attr);
      keys += key;
      if (key != '?')
        continue;
      // One footer line per run of cells with the same unlisted attribute.
      const int first = column;
      while (column < ScreenBuffer::kColumns && screen.At(row, column + 1).attr == cell.attr) {
        ++column;
        glyphs += display::Cp437ToUtf8(screen.At(row, column).ch);
        keys += '?';
      }
      others.append("? row ").append(TwoDigits(row)).append(" columns ");
      others.append(std::to_string(first)).append("-").append(std::to_string(column));
      others.append(": ").append(Hex(cell.attr)).append("\n");
    }
    picture += glyphs + "|\n" + keys + "|\n";
  }
  return picture + others + AttributeLegend() + "\n";
}

::testing::AssertionResult ScreenMatchesGolden(const platform::ScreenBuffer& screen,
                                               const std::string& golden_file) {
  namespace fs = std::filesystem;
  fs::path path(golden_file);
  if (path.is_relative())
    path = fs::path(MAILMEND_TEST_DATA_DIR) / path;
  const std::string actual = ScreenPicture(screen);

  const char* update = std::getenv("MAILMEND_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << actual;
    out.close();
    if (!out)
      return ::testing::AssertionFailure() << "could not write " << path;
    return ::testing::AssertionSuccess() << "wrote " << path;
  }

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return ::testing::AssertionFailure()
           << "no golden file " << path << " (run with MAILMEND_UPDATE_GOLDEN=1 to write it)"
           << "; the screen is:\n"
           << actual;
  }
  std::ostringstream expected_text;
  expected_text << in.rdbuf();
  const std::string expected = expected_text.str();
  if (expected == actual)
    return ::testing::AssertionSuccess();

  const std::vector<std::string> want = Lines(expected);
  const std::vector<std::string> got = Lines(actual);
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "the screen differs from " << path
          << " (MAILMEND_UPDATE_GOLDEN=1 rewrites it if the change is meant):\n";
  for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    const std::string w = i < want.size() ? want[i] : "<none>";
    const std::string g = i < got.size() ? got[i] : "<none>";
    if (w != g)
      failure << "line " << (i + 1) << "\n  expected " << w << "\n  actual   " << g << "\n";
  }
  return failure << "the whole screen:\n" << actual;
}

}  // namespace mailmend::fakes
