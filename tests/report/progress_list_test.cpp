#include "report/progress_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace mailmend::report {
namespace {

// The list area as the main window paints it, with a marked header band above it so that a
// scroll reaching outside the list shows.
class ProgressListTest : public ::testing::Test {
 protected:
  ProgressListTest() {
    screen.Fill({1, 1, 25, 80}, ' ', 0x1F);
    screen.Fill({8, 1, 8, 80}, '8', 0x3E);
    screen.Fill({9, 1, 25, 80}, ' ', 0x3F);
  }

  static std::string Name(int n) {
    std::string digits = std::to_string(n);
    digits.insert(0, 3 - std::min<std::size_t>(digits.size(), 3), '0');
    return "n" + digits + ".msg";
  }
  static FileStatus StatusOf(int n) {
    switch (n) {
      case 82:
        return FileStatus::OpenFailed;
      case 83:
        return FileStatus::Converted;
      case 84:
        return FileStatus::MovedUnchanged;
      default:
        return FileStatus::LeftAlone;
    }
  }
  // Places entries up to and including number `last`.
  void PlaceUpTo(int last) {
    while (placed < last) {
      ++placed;
      list.ShowEntry(StatusOf(placed), Name(placed));
    }
  }
  std::string Text(int r, int c, int length) const {
    return screen.RowText(r).substr(static_cast<std::size_t>(c - 1),
                                    static_cast<std::size_t>(length));
  }
  ::testing::AssertionResult Attrs(int r, int first, int last, std::uint8_t attr) const {
    for (int c = first; c <= last; ++c) {
      if (screen.At(r, c).attr != attr) {
        return ::testing::AssertionFailure()
               << "row " << r << " column " << c << " has 0x" << std::hex
               << int{screen.At(r, c).attr} << ", not 0x" << int{attr};
      }
    }
    return ::testing::AssertionSuccess();
  }
  // Entry `n` stands at (r, c) with its own text and colour.
  ::testing::AssertionResult EntryAt(int n, int r, int c) const {
    const std::string expected = EntryText(StatusOf(n), Name(n));
    if (Text(r, c, kEntryWidth) != expected) {
      return ::testing::AssertionFailure()
             << "row " << r << " column " << c << " reads \"" << Text(r, c, kEntryWidth)
             << "\", not \"" << expected << "\"";
    }
    return Attrs(r, c, c + kEntryWidth - 1, MarkFor(StatusOf(n)).attr);
  }

  std::int32_t Row() const { return list.Position().ProgressRow; }
  std::int32_t Entries() const { return list.Position().RowEntries; }
  std::int32_t Column() const { return list.Position().ProgressColumn; }

  platform::ScreenBuffer screen;
  ProgressList list{screen};
  int placed = 0;
};

TEST_F(ProgressListTest, MarksAndColoursFollowTheFileStatus) {
  struct Case {
    FileStatus status;
    const char* text;
    std::uint8_t attr;
  };
  const Case cases[] = {
      {FileStatus::LeftAlone, "  12345.MSG   ", 0x3F},
      {FileStatus::Converted, "\xFB 12345.MSG   ", 0x1F},
      {FileStatus::MovedUnchanged, "  12345.MSG   ", 0x1F},
      {FileStatus::OpenFailed, "X 12345.MSG   ", 0x4F},
      {FileStatus::ExportFailed, "X 12345.MSG   ", 0x4F},
  };
  for (const Case& c : cases) {
    platform::ScreenBuffer fresh = screen;
    ProgressList fresh_list(fresh);
    fresh_list.ShowEntry(c.status, "12345.msg");
    EXPECT_EQ(fresh.RowText(9).substr(1, 14), c.text) << static_cast<int>(c.status);
    for (int cell = 2; cell <= 15; ++cell) {
      EXPECT_EQ(fresh.At(9, cell).attr, c.attr) << static_cast<int>(c.status) << " " << cell;
    }
    EXPECT_EQ(fresh.At(9, 1).attr, 0x3F);
    EXPECT_EQ(fresh.At(9, 16).attr, 0x3F);
  }
}

TEST_F(ProgressListTest, WithoutColourTheMarksAloneTellEveryOutcomeApart) {
  // Blue told a message moved unchanged from one left alone; without colour it has a mark.
  // The cells keep their attributes: the grid is the same, only the display drops colour.
  struct Case {
    FileStatus status;
    const char* text;
    std::uint8_t attr;
  };
  const Case cases[] = {
      {FileStatus::LeftAlone, "  12345.MSG   ", 0x3F},
      {FileStatus::Converted, "\xFB 12345.MSG   ", 0x1F},
      {FileStatus::MovedUnchanged, "> 12345.MSG   ", 0x1F},
      {FileStatus::OpenFailed, "X 12345.MSG   ", 0x4F},
      {FileStatus::ExportFailed, "X 12345.MSG   ", 0x4F},
  };
  screen.SetColourShown(false);
  std::set<std::string> marks;
  for (const Case& c : cases) {
    platform::ScreenBuffer fresh = screen;
    ProgressList fresh_list(fresh);
    fresh_list.ShowEntry(c.status, "12345.msg");
    EXPECT_EQ(fresh.RowText(9).substr(1, 14), c.text) << static_cast<int>(c.status);
    for (int cell = 2; cell <= 15; ++cell)
      EXPECT_EQ(fresh.At(9, cell).attr, c.attr) << static_cast<int>(c.status) << " " << cell;
    marks.insert(fresh.RowText(9).substr(1, 2));
  }
  EXPECT_EQ(marks.size(), 4u) << "left, converted, moved and failed each have their own mark";
}

TEST_F(ProgressListTest, NamesAreUpperCasedAndFillFourteenCells) {
  EXPECT_EQ(EntryText(FileStatus::LeftAlone, "abcdefgh.txt"), "  ABCDEFGH.TXT");
  EXPECT_EQ(EntryText(FileStatus::OpenFailed, "Mixed.Msg"), "X MIXED.MSG   ");
  // A name longer than DOS allows is cut on the screen only.
  EXPECT_EQ(EntryText(FileStatus::Converted, "averylongname.message"), "\xFB AVERYLONGNAM");
  list.ShowEntry(FileStatus::Converted, "averylongname.message");
  EXPECT_EQ(Text(9, 16, 3), "   ");
  EXPECT_TRUE(Attrs(9, 16, 17, 0x3F));
}

TEST_F(ProgressListTest, FiveEntriesARowFromRowNine) {
  EXPECT_EQ(Row(), 9);  // nothing placed yet
  EXPECT_EQ(Entries(), 0);
  EXPECT_EQ(Column(), 0);
  PlaceUpTo(1);
  EXPECT_TRUE(EntryAt(1, 9, 2));
  EXPECT_EQ(Row(), 9);
  EXPECT_EQ(Entries(), 1);
  EXPECT_EQ(Column(), 2);
  PlaceUpTo(5);
  EXPECT_TRUE(EntryAt(5, 9, 66));
  EXPECT_EQ(Column(), 66);
  EXPECT_TRUE(Attrs(9, 16, 17, 0x3F));  // the gaps keep the list's colour
  EXPECT_TRUE(Attrs(9, 80, 80, 0x3F));
  PlaceUpTo(6);
  EXPECT_TRUE(EntryAt(6, 10, 2));
  EXPECT_EQ(Row(), 10);
  EXPECT_EQ(Entries(), 1);
  PlaceUpTo(85);
  EXPECT_TRUE(EntryAt(85, 25, 66));
  EXPECT_TRUE(EntryAt(1, 9, 2));  // nothing has scrolled yet
  EXPECT_EQ(Row(), 25);
  EXPECT_EQ(Entries(), 5);
}

TEST_F(ProgressListTest, TheEightySixthEntryScrollsTheList) {
  PlaceUpTo(86);
  EXPECT_EQ(Row(), 25);
  EXPECT_EQ(Entries(), 1);
  EXPECT_EQ(Column(), 2);
  EXPECT_EQ(screen.RowText(8), std::string(80, '8'));  // above the list: untouched
  EXPECT_TRUE(Attrs(8, 1, 80, 0x3E));
  EXPECT_TRUE(EntryAt(6, 9, 2));  // the first row has gone, the second is at the top
  EXPECT_TRUE(EntryAt(10, 9, 66));
  for (int n = 81; n <= 85; ++n)
    EXPECT_TRUE(EntryAt(n, 24, 2 + 16 * (n - 81)));

  // Row 25 after the scroll: entry 86, then blanks in the colours entries 82-85 left.
  EXPECT_TRUE(EntryAt(86, 25, 2));
  EXPECT_EQ(Text(25, 16, 65), std::string(65, ' '));
  EXPECT_TRUE(Attrs(25, 16, 17, 0x3F));
  EXPECT_TRUE(Attrs(25, 18, 31, 0x4F));  // entry 82 failed
  EXPECT_TRUE(Attrs(25, 34, 47, 0x1F));  // entry 83 converted
  EXPECT_TRUE(Attrs(25, 50, 63, 0x1F));  // entry 84 moved unchanged
  EXPECT_TRUE(Attrs(25, 66, 79, 0x3F));

  PlaceUpTo(87);
  EXPECT_TRUE(EntryAt(87, 25, 18));  // covers the old red
  PlaceUpTo(90);
  EXPECT_TRUE(EntryAt(88, 25, 34));
  EXPECT_TRUE(EntryAt(89, 25, 50));
  EXPECT_TRUE(EntryAt(90, 25, 66));
  EXPECT_EQ(Column(), 66);

  // The 91st scrolls again; the list never leaves rows 9-25.
  PlaceUpTo(91);
  EXPECT_TRUE(EntryAt(91, 25, 2));
  EXPECT_TRUE(EntryAt(86, 24, 2));
  EXPECT_TRUE(EntryAt(11, 9, 2));
  EXPECT_EQ(screen.RowText(8), std::string(80, '8'));
}

TEST_F(ProgressListTest, TheEntryColourIsNotLeftForced) {
  PlaceUpTo(1);
  screen.Show(9, 20, "plain");
  EXPECT_TRUE(Attrs(9, 20, 24, 0x3F));
  list.ShowEntry(FileStatus::OpenFailed, "x.msg");
  screen.Show(9, 40, "plain");
  EXPECT_TRUE(Attrs(9, 40, 44, 0x3F));
}

}  // namespace
}  // namespace mailmend::report
