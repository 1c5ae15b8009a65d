// The per-file list of the progress screen: one entry for every message file handled, five
// to a row from row 9, scrolling once row 25 is full. Each entry is a two-character mark
// and the file's name, in the colour of what became of the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "outcome/file_status.h"
#include "platform/screen.h"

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

// Places the entry for the file just handled at the next place of the list, advancing the
// list position (`ProgressRow` 9-25, `RowEntries` 0-5, `ProgressColumn` 0 or 2, 18, 34, 50,
// 66) and scrolling the list area when a new row is needed below row 25. The entry's
// colour is forced for its 14 cells only. The marks follow the screen's ColourShown.
void ShowProgressEntry(platform::ScreenBuffer& screen, std::int32_t& ProgressRow,
                       std::int32_t& RowEntries, std::int32_t& ProgressColumn, FileStatus status,
                       std::string_view file_name);

}  // namespace mailmend::report
