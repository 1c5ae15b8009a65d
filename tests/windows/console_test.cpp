// The Windows console adapters' own rules: how a cell looks on the console, which key gives
// which byte, and the clock's readings.
#include <windows.h>

#include <gtest/gtest.h>

#include "windows/console_view.h"
#include "windows/devices.h"

namespace mailmend::windows {
namespace {

struct CellCase {
  std::uint8_t ch;
  std::uint8_t attr;
  bool colour;
  char16_t glyph;
  std::uint16_t attributes;
};

TEST(ConsoleCell, GlyphsOfCodePage437AndTheCellsOwnAttributes) {
  const CellCase cases[] = {
      {'A', 0x1F, true, u'A', 0x1F},
      {0xC4, 0x1F, true, u'\u2500', 0x1F},  // the rule
      {0xDA, 0x1F, true, u'\u250C', 0x1F},  // a frame's corner
      {0xDB, 0x4E, true, u'\u2588', 0x4E},  // a full block
      {0xFB, 0x1F, true, u'\u221A', 0x1F},  // the check mark
      {0x01, 0x07, true, u'\u263A', 0x07},  // control codes have glyphs too
      {' ', 0xCF, true, u' ', 0x4F},        // blink is no bright background
      {'x', 0x70, false, u'x', 0x70},       // without colour: the light-grey band stays
      {'x', 0x3F, false, u'x', 0x07},
      {'x', 0x78, false, u'x', 0x07},  // a bright foreground on grey is no inverse video
  };
  for (const CellCase& c : cases) {
    const ConsoleCell cell = ConsoleCellOf(platform::Cell{c.ch, c.attr}, c.colour);
    EXPECT_EQ(cell.glyph, c.glyph) << int{c.ch};
    EXPECT_EQ(cell.attributes, c.attributes) << int{c.ch} << " " << int{c.attr};
  }
}

TEST(ConsoleCell, EveryByteHasAGlyph) {
  for (int code = 0; code < 256; ++code) {
    if (code != '?') {
      EXPECT_NE(Cp437ToUtf16(static_cast<std::uint8_t>(code)), u'?') << code;
    }
  }
}

TEST(KeyByte, CharactersTheirByteOtherKeysZeroModifiersNothing) {
  EXPECT_EQ(KeyByte('Q', u'q'), 'q');
  EXPECT_EQ(KeyByte(VK_RETURN, u'\r'), 13);
  EXPECT_EQ(KeyByte(VK_ESCAPE, u'\x1b'), 27);
  // wine's console on a terminal gives Esc without its character.
  EXPECT_EQ(KeyByte(VK_ESCAPE, 0), 27);
  EXPECT_EQ(KeyByte(VK_UP, 0), 0);
  EXPECT_EQ(KeyByte(VK_F1, 0), 0);
  EXPECT_EQ(KeyByte(VK_SHIFT, 0), std::nullopt);
  EXPECT_EQ(KeyByte(VK_CONTROL, 0), std::nullopt);
  EXPECT_EQ(KeyByte(VK_MENU, 0), std::nullopt);
}

TEST(SystemClock, ReadingsAndFileTimes) {
  EXPECT_EQ(ClockReading(0, 0, 0, 0), 0);
  EXPECT_EQ(ClockReading(0, 0, 0, 1), 2);
  EXPECT_EQ(ClockReading(23, 59, 59, 99), platform::kHundredthsPerDay);
  EXPECT_EQ(UnixNsOfFileTime(116'444'736'000'000'000), 0);
  EXPECT_EQ(UnixNsOfFileTime(116'444'736'000'000'001), 100);
}

}  // namespace
}  // namespace mailmend::windows
