#include "report/main_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "fakes/manual_clock.h"
#include "fakes/screen_picture.h"
#include "platform/error_state.h"
#include "platform/text.h"

namespace mailmend::report {
namespace {

using platform::Cell;

// Only the two calls the status line makes; everything else is refused.
class FreeSpaceFiles : public platform::FileSystem {
 public:
  std::uint64_t free_bytes = 0;
  std::string current_directory = "/srv/bbs";
  // Written by FreeSpace, so a test can see which directory the window asked about.
  std::string asked_path;

  std::uint64_t FreeSpace(const std::string& path) override {
    asked_path = path;
    return free_bytes;
  }
  std::string CurrentDirectory() override { return current_directory; }

  platform::Result OpenAt(DirHandle, const std::string&, platform::OpenOptions, Handle&,
                          platform::FileInfo* = nullptr) override {
    return platform::Result(kNo);
  }
  platform::Result Close(Handle) override { return platform::Result(kNo); }
  platform::Result ReadAt(Handle, std::uint64_t, std::span<char>, std::size_t&) override {
    return platform::Result(kNo);
  }
  platform::Result WriteAt(Handle, std::uint64_t, std::span<const char>) override {
    return platform::Result(kNo);
  }
  platform::Result Truncate(Handle, std::uint64_t) override { return platform::Result(kNo); }
  platform::Result Stat(Handle, platform::FileInfo&) override { return platform::Result(kNo); }
  platform::Result SyncData(Handle) override { return platform::Result(kNo); }
  platform::Result StartWriteback(Handle) override { return platform::Result(kNo); }
  platform::Result SetMode(Handle, std::uint32_t) override { return platform::Result(kNo); }
  platform::Result SetOwner(Handle, std::uint32_t, std::uint32_t) override {
    return platform::Result(kNo);
  }
  bool CanChangeOwner() const override { return false; }
  std::uint32_t ProcessUser() const override { return 0; }
  platform::Result TakeLease(Handle) override { return platform::Result(kNo); }
  bool LeaseBroken(Handle) override { return false; }
  platform::Result StatAt(DirHandle, const std::string&, platform::FileInfo&) override {
    return platform::Result(kNo);
  }
  platform::Result RenameAt(DirHandle, const std::string&, DirHandle, const std::string&) override {
    return platform::Result(kNo);
  }
  platform::Result RenameReplacingAt(DirHandle, const std::string&, DirHandle,
                                     const std::string&) override {
    return platform::Result(kNo);
  }
  platform::Result RemoveAt(DirHandle, const std::string&) override {
    return platform::Result(kNo);
  }
  std::size_t NameMax(DirHandle) override { return 255; }
  platform::Result OpenDirectoryAt(DirHandle, const std::string&, platform::LastLink,
                                   DirHandle&) override {
    return platform::Result(kNo);
  }
  platform::Result CloseDirectory(DirHandle) override { return platform::Result(kNo); }
  platform::Result ReadDirectory(DirHandle, std::optional<platform::DirectoryItem>&) override {
    return platform::Result(kNo);
  }
  platform::Result SyncDirectoryAt(DirHandle) override { return platform::Result(kNo); }
  platform::Result SyncFileSystem(DirHandle) override { return platform::Result(kNo); }
  platform::Result MakeDirectoryAt(DirHandle, const std::string&) override {
    return platform::Result(kNo);
  }
  platform::Result RemoveDirectoryAt(DirHandle, const std::string&) override {
    return platform::Result(kNo);
  }
  platform::Result LockDirectory(DirHandle, platform::Lock) override {
    return platform::Result(kNo);
  }
  platform::Result MayCreateIn(DirHandle) override { return platform::Result(kNo); }

 private:
  static constexpr platform::ErrorCode kNo = platform::err::kNotSupported;
};

class MainWindowTest : public ::testing::Test {
 protected:
  // Rows and columns count from 1, the substring from 0: column 15 is index 14. RowText has to be
  // at least column - 1 characters long, or substr throws.
  std::string Text(int row, int column, int length) const {
    return screen.RowText(row).substr(static_cast<std::size_t>(column - 1),
                                      static_cast<std::size_t>(length));
  }
  // Every cell of [first, last] on `row` has `attr`.
  ::testing::AssertionResult Attrs(int row, int first, int last, std::uint8_t attr) const {
    // Stops at the first wrong cell and names it, so a failure says where the colour is off. With
    // last below first the loop does not run and the result is success.
    for (int column = first; column <= last; ++column) {
      if (screen.At(row, column).attr != attr) {
        return ::testing::AssertionFailure()
               << "row " << row << " column " << column << " has attribute 0x" << std::hex
               << int{screen.At(row, column).attr} << ", not 0x" << int{attr};
      }
    }
    return ::testing::AssertionSuccess();
  }

  platform::ScreenBuffer screen;
  fakes::ManualClock clock{1000};
  FreeSpaceFiles files;
  // Declared last because it is built on the three members above, which are constructed before it
  // and outlive it.
  MainWindow window{screen, clock, files};
};

TEST(FormatFixed, RoundsHalfUpAndOverflowsToHashes) {
  struct Case {
    double value;
    int width;
    int decimals;
    const char* expected;
  };
  // Six characters with two decimals leave three before the point, so 999.99 is the largest
  // figure. A value that rounds past the room, an infinity or a NaN fills the field with # and
  // keeps the point. Rounding comes before the check for room: 999.994 still fits and 999.995 does
  // not.
  const Case cases[] = {
      {0, 6, 2, "  0.00"},
      {12.3456, 6, 2, " 12.35"},
      {52.4288, 6, 2, " 52.43"},
      {999.99, 6, 2, "999.99"},
      {999.994, 6, 2, "999.99"},
      {999.995, 6, 2, "###.##"},  // rounds to 1000.00
      {1234.56789, 6, 2, "###.##"},
      {1.005, 6, 2, "  1.01"},  // a decimal half, though binary holds it a hair below
      {0.004, 6, 2, "  0.00"},
      {0.5, 6, 2, "  0.50"},  // a digit before the point
      {0, 4, 1, " 0.0"},
      {2.998, 4, 1, " 3.0"},
      {0.05, 4, 1, " 0.1"},
      {9.95, 4, 1, "10.0"},
      {99.94, 4, 1, "99.9"},
      {99.95, 4, 1, "##.#"},
      {150, 4, 1, "##.#"},
      {-1.25, 6, 2, " -1.25"},
      {-99.5, 4, 1, "##.#"},  // the minus needs a digit position
      {std::numeric_limits<double>::infinity(), 4, 1, "##.#"},
      {std::nan(""), 6, 2, "###.##"},
      {1e300, 6, 2, "###.##"},
      {7.6, 3, 0, "  8"},  // no decimals, no point
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFixed(c.value, c.width, c.decimals), c.expected)
        << c.value << " in " << c.width << "." << c.decimals;
  }
}

TEST(StatusFigures, RateTakesFewerDecimalsThenThousandsInItsFourCharacters) {
  struct Case {
    double rate;
    const char* expected;
  };
  // The steps are at 99.95, 9999.5 and 999,500, where rounding would need a fifth character. 99.95
  // would become 100.0, so the decimal is dropped; 9999.5 would become 10000, so it is shown as
  // 10k; 999,500 would become 1000k, and with no larger unit to turn to it ends in hashes.
  const Case cases[] = {
      {0, " 0.0"},      {9.94, " 9.9"},   {9.95, "10.0"},    {99.94, "99.9"},   {99.95, " 100"},
      {123.4, " 123"},  {999.5, "1000"},  {1234.4, "1234"},  {9999.49, "9999"}, {9999.5, " 10k"},
      {12'345, " 12k"}, {12'500, " 13k"}, {999'499, "999k"}, {999'500, "##.#"}, {1e12, "##.#"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RateText(c.rate), c.expected) << c.rate;
}

TEST(StatusFigures, FreeSpaceTakesALargerUnitInItsSixCharacters) {
  struct Case {
    double millions_of_bytes;
    const char* expected;
  };
  // Each unit is a thousand of the one before. 999,995 million bytes are 999.995 thousand
  // millions, which rounds to 1000.00 and does not fit, so the text moves on to 1.00t. The unit
  // letter follows the six characters, which makes the text seven long, also when it is hashes.
  const Case cases[] = {
      {0, "  0.00m"},
      {52.4288, " 52.43m"},
      {999.994, "999.99m"},
      {999.995, "  1.00g"},  // rounds to 1000.00 MB, which has no room
      {1'234.56789, "  1.23g"},
      {999'994, "999.99g"},
      {999'995, "  1.00t"},
      {3'840'000, "  3.84t"},
      {999'994'999, "999.99t"},
      {999'995'000, "###.##t"},  // no unit left for a thousand million millions
  };
  for (const Case& c : cases)
    EXPECT_EQ(FreeSpaceText(c.millions_of_bytes), c.expected) << c.millions_of_bytes;
}

TEST_F(MainWindowTest, OpenDrawsTheLayoutAndCloseRestoresTheScreen) {
  // A filling that the window itself does not draw, so that Close can be seen to bring back the
  // covered cells and not just blanks.
  screen.Fill({1, 1, 25, 80}, 'z', 0x07);
  window.Open();

  struct Piece {
    int row;
    int column;
    std::string text;
    std::uint8_t attr;
  };
  // Blank stretches are listed as well, since their colour shows where a field lies: columns 15 to
  // 77 of row 3 are 63 empty cells in 0x1E.
  const Piece pieces[] = {
      {1, 1, std::string(12, ' '), 0x17},
      {1, 13, "  ", 0x1F},
      {1, 15, "MAILMEND Conversion Program by MAILMEND Team   v0.4", 0x1A},
      {1, 66, "  ", 0x1F},
      {1, 68, std::string(9, ' '), 0x17},
      {1, 77, "Left", 0x17},
      {2, 1, std::string(80, '\xC4'), 0x1F},
      {3, 1, " ", 0x1F},
      {3, 2, "Input Dir", 0x1B},
      {3, 11, "  ", 0x1F},
      {3, 13, "=", 0x17},
      {3, 14, " ", 0x1F},
      {3, 15, std::string(63, ' '), 0x1E},
      {3, 78, "   ", 0x1F},
      {4, 2, "Output Dir", 0x1B},
      {4, 12, " ", 0x1F},
      {4, 13, "=", 0x17},
      {4, 15, std::string(63, ' '), 0x1E},
      {5, 2, "Messages Found", 0x1B},
      {5, 16, " ", 0x1F},
      {5, 17, "=", 0x17},
      {5, 18, " ", 0x1F},
      {5, 19, "     ", 0x1E},
      {5, 24, std::string(6, ' '), 0x1F},
      {5, 30, "Messages Converted", 0x1B},
      {5, 48, " ", 0x1F},
      {5, 49, "=", 0x17},
      {5, 50, " ", 0x1F},
      {5, 51, "     ", 0x1E},
      {5, 56, std::string(25, ' '), 0x1F},
      {6, 1, std::string(80, ' '), 0x1D},
      {7, 1, std::string(80, '\xC4'), 0x1F},
      {8, 1, std::string(80, ' '), 0x3E},
  };
  for (const Piece& piece : pieces) {
    // The last column is included, so 1 comes off: 63 cells from column 15 end at 15 + 63 - 1 =
    // 77.
    const int last = piece.column + static_cast<int>(piece.text.size()) - 1;
    EXPECT_EQ(Text(piece.row, piece.column, static_cast<int>(piece.text.size())), piece.text)
        << "row " << piece.row << " column " << piece.column;
    EXPECT_TRUE(Attrs(piece.row, piece.column, last, piece.attr));
  }
  for (int row = 9; row <= 25; ++row) {
    EXPECT_EQ(screen.RowText(row), std::string(80, ' '));
    EXPECT_TRUE(Attrs(row, 1, 80, 0x3F));
  }
  fakes::ExpectScreenMatchesGolden(screen, "report/golden/main_window_open.txt");

  window.Close();
  EXPECT_EQ(screen.OpenWindows(), 0);
  for (int row = 1; row <= 25; ++row) {
    EXPECT_EQ(screen.RowText(row), std::string(80, 'z'));
    EXPECT_TRUE(Attrs(row, 1, 80, 0x07));
  }
}

TEST_F(MainWindowTest, FieldsAreCutOrPaddedAndTakeTheColoursUnderThem) {
  window.Open();
  window.SetField(Field::ImportShown, std::string(70, 'I'));
  window.SetField(Field::OutputShown, "/srv/bbs/out");
  window.SetField(Field::MessageLine, "  There Were 0 Messages Found And 0 Converted.");
  EXPECT_EQ(window.FieldText(Field::ImportShown), std::string(63, 'I'));
  EXPECT_EQ(Text(3, 15, 64), std::string(63, 'I') + " ");  // column 78 untouched
  EXPECT_TRUE(Attrs(3, 15, 77, 0x1E));
  EXPECT_TRUE(Attrs(3, 78, 80, 0x1F));
  EXPECT_EQ(Text(4, 15, 63), platform::Fit("/srv/bbs/out", 63));
  EXPECT_EQ(screen.RowText(6), platform::Fit("  There Were 0 Messages Found And 0 Converted.", 80));
  EXPECT_TRUE(Attrs(6, 1, 80, 0x1D));

  // A shorter text covers the longer one before it.
  window.SetField(Field::ImportShown, "/a");
  EXPECT_EQ(Text(3, 15, 63), platform::Fit("/a", 63));
}

TEST_F(MainWindowTest, FieldsSetBeforeOpeningShowWhenTheWindowOpens) {
  window.SetField(Field::FoundCount, "0");
  window.SetField(Field::ConvertedCount, "0");
  EXPECT_EQ(screen.RowText(5), std::string(80, ' '));  // nothing drawn yet
  window.Open();
  EXPECT_EQ(Text(5, 19, 5), "0    ");
  EXPECT_EQ(Text(5, 51, 5), "0    ");
}

TEST_F(MainWindowTest, ShowCountShowsTheNumberInItsFieldOnly) {
  window.Open();
  window.SetField(Field::FoundCount, "9");
  window.SetField(Field::ConvertedCount, "0");
  window.ShowCount(Field::FoundCount, 10);
  EXPECT_EQ(window.FieldText(Field::FoundCount), "10   ");
  EXPECT_EQ(Text(5, 19, 5), "10   ");
  EXPECT_TRUE(Attrs(5, 19, 23, 0x1E));
  EXPECT_EQ(Text(5, 51, 5), "0    ");  // the other count is untouched
  window.ShowCount(Field::ConvertedCount, 1);
  EXPECT_EQ(Text(5, 51, 5), "1    ");
  EXPECT_EQ(Text(5, 19, 5), "10   ");
  // A count shown smaller again (a new run) leaves no digit of the larger one.
  window.ShowCount(Field::FoundCount, 2);
  EXPECT_EQ(Text(5, 19, 5), "2    ");
}

TEST_F(MainWindowTest, CountsBeyondFiveDigitsGrowRightAndMoveNothingElse) {
  window.Open();
  window.SetField(Field::FoundCount, "0");
  window.SetField(Field::ConvertedCount, "0");
  // A copy by value, taken with both counts at one digit. The window goes on drawing into screen,
  // so the two can be compared further down.
  platform::ScreenBuffer before = screen;

  // The field has columns 19 to 23, and the sixth digit goes to column 24. Nine digits would reach
  // column 27, which still leaves 28 and 29 blank before the label at 30.
  window.ShowCount(Field::FoundCount, 100000);
  window.ShowCount(Field::ConvertedCount, 999999999);
  EXPECT_EQ(Text(5, 19, 11), "100000     ");
  EXPECT_TRUE(Attrs(5, 19, 24, 0x1E));  // the grown digit in the count's colour
  EXPECT_TRUE(Attrs(5, 25, 29, 0x1F));
  EXPECT_EQ(Text(5, 30, 18), "Messages Converted");
  EXPECT_EQ(Text(5, 51, 10), "999999999 ");
  EXPECT_TRUE(Attrs(5, 51, 59, 0x1E));
  EXPECT_TRUE(Attrs(5, 60, 80, 0x1F));

  // The largest count stays where it is.
  window.ShowCount(Field::ConvertedCount, 1'000'000'000);
  // Ten digits would need column 60, one past the nine the count may take, so the call leaves the
  // nines on the screen.
  EXPECT_EQ(Text(5, 51, 10), "999999999 ");

  // Outside the two grown counts the screen is as it was.
  for (int row = 1; row <= 25; ++row) {
    for (int column = 1; column <= 80; ++column) {
      // Nine columns from the start of each count may have changed, 19 to 27 and 51 to 59. Any
      // other cell must equal its copy.
      if (row == 5 && ((column >= 19 && column <= 27) || (column >= 51 && column <= 59)))
        continue;
      EXPECT_EQ(screen.At(row, column), before.At(row, column))
          << "row " << row << " column " << column;
    }
  }

  // Short again: the grown cells go back to the window's blank.
  window.SetField(Field::FoundCount, "7");
  EXPECT_EQ(Text(5, 19, 9), "7        ");
  EXPECT_TRUE(Attrs(5, 19, 23, 0x1E));
  EXPECT_TRUE(Attrs(5, 24, 27, 0x1F));
}

struct StatusCase {
  std::uint64_t found;
  std::int32_t elapsed;  // hundredths
  std::uint64_t free_bytes;
  const char* rate_text;  // columns 1-12
  const char* free_text;  // columns 69-75
};

TEST_F(MainWindowTest, StatusLineShowsRateAndFreeSpace) {
  // The rate is found * 100 / elapsed, since elapsed is in hundredths: 37 found in 1234 is 2.998,
  // shown as 3.0. The free space is shown in millions of bytes first, so 52,428,800 bytes read as
  // 52.43m and a single byte as 0.00m. With elapsed 0 there is nothing to divide by, and the rate
  // reads 0.0.
  const StatusCase cases[] = {
      {37, 1234, 52'428'800, " 3.0 Msg/Sec", " 52.43m"},
      {5, 0, 0, " 0.0 Msg/Sec", "  0.00m"},  // no time elapsed: no rate
      {0, 500, 1, " 0.0 Msg/Sec", "  0.00m"},
      {1999, 2000, 1'234'567'890, " 100 Msg/Sec", "  1.23g"},  // 99.95 per second
      {4997, 5000, 999'994'999, "99.9 Msg/Sec", "999.99m"},    // 99.94 per second
      {1, 1, 999'995'000, " 100 Msg/Sec", "  1.00g"},          // 100 per second
      {12, 1000, 12'345'600, " 1.2 Msg/Sec", " 12.35m"},
      // A large run on a modern disk: 250,000 messages in 20 seconds, 3.5 TB free.
      {250'000, 2000, 3'500'000'000'000, " 13k Msg/Sec", "  3.50t"},
      {999'999'999, 1, 18'446'744'073'709'551'615ULL, "##.# Msg/Sec", "###.##t"},
  };
  window.Open();
  for (const StatusCase& c : cases) {
    files.free_bytes = c.free_bytes;
    clock.Set(1000 + c.elapsed);
    window.UpdateStatusLine(kMsgPerSec, 1000, c.found);
    EXPECT_EQ(Text(1, 1, 12), c.rate_text) << c.found << " in " << c.elapsed;
    EXPECT_EQ(Text(1, 69, 7), c.free_text) << c.free_bytes;
    // The bands keep their colours and the title is not touched.
    EXPECT_TRUE(Attrs(1, 1, 12, 0x17));
    EXPECT_TRUE(Attrs(1, 68, 80, 0x17));
    EXPECT_EQ(Text(1, 13, 2), "  ");
    EXPECT_EQ(Text(1, 15, 51), kTitle);
    EXPECT_EQ(Text(1, 76, 5), " Left");
  }
  EXPECT_EQ(files.asked_path, "/srv/bbs");  // the drive of the current directory
}

TEST_F(MainWindowTest, StatusLineLabelFollowsTheRate) {
  window.Open();
  // 200 hundredths after the start at 1000, a count of 3 gives 1.5 a second; the two calls differ
  // in the label alone.
  clock.Set(1200);
  window.UpdateStatusLine(kRecPerSec, 1000, 3);
  EXPECT_EQ(Text(1, 1, 12), " 1.5 Rec/Sec");
  window.UpdateStatusLine(kMsgPerSec, 1000, 3);
  EXPECT_EQ(Text(1, 1, 12), " 1.5 Msg/Sec");
}

TEST_F(MainWindowTest, RateStaysTrueAcrossMidnight) {
  window.Open();
  // A day has 8,640,000 hundredths, so this is 8,639,901, on the scale where a reading is the
  // hundredths since midnight plus 1. Advancing by 200 passes the end of the day, and the reading
  // becomes 101.
  const std::int32_t start = platform::kHundredthsPerDay - 99;  // 23:59:59.00
  clock.Set(start);
  clock.Advance(200);  // 00:00:01.00 the next day: the reading is small again
  // Makes sure the day has really turned; otherwise the next call would measure an ordinary 2
  // seconds.
  ASSERT_LT(clock.Clock(), start);
  // The reading minus the start is negative here, so a day has to be added back: 101 - 8,639,901 +
  // 8,640,000 = 200 hundredths.
  window.UpdateStatusLine(kMsgPerSec, start, 3);
  EXPECT_EQ(Text(1, 1, 12), " 1.5 Msg/Sec");  // 3 files in 2 seconds
}

}  // namespace
}  // namespace mailmend::report
