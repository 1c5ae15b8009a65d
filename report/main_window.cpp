#include "report/main_window.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "platform/text.h"

namespace mailmend::report {

namespace {

using platform::kScreenColumns;

constexpr platform::Rect kWholeScreen{1, 1, platform::kScreenRows, kScreenColumns};

std::string Hashes(int digits_before_point, int decimals) {
  std::string text(static_cast<std::size_t>(std::max(digits_before_point, 0)), '#');
  if (decimals > 0) {
    text += '.';
    text.append(static_cast<std::size_t>(decimals), '#');
  }
  return text;
}

bool Overflowed(const std::string& text) {
  return text.find('#') != std::string::npos;
}

bool IsCount(Field field) {
  return field == Field::FoundCount || field == Field::ConvertedCount;
}

}  // namespace

std::string FormatFixed(double value, int width, int decimals) {
  decimals = std::max(decimals, 0);
  const int before_point = width - decimals - (decimals > 0 ? 1 : 0);
  if (before_point < 1 || !std::isfinite(value))
    return Hashes(before_point, decimals);

  const double scaled = std::fabs(value) * std::pow(10.0, decimals);
  // Half up on the magnitude. The small allowance keeps decimal halves such as 1.005, which
  // binary floating point holds as a hair below, rounding up as they read.
  const double rounded = std::floor(scaled + 0.5 + scaled * 1e-12);
  if (rounded >= 1e15)
    return Hashes(before_point, decimals);
  const auto units = static_cast<unsigned long long>(rounded);

  std::string digits = std::to_string(units);
  const auto needed = static_cast<std::size_t>(decimals) + 1;
  if (digits.size() < needed)
    digits.insert(0, needed - digits.size(), '0');
  const std::size_t whole = digits.size() - static_cast<std::size_t>(decimals);

  std::string text = (value < 0 && units != 0) ? "-" : "";
  text.append(digits, 0, whole);
  if (decimals > 0) {
    text += '.';
    text.append(digits, whole);
  }
  const auto room = static_cast<std::size_t>(width);
  if (text.size() > room)
    return Hashes(before_point, decimals);
  return std::string(room - text.size(), ' ') + text;
}

// Disks and runs outgrew the two formats long ago: rather than the overflow mark, a figure
// that does not fit is shown with fewer decimals or in a larger unit, in the same width.
std::string RateText(double per_second) {
  if (std::string text = FormatFixed(per_second, 4, 1); !Overflowed(text))
    return text;
  if (std::string text = FormatFixed(per_second, 4, 0); !Overflowed(text))
    return text;
  if (std::string text = FormatFixed(per_second / 1000.0, 3, 0); !Overflowed(text))
    return text + "k";
  return FormatFixed(per_second, 4, 1);
}

std::string FreeSpaceText(double millions_of_bytes) {
  struct Unit {
    double millions;
    char letter;
  };
  static constexpr Unit kUnits[] = {{1.0, 'm'}, {1e3, 'g'}, {1e6, 't'}};
  std::string text;
  for (const Unit& unit : kUnits) {
    text = FormatFixed(millions_of_bytes / unit.millions, 6, 2) + unit.letter;
    if (!Overflowed(text))
      break;
  }
  return text;
}

MainWindow::MainWindow(platform::ScreenBuffer& screen, platform::TimeSource& time,
                       platform::ProcessFiles& files)
    : screen_(screen), time_(time), files_(files) {
  for (Field field : {Field::MessageLine, Field::ImportShown, Field::OutputShown, Field::FoundCount,
                      Field::ConvertedCount}) {
    fields_[IndexOf(field)] = std::string(PlaceOf(field).width, ' ');
  }
}

MainWindow::~MainWindow() {
  if (open_)
    Close();
}

const MainWindow::FieldPlace& MainWindow::PlaceOf(Field field) {
  static const FieldPlace kPlaces[] = {
      {6, 1, kScreenColumns, kScreenColumns},  // MessageLine
      {3, 15, 63, 63},                         // ImportShown
      {4, 15, 63, 63},                         // OutputShown
      // A count needs at most nine digits; that reaches column 27 and 59, short of the
      // label that follows each (columns 30 and, beyond column 59, the end of the row).
      {5, 19, 5, 9},  // FoundCount
      {5, 51, 5, 9},  // ConvertedCount
  };
  return kPlaces[IndexOf(field)];
}

void MainWindow::Open() {
  if (open_)
    return;
  screen_.OpenWindow(kWholeScreen);
  open_ = true;
  DrawLayout();
  Redisplay();
}

void MainWindow::Close() {
  if (!open_)
    return;
  screen_.CloseWindow();
  open_ = false;
}

void MainWindow::DrawLayout() {
  screen_.Fill(kWholeScreen, ' ', colour::kWindow);

  // Row 1: rate band, title, free-space band and "Left".
  screen_.Fill({1, 1, 1, 12}, ' ', colour::kBand);
  screen_.Fill({1, 15, 1, 65}, ' ', colour::kTitle);
  screen_.Show(1, 15, kTitle);
  screen_.Fill({1, 68, 1, kScreenColumns}, ' ', colour::kBand);
  screen_.Show(1, 77, "Left");

  screen_.Fill({2, 1, 2, kScreenColumns}, kHorizontalLine, colour::kWindow);
  screen_.Fill({7, 1, 7, kScreenColumns}, kHorizontalLine, colour::kWindow);

  const auto label = [this](int row, int column, std::string_view text) {
    const int last = column + static_cast<int>(text.size()) - 1;
    screen_.Fill({row, column, row, last}, ' ', colour::kLabel);
    screen_.Show(row, column, text);
  };
  const auto equals = [this](int row, int column) { screen_.Put(row, column, '=', colour::kBand); };
  label(3, 2, "Input Dir");
  equals(3, 13);
  label(4, 2, "Output Dir");
  equals(4, 13);
  label(5, 2, "Messages Found");
  equals(5, 17);
  label(5, 30, "Messages Converted");
  equals(5, 49);

  for (Field field :
       {Field::ImportShown, Field::OutputShown, Field::FoundCount, Field::ConvertedCount}) {
    const FieldPlace& place = PlaceOf(field);
    const int last = place.column + static_cast<int>(place.width) - 1;
    screen_.Fill({place.row, place.column, place.row, last}, ' ', colour::kField);
  }
  screen_.Fill({6, 1, 6, kScreenColumns}, ' ', colour::kMessage);
  screen_.Fill({kHeaderRow, 1, kHeaderRow, kScreenColumns}, ' ', colour::kHeaderBand);
  screen_.Fill({kFirstListRow, 1, kLastListRow, kScreenColumns}, ' ', colour::kList);
}

void MainWindow::SetField(Field field, std::string_view text) {
  const FieldPlace& place = PlaceOf(field);
  std::string& variable = fields_[IndexOf(field)];
  if (IsCount(field)) {
    // A count keeps all its digits (up to nine); it is never shorter than its field.
    variable = platform::Clip(text.substr(0, std::min(text.size(), place.max_width)));
    if (variable.size() < place.width)
      variable.resize(place.width, ' ');
  } else {
    variable = platform::Fit(text, place.width);
  }
  ShowField(field);
}

const std::string& MainWindow::FieldText(Field field) const {
  return fields_[IndexOf(field)];
}

void MainWindow::Redisplay() {
  for (Field field : {Field::MessageLine, Field::ImportShown, Field::OutputShown, Field::FoundCount,
                      Field::ConvertedCount}) {
    ShowField(field);
  }
}

void MainWindow::ShowField(Field field) {
  if (!open_)
    return;
  const FieldPlace& place = PlaceOf(field);
  const std::string& variable = fields_[IndexOf(field)];
  if (!IsCount(field)) {
    screen_.Show(place.row, place.column, variable);
    return;
  }
  // The cells a long count grows into take the field's colour; when it is short again
  // they go back to the window's blank.
  screen_.Show(place.row, place.column, platform::Fit(variable, place.max_width));
  for (std::size_t i = place.width; i < place.max_width; ++i) {
    const int column = place.column + static_cast<int>(i);
    const bool used = i < variable.size() && variable[i] != ' ';
    screen_.Paint(place.row, column, used ? colour::kField : colour::kWindow);
  }
}

void MainWindow::ShowCount(Field count, std::uint64_t value) {
  if (!IsCount(count))
    return;
  const auto shown = static_cast<long long>(std::min<std::uint64_t>(value, kMaxCount));
  SetField(count, platform::NumberText(shown));
}

void MainWindow::UpdateStatusLine(std::string_view label, std::int32_t start_clock,
                                  std::uint64_t found) {
  // The program never changes its current directory; the free space of its file system
  // changes with every file, so only that is read each time.
  if (current_directory_.empty())
    current_directory_ = files_.CurrentDirectory();
  const std::uint64_t free_bytes = files_.FreeSpace(current_directory_);
  const double free_space_mb = static_cast<double>(free_bytes) / 1'000'000.0;

  const std::int32_t elapsed = platform::HundredthsSince(start_clock, time_.Clock());
  const double seconds = static_cast<double>(elapsed) / 100.0;
  const double rate = elapsed == 0 ? 0.0 : static_cast<double>(found) / seconds;

  if (!open_)
    return;
  screen_.Show(1, 69, FreeSpaceText(free_space_mb));
  screen_.Show(1, 1, RateText(rate) + platform::Fit(label, 8));
}

}  // namespace mailmend::report
