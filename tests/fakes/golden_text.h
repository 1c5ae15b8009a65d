// The text of a golden screen picture (screen_picture.h), for the tests that meet the same
// text elsewhere (printed, or on a real terminal): they read it from the one file that holds
// it. Only the standard library, so that the tests of the real binary can use it too.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace mailmend::fakes {

// The golden usage screen, under the tests/ source folder.
inline constexpr char kUsageGolden[] = "shell/golden/usage_screen.txt";

// The characters of each row of a golden picture, top row first (UTF-8, every column, without
// the row number and the frame); none when the file cannot be read.
inline std::vector<std::string> GoldenRows(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> rows;
  std::string line;
  // A row's characters, then its attributes; the grid ends at the first other line.
  while (std::getline(in, line) && line.size() > 4 && line[2] == '|' && line[0] != ' ') {
    rows.push_back(line.substr(3, line.size() - 4));
    if (!std::getline(in, line)) {
      break;
    }
  }
  return rows;
}

// The usage text as it is printed, taken from the golden usage screen: the format line,
// then each row of the list below it that is not blank, without the blank of column 1 and
// without trailing blanks (the contact lines' bar in UTF-8).
inline std::vector<std::string> GoldenUsageText(const std::string& tests_dir) {
  const std::vector<std::string> rows = GoldenRows(tests_dir + "/" + kUsageGolden);
  const auto clipped = [](std::string text) {
    while (!text.empty() && text.back() == ' ') {
      text.pop_back();
    }
    return text;
  };
  std::vector<std::string> lines;
  if (rows.size() < 25) {
    return lines;
  }
  std::string format = clipped(rows[5]);
  lines.push_back(format.substr(format.find_first_not_of(' ')));
  for (std::size_t row = 9; row <= 25; ++row) {
    const std::string text = clipped(rows[row - 1]);
    if (!text.empty()) {
      lines.push_back(text.substr(1));
    }
  }
  return lines;
}

}  // namespace mailmend::fakes
