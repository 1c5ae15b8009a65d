/*
 * Tests ShowMessageWindow: how it draws three lines of text in a framed window, which keys close
 * it, and what it leaves behind on the screen, on standard error and in the texts. The fixture
 * supplies a fake platform, and a test fills in the texts, queues keys and then calls Show, which
 * returns only once the window is done. Because the window is gone by then, a hook on the
 * keyboard's wait copies the screen while it still stands. Drawing is checked against that copy,
 * and restoring against the fake screen itself.
 */
#include "errors/message_window.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_devices.h"
#include "fakes/screen_cells.h"

namespace mailmend::errors {
namespace {

using fakes::Cells;
using fakes::FakePlatform;
using fakes::Text;

// The window as it stands while it waits: '#' a full block, '_' a lower half block.
constexpr std::array<const char*, 9> kPicture = {
    "#####################################################",
    "#                                                   #",
    "#           The creation of /RO/AUDIT.LOG           #",
    "#          failed.  The error received was:         #",
    "#                 5 - Access Denied                 #",
    "#                                                   #",
    "#                        Ok                         #",
    "#                                                   #",
    "#___________________________________________________#",
};
// Its colours: 'f' the frame 0x74, '.' the window 0x70, 'b' the selected button 0x47,
// 'h' the button's hot key 0x4f.
constexpr std::array<const char*, 9> kColours = {
    "fffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "f...................................................f",
    "f...................................................f",
    "f...................................................f",
    "f...................................................f",
    "f...................................................f",
    "f......................bbhbbb.......................f",
    "f...................................................f",
    "fffffffffffffffffffffffffffffffffffffffffffffffffffff",
};

// gtest builds a new fixture for each test, so the screen, the queued keys and the texts never
// carry over from one test to the next.
class MessageWindowTest : public ::testing::Test {
 protected:
  MessageWindowTest() { fakes::Paint(fake.screen); }

  void SetTexts(const std::string& one, const std::string& two, const std::string& three) {
    texts.WindowText1 = one;
    texts.WindowText2 = two;
    texts.WindowText3 = three;
  }
  // Shows the window, keeping the screen as it was during the first wait.
  void Show() {
    // The hook runs at each wait, but only the first copy is kept: later waits leave `seen` alone.
    fake.keyboard.OnWait([this] {
      if (!seen) {
        seen = fake.screen;
      }
    });
    platform::Platform bundle = fake.Bundle();
    ShowMessageWindow(texts, bundle);
  }

  FakePlatform fake;
  WindowTexts texts;
  // Stays empty if nothing ever waited for a key, so tests assert that it has a value before they
  // dereference it.
  std::optional<platform::ScreenBuffer> seen;
};

TEST_F(MessageWindowTest, DrawsTheFramedWindowWithCentredLinesAndTheOkButton) {
  // Taken before Show, as the reference both for the cells around the open window and for the
  // whole screen after closing.
  const std::vector<platform::Cell> before = Cells(fake.screen);
  SetTexts("The creation of /RO/AUDIT.LOG",
           "failed.  The error received was:", "5 - Access Denied");
  // The key must be queued before Show, which does not return to the test while the window waits.
  fake.keyboard.Press('O');
  Show();

  ASSERT_TRUE(seen.has_value());
  // The picture's first character lies at row 9, column 14, counted from 1; at 53 columns by 9
  // rows it reaches column 66 and row 17. '.' is not in the legend, so those cells are expected to
  // have the colour 0x70.
  fakes::ExpectPicture(*seen, {.top = 9,
                               .left = 14,
                               .characters = kPicture,
                               .colours = kColours,
                               .legend = {{'f', 0x74}, {'b', 0x47}, {'h', 0x4f}},
                               .otherwise = 0x70});
  // Nothing outside the window is touched, and closing puts back what was beneath.
  EXPECT_EQ(seen->At(8, 14), before[(8 - 1) * 80 + 13]);
  // The cells directly above and directly left of the top left corner. At counts from 1 and the
  // vector from 0, in rows of 80: row 9, column 13 is index 8 * 80 + 12 = 652.
  EXPECT_EQ(seen->At(9, 13), before[(9 - 1) * 80 + 12]);
  EXPECT_EQ(Cells(fake.screen), before);
  EXPECT_EQ(fake.screen.OpenWindows(), 0);
  EXPECT_TRUE(texts.WindowText1.Empty());
  EXPECT_TRUE(texts.WindowText2.Empty());
  EXPECT_TRUE(texts.WindowText3.Empty());
  // Told on standard error too, which holds it until the terminal is given back.
  EXPECT_EQ(fake.console.ErrLines(),
            (std::vector<std::string>{"The creation of /RO/AUDIT.LOG",
                                      "failed.  The error received was:", "5 - Access Denied"}));
}

// The text field covers columns 18 to 62. An odd spare column goes to the left: 44 characters
// leave 45 - 44 = 1, so the line starts at column 19. A line of blanks leaves its row blank.
TEST_F(MessageWindowTest, LinesAreCentredInFortyFiveColumns) {
  const std::string full(45, 'x');
  const std::string one_short(44, 'y');
  SetTexts(full, one_short, "      ");
  fake.keyboard.Press('O');
  Show();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(Text(*seen, 11, 18, 45), full);
  EXPECT_EQ(Text(*seen, 12, 18, 45), " " + one_short);
  EXPECT_EQ(Text(*seen, 13, 18, 45), std::string(45, ' '));
}

TEST_F(MessageWindowTest, OnlyOkKeysCloseTheWindow) {
  const struct {
    const char* what;
    // An empty optional stands for a wait that ends without a key.
    std::deque<std::optional<int>> keys;
    // Shows where reading stopped: in the last case 2 waits mean that the 'O' queued after the
    // missing key was never asked for.
    int waits;
  } cases[] = {
      {"O", {'O'}, 1},
      {"o", {'o'}, 1},
      {"Enter", {platform::key::kEnter}, 1},
      {"Esc", {platform::key::kEscape}, 1},
      {"x, space and k are ignored", {'x', ' ', 'k', 'O'}, 4},
      {"no key source ends at once", {}, 1},
      {"the key source goes away while other keys come", {'x', std::nullopt, 'O'}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A platform for each case, so that Waits() counts from zero and no unread key reaches the
    // next case.
    FakePlatform local;
    for (const std::optional<int>& key : c.keys) {
      if (key) {
        local.keyboard.Press(*key);
      } else {
        local.keyboard.PressNoKey();
      }
    }
    WindowTexts local_texts;
    local_texts.WindowText1 = "a";
    platform::Platform bundle = local.Bundle();
    ShowMessageWindow(local_texts, bundle);
    EXPECT_EQ(local.keyboard.Waits(), c.waits);
    EXPECT_EQ(local.screen.OpenWindows(), 0);
    EXPECT_TRUE(local_texts.WindowText1.Empty());
  }
}

TEST_F(MessageWindowTest, WithoutATerminalTheLinesGoToStandardErrorAndNothingWaits) {
  fake.console.SetInteractive(false);
  const std::vector<platform::Cell> before = Cells(fake.screen);
  // The leading blanks of the first line and the empty third line are deliberate: the first is
  // expected without its indent, and the third adds no line to the output.
  SetTexts("  The creation of /RO/AUDIT.LOG", "failed.  The error received was:", "");
  Show();
  EXPECT_EQ(fake.console.ErrLines(),
            (std::vector<std::string>{"The creation of /RO/AUDIT.LOG",
                                      "failed.  The error received was:"}));
  EXPECT_EQ(fake.keyboard.Waits(), 0);
  EXPECT_EQ(Cells(fake.screen), before);
  // The texts are used up on this path too, just as when a window was shown.
  EXPECT_TRUE(texts.WindowText1.Empty());
}

}  // namespace
}  // namespace mailmend::errors
