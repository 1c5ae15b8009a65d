// The per-file list of the progress screen: one entry for every message file handled, five
// to a row from row 9, scrolling once row 25 is full. Each entry is a two-character mark
// and the file's name, in the colour of what became of the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "outcome/file_status.h"
#include "platform/screen.h"
#include "report/main_window.h"

namespace mailmend::report {

inline constexpr int kEntriesPerRow = 5;
inline constexpr int kEntryWidth = 14;
inline constexpr std::uint8_t kCheckMark = 0xFB;
// Marks a message moved unchanged when colours are off: blue alone told it from one left
// alone.
inline constexpr std::string_view kMovedMark = "> ";

struct EntryMark {
  std::string_view mark;  // two characters
  std::uint8_t attr;
};

// The mark and colour for a file's outcome; `colour_shown` false gives every outcome a
// mark that tells it apart without its colour.
EntryMark MarkFor(FileStatus status, bool colour_shown = true);

// The mark followed by the upper-cased name, cut or blank-padded to 14 characters. A name
// longer than 12 characters is cut here; only the display is shortened.
std::string EntryText(FileStatus status, std::string_view file_name, bool colour_shown = true);

// Where the next entry of the list goes: the row of the current line, how many entries that
// line holds, and the column of the last one placed (0 when none yet, then 2, 18, 34, 50, 66).
struct ListPosition {
  std::int32_t ProgressRow = kFirstListRow;
  std::int32_t RowEntries = 0;
  std::int32_t ProgressColumn = 0;
};

// The list on the screen, from its first entry at row 9, column 2, to the last file handled.
class ProgressList {
 public:
  explicit ProgressList(platform::ScreenBuffer& screen) : screen_(screen) {}
  ProgressList(const ProgressList&) = delete;
  ProgressList& operator=(const ProgressList&) = delete;

  // Places the entry for the file just handled at the next place of the list, advancing the
  // position (`ProgressRow` 9-25, `RowEntries` 0-5, `ProgressColumn` 0 or 2, 18, 34, 50, 66)
  // and scrolling the list area when a new row is needed below row 25. The entry's colour
  // is forced for its 14 cells only. The marks follow the screen's ColourShown.
  void ShowEntry(FileStatus status, std::string_view file_name);

  const ListPosition& Position() const { return position_; }

 private:
  platform::ScreenBuffer& screen_;
  ListPosition position_;
};

}  // namespace mailmend::report
