// The program's one full screen: title, the two directories, the two counts, the rate and
// the free space on row 1, the header line being rewritten, a one-line message and the
// progress list below. This file holds the window itself and its five fields; the list
// entries are placed by progress_list.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "platform/screen.h"
#include "platform/time_source.h"

namespace mailmend::report {

// Attribute bytes of the window (high nibble background, low nibble foreground).
namespace colour {
inline constexpr std::uint8_t kWindow = 0x1F;      // bright white on blue
inline constexpr std::uint8_t kBand = 0x17;        // light grey on blue
inline constexpr std::uint8_t kTitle = 0x1A;       // light green on blue
inline constexpr std::uint8_t kLabel = 0x1B;       // light cyan on blue
inline constexpr std::uint8_t kField = 0x1E;       // yellow on blue
inline constexpr std::uint8_t kMessage = 0x1D;     // light magenta on blue
inline constexpr std::uint8_t kHeaderBand = 0x3E;  // yellow on cyan
inline constexpr std::uint8_t kList = 0x3F;        // bright white on cyan
inline constexpr std::uint8_t kFailed = 0x4F;      // bright white on red
}  // namespace colour

inline constexpr std::uint8_t kHorizontalLine = 0xC4;
inline constexpr int kHeaderRow = 8;
inline constexpr int kFirstListRow = 9;
inline constexpr int kLastListRow = 25;

// "MAILMEND Conversion Program by " + a 15-character author field + " v0.4".
inline constexpr std::string_view kTitle = "MAILMEND Conversion Program by MAILMEND Team   v0.4";
static_assert(kTitle.size() == 51);

// The labels of the two rate texts on row 1.
inline constexpr std::string_view kMsgPerSec = " Msg/Sec";
inline constexpr std::string_view kRecPerSec = " Rec/Sec";

// The largest count a count field holds; it then stays there.
inline constexpr long long kMaxCount = 999'999'999;

// `value` right-aligned in `width` characters with `decimals` decimals, rounded half up,
// at least one digit before the point. A value that does not fit shows "#" in every digit
// position with the point kept ("###.##", "##.#").
std::string FormatFixed(double value, int width, int decimals);

// The rate on row 1, 4 characters: one decimal up to 99.9 (" 9.9", "99.9"), then whole
// numbers (" 123", "1234"), then thousands with "k" (" 12k", "999k"). Only a rate beyond
// that shows the overflow mark "##.#".
std::string RateText(double per_second);

// The free space on row 1, 7 characters: 6 for the number with 2 decimals and the unit
// letter after it: millions of bytes "m" up to 999.99, then thousands of millions "g",
// then millions of millions "t". Only more than 999.99t shows the overflow mark "###.##t".
std::string FreeSpaceText(double millions_of_bytes);

// The five window fields, numbered as the window numbers them.
enum class Field : int {
  MessageLine = 1,     // row 6, columns 1-80
  ImportShown = 2,     // row 3, columns 15-77
  OutputShown = 3,     // row 4, columns 15-77
  FoundCount = 4,      // row 5, columns 19-23 (growing to 27 for large counts)
  ConvertedCount = 5,  // row 5, columns 51-55 (growing to 59 for large counts)
};

class MainWindow {
 public:
  // Of the file system only the process's side: the current directory and its free space.
  MainWindow(platform::ScreenBuffer& screen, platform::TimeSource& time,
             platform::ProcessFiles& files);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Covers the whole screen, keeping what was under it, and draws the layout and the
  // fields as their variables hold them.
  void Open();
  // Puts back what the screen showed before Open.
  void Close();
  bool IsOpen() const { return open_; }

  // Assigns `text` to the field's variable (cut or blank-padded to its width) and shows it
  // in the colours already on the screen there.
  void SetField(Field field, std::string_view text);
  // The field's variable, its full width.
  const std::string& FieldText(Field field) const;
  // Shows every field again from its variable.
  void Redisplay();

  // Shows `value` in FoundCount or ConvertedCount as plain digits; past kMaxCount the field
  // stays at kMaxCount. Counts of more than five digits are shown in full: the field grows
  // to the right into the blank cells after it, never reaching the next label.
  void ShowCount(Field count, std::uint64_t value);

  // Row 1: the free space of the drive holding the current directory at column 69 and the
  // rate of `found` files per second since `start_clock` at column 1, followed by `label`.
  void UpdateStatusLine(std::string_view label, std::int32_t start_clock, std::uint64_t found);

 private:
  struct FieldPlace {
    int row;
    int column;
    std::size_t width;      // of the variable
    std::size_t max_width;  // what a growing count may take
  };
  static const FieldPlace& PlaceOf(Field field);
  static std::size_t IndexOf(Field field) { return static_cast<std::size_t>(field) - 1; }
  void ShowField(Field field);
  void DrawLayout();

  platform::ScreenBuffer& screen_;
  platform::TimeSource& time_;
  platform::ProcessFiles& files_;
  std::string current_directory_;
  bool open_ = false;
  std::array<std::string, 5> fields_;
};

}  // namespace mailmend::report
