/*
 * Turns each file's outcome into a marked, coloured entry and places it in a grid, using a
 * position kept between calls.
 */
#include "report/progress_list.h"

#include "platform/text.h"

namespace mailmend::report {

EntryMark MarkFor(FileStatus status, bool colour_shown) {
  // Static because the returned view still points here after the call; there is no terminating
  // zero, so the length is given.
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

void ProgressList::ShowEntry(FileStatus status, std::string_view file_name) {
  ListPosition& at = position_;
  // A row wraps only when a sixth entry arrives, so a full bottom row does not scroll early.
  at.RowEntries += 1;
  if (at.RowEntries > kEntriesPerRow) {
    at.ProgressColumn = 0;
    at.ProgressRow += 1;
    at.RowEntries = 1;
  }
  // Zero marks a fresh row; the fifth entry starts at 66 and ends at 79.
  at.ProgressColumn = at.ProgressColumn == 0 ? 2 : at.ProgressColumn + 16;
  if (at.ProgressRow > kLastListRow) {
    at.ProgressRow = kLastListRow;
    screen_.ScrollUp({kFirstListRow, 1, kLastListRow, platform::kScreenColumns});
  }
  // The attribute does not depend on `colour_shown`, so the default serves here.
  screen_.ForceColour(MarkFor(status).attr);
  screen_.Show(at.ProgressRow, at.ProgressColumn,
               EntryText(status, file_name, screen_.ColourShown()));
  screen_.StopForcingColour();
}

}  // namespace mailmend::report
