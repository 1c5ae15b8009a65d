#include "report/progress_list.h"

#include "platform/text.h"
#include "report/main_window.h"

namespace mailmend::report {

EntryMark MarkFor(FileStatus status, bool colour_shown) {
  static constexpr char kConvertedMark[] = {static_cast<char>(kCheckMark), ' '};
  switch (status) {
    case FileStatus::Converted:
      return {std::string_view(kConvertedMark, 2), colour::kWindow};
    case FileStatus::MovedUnchanged:
      return {colour_shown ? "  " : kMovedMark, colour::kWindow};
    case FileStatus::OpenFailed:
    case FileStatus::ExportFailed:
      return {"X ", colour::kFailed};
    case FileStatus::LeftAlone:
      break;
  }
  // Left alone: the list's own colours, so the entry looks unmarked.
  return {"  ", colour::kList};
}

std::string EntryText(FileStatus status, std::string_view file_name, bool colour_shown) {
  std::string text(MarkFor(status, colour_shown).mark);
  text += platform::Upper(file_name);
  return platform::Fit(text, kEntryWidth);
}

void ShowProgressEntry(platform::ScreenBuffer& screen, std::int32_t& ProgressRow,
                       std::int32_t& RowEntries, std::int32_t& ProgressColumn, FileStatus status,
                       std::string_view file_name) {
  RowEntries += 1;
  if (RowEntries > kEntriesPerRow) {
    ProgressColumn = 0;
    ProgressRow += 1;
    RowEntries = 1;
  }
  ProgressColumn = ProgressColumn == 0 ? 2 : ProgressColumn + 16;
  if (ProgressRow > kLastListRow) {
    ProgressRow = kLastListRow;
    screen.ScrollUp({kFirstListRow, 1, kLastListRow, 80});
  }
  screen.ForceColour(MarkFor(status).attr);
  screen.Show(ProgressRow, ProgressColumn, EntryText(status, file_name, screen.ColourShown()));
  screen.StopForcingColour();
}

}  // namespace mailmend::report
