#include "display/terminal.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "display/cp437.h"
#include "fakes/manual_clock.h"
#include "platform/screen.h"

namespace mailmend::display {
namespace {

using std::chrono::milliseconds;

TEST(TerminalColours, EveryPcForegroundMapsToItsAnsiColour) {
  // PC: black, blue, green, cyan, red, magenta, brown, light grey, then the bright ones.
  const int kExpected[16] = {30, 34, 32, 36, 31, 35, 33, 37, 90, 94, 92, 96, 91, 95, 93, 97};
  for (int fg = 0; fg < 16; ++fg) {
    SCOPED_TRACE(fg);
    EXPECT_EQ(SgrFor(static_cast<std::uint8_t>(fg), true),
              "\x1b[0;" + std::to_string(kExpected[fg]) + ";40m");
  }
}

TEST(TerminalColours, EveryPcBackgroundMapsToItsAnsiColourAndBit7Blinks) {
  const int kExpected[8] = {40, 44, 42, 46, 41, 45, 43, 47};
  for (int bg = 0; bg < 8; ++bg) {
    SCOPED_TRACE(bg);
    const auto attr = static_cast<std::uint8_t>(bg << 4 | 0x0F);
    EXPECT_EQ(SgrFor(attr, true), "\x1b[0;97;" + std::to_string(kExpected[bg]) + "m");
    EXPECT_EQ(SgrFor(static_cast<std::uint8_t>(attr | 0x80), true),
              "\x1b[0;5;97;" + std::to_string(kExpected[bg]) + "m");
  }
}

TEST(TerminalColours, WithoutColourNoColourParameterIsEverSent) {
  for (int attr = 0; attr < 256; ++attr) {
    SCOPED_TRACE(attr);
    const std::string sgr = SgrFor(static_cast<std::uint8_t>(attr), false);
    std::string expected = "\x1b[0";
    if (attr & 0x80)
      expected += ";5";
    if ((attr & 0x70) == 0x70 && (attr & 0x08) == 0)
      expected += ";7";
    EXPECT_EQ(sgr, expected + "m");
  }
}

TEST(TerminalLocale, NamesThatAskForUtf8) {
  const struct {
    const char* name;
    bool utf8;
  } kCases[] = {
      {"C.UTF-8", true}, {"en_US.utf8", true}, {"de_DE.UTF8@euro", true},   {"UTF-8", true},
      {"C", false},      {"POSIX", false},     {"en_US.ISO-8859-1", false}, {"", false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(LocaleNameIsUtf8(c.name), c.utf8) << c.name;
}

// A terminal that keeps what it was sent, write by write.
class StringOutput : public TerminalOutput {
 public:
  void Write(std::string_view bytes) override { writes.emplace_back(bytes); }
  void TookOver() override { events += "took "; }
  void GaveBack() override { events += "gave "; }
  std::optional<TerminalSize> Resized() override {
    auto size = resize;
    resize.reset();
    return size;
  }
  std::string All() const {
    std::string all;
    for (const auto& w : writes)
      all += w;
    return all;
  }

  std::vector<std::string> writes;
  std::string events;
  std::optional<TerminalSize> resize;
};

class TerminalViewTest : public ::testing::Test {
 protected:
  std::unique_ptr<TerminalView> MakeView(TerminalOptions options = {}) {
    auto view = std::make_unique<TerminalView>(screen_, output_, options, [this] { return now_; });
    return view;
  }
  // What was written since the last call.
  std::string Sent() {
    std::string sent;
    for (std::size_t i = seen_; i < output_.writes.size(); ++i)
      sent += output_.writes[i];
    seen_ = output_.writes.size();
    return sent;
  }
  std::size_t WritesSince() const { return output_.writes.size() - seen_; }

  ScreenBuffer screen_;
  StringOutput output_;
  TerminalView::SteadyClock::time_point now_{};
  std::size_t seen_ = 0;
};

TEST_F(TerminalViewTest, TakesTheTerminalOverAndGivesItBackOnce) {
  {
    auto view = MakeView();
    EXPECT_EQ(output_.events, "took ");
    EXPECT_EQ(Sent(), kEnterSequence);
    view->Restore();
    EXPECT_EQ(output_.events, "took gave ");
    EXPECT_EQ(Sent(), kLeaveSequence);
    // No longer drawn: the grid may change after the terminal is given back.
    screen_.Put(1, 1, 'A', 0x1F);
    view->Flush();
    EXPECT_EQ(Sent(), "");
  }
  EXPECT_EQ(output_.events, "took gave ");
  EXPECT_EQ(Sent(), "");
}

TEST_F(TerminalViewTest, TheDestructorGivesTheTerminalBack) {
  { auto view = MakeView(); }
  EXPECT_EQ(output_.events, "took gave ");
  EXPECT_EQ(output_.All(), std::string(kEnterSequence) + std::string(kLeaveSequence));
  // The grid no longer points at the dead view.
  screen_.Put(1, 1, 'A', 0x1F);
}

TEST_F(TerminalViewTest, FirstFlushDrawsEveryCellSecondOnlyTheChangedOne) {
  screen_.Fill({1, 1, 25, 80}, ' ', 0x1F);
  auto view = MakeView();
  (void)Sent();
  view->Flush();
  const std::string first = Sent();
  EXPECT_EQ(first.rfind("\x1b[0m\x1b[2J\x1b[1;1H\x1b[0;97;44m", 0), 0u);
  // Every cell is a blank and the colour is set once: no further sequences are needed
  // except a move at the start of each row after the first.
  EXPECT_EQ(
      first.size(), std::string("\x1b[0m\x1b[2J\x1b[1;1H\x1b[0;97;44m").size() + 2000 + [] {
        std::size_t moves = 0;
        for (int row = 2; row <= 25; ++row) {
          moves += ("\x1b[" + std::to_string(row) + ";1H").size();
        }
        return moves;
      }());

  screen_.Put(5, 10, 0xFB, 0x4F);
  view->Flush();
  EXPECT_EQ(WritesSince(), 1u);
  EXPECT_EQ(Sent(), "\x1b[5;10H\x1b[0;97;41m\xe2\x88\x9a");

  view->Flush();
  EXPECT_EQ(Sent(), "") << "nothing changed";

  // Neighbours need no cursor move; a colour is sent only when it changes.
  screen_.Show(7, 3, "ab");
  screen_.Put(7, 5, 'c', 0x4F);
  view->Flush();
  EXPECT_EQ(Sent(), "\x1b[7;3H\x1b[0;97;44mab\x1b[0;97;41mc");
  // Setting a cell to what it already shows sends nothing.
  screen_.Put(7, 5, 'c', 0x4F);
  view->Flush();
  EXPECT_EQ(Sent(), "");
}

TEST_F(TerminalViewTest, TheLastColumnLeavesTheCursorUnknown) {
  auto view = MakeView();
  view->Flush();
  (void)Sent();
  screen_.Put(3, 80, 'x', 0x07);
  screen_.Put(4, 1, 'y', 0x07);
  view->Flush();
  // After column 80 the terminal may have wrapped or not: row 4 is reached by a move.
  EXPECT_EQ(Sent(), "\x1b[3;80Hx\x1b[4;1Hy");
}

TEST_F(TerminalViewTest, ChangesWithinAThirtiethOfASecondWaitForTheNextChangeOrFlush) {
  auto view = MakeView();
  screen_.Put(1, 1, 'A', 0x07);  // the first change draws at once
  EXPECT_NE(Sent().find('A'), std::string::npos);

  now_ += milliseconds(10);
  screen_.Put(1, 2, 'B', 0x07);
  EXPECT_EQ(Sent(), "") << "within the interval";

  now_ += milliseconds(30);
  screen_.Put(1, 3, 'C', 0x07);
  EXPECT_EQ(Sent(), "\x1b[1;2HBC") << "the next change after the interval sends both";

  now_ += milliseconds(1);
  screen_.Put(1, 4, 'D', 0x07);
  EXPECT_EQ(Sent(), "");
  view->Flush();
  EXPECT_EQ(Sent(), "D") << "a flush sends what waits at any time";
}

TEST_F(TerminalViewTest, NoColourSendsNoColourSequences) {
  screen_.Fill({1, 1, 25, 80}, ' ', 0x1F);
  screen_.Put(2, 2, 'S', 0xCF);  // blinking
  screen_.Put(3, 3, 'R', 0x70);  // black on light grey
  TerminalOptions options;
  options.colour = false;
  auto view = MakeView(options);
  view->Flush();
  const std::string sent = output_.All();
  for (const char* colour : {";97", ";44", ";41", ";30", ";47", "[97", "[44"}) {
    EXPECT_EQ(sent.find(colour), std::string::npos) << colour;
  }
  EXPECT_NE(sent.find("\x1b[0;5mS"), std::string::npos);
  EXPECT_NE(sent.find("\x1b[0;7mR"), std::string::npos);
  // Attributes that look the same are not sent again.
  (void)Sent();
  screen_.Put(10, 10, 'x', 0x1F);
  screen_.Put(10, 11, 'y', 0x3E);
  view->Flush();
  EXPECT_EQ(Sent(), "\x1b[10;10Hxy");
}

TEST_F(TerminalViewTest, EveryCodeIsDrawnAsItsGlyphAndNeverAsAControlByte) {
  for (int code = 0; code < 256; ++code) {
    screen_.Put(1 + code / 80, 1 + code % 80, static_cast<std::uint8_t>(code), 0x07);
  }
  auto view = MakeView();
  view->Flush();
  (void)Sent();
  // Row 1 again, cell by cell: the view's text between the sequences is the glyph table.
  std::string row_one;
  for (int code = 0; code < 80; ++code)
    row_one += Cp437ToUtf8(static_cast<std::uint8_t>(code));
  const std::string all = output_.All();
  EXPECT_NE(all.find("\x1b[1;1H\x1b[0;37;40m" + row_one), std::string::npos);
  // A byte such as ESC or BEL in the grid (a file name, a header line) must not reach the
  // terminal as a control: the only ESC bytes are those of the view's own sequences.
  std::string without_sequences;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\x1b') {
      while (i < all.size() && !std::isalpha(static_cast<unsigned char>(all[i])) && all[i] != 'm' &&
             all[i] != 'H')
        ++i;
      continue;
    }
    without_sequences += all[i];
  }
  for (char c : without_sequences) {
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
        << "control byte " << static_cast<int>(c);
  }
}

TEST_F(TerminalViewTest, AsciiFallbackSendsOnlyAsciiStandIns) {
  for (int code = 0; code < 256; ++code) {
    screen_.Put(1 + code / 80, 1 + code % 80, static_cast<std::uint8_t>(code), 0x07);
  }
  TerminalOptions options;
  options.utf8 = false;
  auto view = MakeView(options);
  view->Flush();
  const std::string all = output_.All();
  for (char c : all)
    EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  (void)Sent();
  screen_.Put(10, 1, 0xC4, 0x07);
  screen_.Put(10, 2, 0xDB, 0x07);
  screen_.Put(10, 3, 0xB3, 0x07);
  screen_.Put(10, 4, 0xDA, 0x07);
  screen_.Put(10, 5, 0xFB, 0x07);
  screen_.Put(10, 6, 0x1B, 0x07);
  view->Flush();
  EXPECT_EQ(Sent(), "\x1b[10;1H-#|+v?");
}

TEST(TerminalLayout, RowsAndColumnsShownOnEachSize) {
  // The grid rows shown, in order, on the terminal's rows from the top.
  const auto rows_from = [](int first_after_rule, int last) {
    std::vector<int> rows{1};
    for (int row = first_after_rule; row <= last; ++row)
      rows.push_back(row);
    return rows;
  };
  const struct {
    TerminalSize size;
    std::vector<int> grid_rows;
    int columns;
    int notice_row;
  } kCases[] = {
      {{25, 80}, rows_from(2, 25), 80, 0},
      {{50, 132}, rows_from(2, 25), 80, 0},  // a larger terminal keeps the 80x25 window
      {{24, 80}, rows_from(3, 25), 80, 0},   // only the rule under the title goes
      {{24, 100}, rows_from(3, 25), 80, 0},
      {{20, 60}, rows_from(3, 20), 60, 20},  // what fits, the notice on the last row
      {{25, 79}, rows_from(3, 25), 79, 25},
      {{30, 60}, rows_from(2, 25), 60, 30},
      {{23, 80}, rows_from(3, 23), 80, 23},
      {{1, 10}, {}, 10, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.size.columns << "x" << c.size.rows);
    const TerminalLayout layout = LayoutFor(c.size);
    std::vector<int> shown(static_cast<std::size_t>(c.size.rows) + 1, 0);
    for (int row = 1; row <= ScreenBuffer::kRows; ++row) {
      const int at = layout.terminal_row[static_cast<std::size_t>(row)];
      if (at == 0)
        continue;
      ASSERT_LE(at, c.size.rows);
      shown[static_cast<std::size_t>(at)] = row;
    }
    std::vector<int> in_order;
    for (int at = 1; at <= c.size.rows; ++at) {
      if (shown[static_cast<std::size_t>(at)] != 0) {
        EXPECT_EQ(static_cast<int>(in_order.size()) + 1, at) << "rows are shown from the top";
        in_order.push_back(shown[static_cast<std::size_t>(at)]);
      }
    }
    EXPECT_EQ(in_order, c.grid_rows);
    EXPECT_EQ(layout.columns, c.columns);
    EXPECT_EQ(layout.notice_row, c.notice_row);
  }
  EXPECT_EQ(SmallTerminalNotice({20, 60}), "mailmend needs 80x24, this terminal is 60x20");
}

TEST_F(TerminalViewTest, At24RowsTheRuleUnderTheTitleMakesRoomForTheLastRow) {
  for (int row = 1; row <= 25; ++row)
    screen_.Fill({row, 1, row, 80}, static_cast<std::uint8_t>('A' + row - 1), 0x07);
  TerminalOptions options;
  options.size = {24, 80};
  auto view = MakeView(options);
  view->Flush();
  std::string sent = Sent();
  EXPECT_EQ(sent.find("\x1b[25;"), std::string::npos) << "no row 25 on this terminal";
  EXPECT_EQ(sent.find('B'), std::string::npos) << "grid row 2 is not drawn";
  EXPECT_NE(sent.find("\x1b[1;1H\x1b[0;37;40m" + std::string(80, 'A')), std::string::npos);
  EXPECT_NE(sent.find("\x1b[2;1H" + std::string(80, 'C')), std::string::npos);
  EXPECT_NE(sent.find("\x1b[24;1H" + std::string(80, 'Y')), std::string::npos)
      << "the list's last row is the terminal's last";
  EXPECT_EQ(sent.find("\x1b[0;7m"), std::string::npos) << "no notice: this size is enough";

  // A change on grid row 25 goes to terminal row 24; one on row 2 is not sent.
  screen_.Put(25, 3, 'z', 0x07);
  screen_.Put(2, 3, 'z', 0x07);
  view->Flush();
  EXPECT_EQ(Sent(), "\x1b[24;3Hz");
}

TEST_F(TerminalViewTest, ASmallTerminalGetsWhatFitsAndANoticeAndAResizeRedrawsEverything) {
  screen_.Fill({1, 1, 25, 80}, 'x', 0x07);
  TerminalOptions options;
  options.size = {20, 60};
  auto view = MakeView(options);
  view->Flush();
  std::string sent = Sent();
  EXPECT_EQ(sent.find("\x1b[21;"), std::string::npos) << "row 21 does not fit";
  // Each row ends at column 60: the cursor is unknown there, so every row starts with a move.
  EXPECT_NE(sent.find("\x1b[2;1H" + std::string(60, 'x') + "\x1b[3;1H"), std::string::npos);
  EXPECT_EQ(sent.find(std::string(61, 'x')), std::string::npos);
  // The last row says what size is needed, in inverse video, across the terminal.
  const std::string notice = SmallTerminalNotice({20, 60});
  EXPECT_NE(sent.find("\x1b[20;1H\x1b[0;7m" + notice + std::string(60 - notice.size(), ' ')),
            std::string::npos)
      << sent;
  EXPECT_EQ(sent.find("\x1b[20;1H"), sent.rfind("\x1b[20;1H")) << "the grid keeps off row 20";

  // A change outside the visible part is kept, and drawn once the terminal is large enough;
  // the notice is gone then.
  screen_.Put(25, 80, 'Z', 0x07);
  view->Flush();
  EXPECT_EQ(Sent(), "");
  output_.resize = TerminalSize{25, 80};
  view->Flush();
  sent = Sent();
  EXPECT_EQ(sent.rfind("\x1b[0m\x1b[2J", 0), 0u) << "cleared and drawn again";
  EXPECT_NE(sent.find("\x1b[25;1H" + std::string(79, 'x') + "Z"), std::string::npos);
  EXPECT_EQ(sent.find("needs"), std::string::npos);
}

class BellRecorder : public TerminalOutput {
 public:
  void Write(std::string_view bytes) override { sent += bytes; }
  std::string sent;
};

TEST(TerminalSpeaker, RingsTheBellForATonePauseForSilence) {
  const struct {
    int frequency, hundredths;
    const char* bell;
    std::vector<std::int32_t> waits;
  } kCases[] = {
      {1000, 5, "\a", {5}},                      // a tone: one bell, then its time
      {19, 30, "\a", {30}}, {18, 30, "", {30}},  // 18 Hz or less is silence of the same length
      {0, 10, "", {10}},    {0, 0, "", {}},      // nothing at all
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.frequency << " Hz " << c.hundredths);
    fakes::ManualClock clock;
    BellRecorder bell;
    TerminalSpeaker speaker(clock, &bell);
    speaker.Beep(c.frequency, c.hundredths);
    EXPECT_EQ(bell.sent, c.bell);
    EXPECT_EQ(clock.Waits(), c.waits);
  }
  fakes::ManualClock clock;
  TerminalSpeaker silent(clock, nullptr);  // no one at the terminal
  silent.Beep(1000, 5);
  EXPECT_EQ(clock.Waits(), std::vector<std::int32_t>{5});
}

}  // namespace
}  // namespace mailmend::display
