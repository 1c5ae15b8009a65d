#include "shell/run_conversion.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_devices.h"
#include "fakes/screen_picture.h"
#include "platform/text.h"
#include "shell/exit_status.h"
#include "shell/usage.h"

namespace mailmend::shell {
namespace {

using fakes::OpKind;
using report::Field;

// Keeps the last picture of the screen while the main window is open, so a test can look
// at what the run showed before it closed the window.
class WindowSnapshot : public platform::ScreenObserver {
 public:
  explicit WindowSnapshot(platform::ScreenBuffer& screen) : screen_(screen) {
    screen_.SetObserver(this);
  }
  ~WindowSnapshot() override { screen_.SetObserver(nullptr); }
  WindowSnapshot(const WindowSnapshot&) = delete;
  WindowSnapshot& operator=(const WindowSnapshot&) = delete;

  void ScreenChanged() override {
    if (screen_.OpenWindows() == 0)
      return;
    last.emplace(screen_);
    last->SetObserver(nullptr);
    if (on_change)
      on_change(screen_);
  }

  std::optional<platform::ScreenBuffer> last;
  std::function<void(const platform::ScreenBuffer&)> on_change;

 private:
  platform::ScreenBuffer& screen_;
};

class RunConversionTest : public ::testing::Test {
 protected:
  RunConversionTest() {
    fp.files.SetCapacity("/", 60'000'000);
    fp.files.SetCurrentDirectory("/");
    fp.clock.Set(3'600'001);  // 10:00:00.00
  }

  int Run(std::vector<std::string> arguments) {
    const std::string tail = BuildCommandTail(arguments);
    RunConversion run(bundle, tail, ReadWords(tail));
    const int status = run.Run();
    found = static_cast<long long>(run.Counts().found);
    converted = static_cast<long long>(run.Counts().converted);
    return status;
  }
  const platform::ScreenBuffer& Shown() const { return *snapshot.last; }
  std::string ShownText(int row, int column, int length) const {
    return Shown().RowText(row).substr(static_cast<std::size_t>(column - 1),
                                       static_cast<std::size_t>(length));
  }
  // The directories the run listed: opened, and read at once.
  std::vector<std::string> ListedDirectories() const {
    std::vector<std::string> listed;
    const std::vector<fakes::TraceEntry>& trace = fp.files.Trace();
    for (std::size_t i = 0; i + 1 < trace.size(); ++i) {
      if (trace[i].kind == OpKind::kOpenDirectory && trace[i + 1].kind == OpKind::kReadDirectory &&
          trace[i + 1].path == trace[i].path)
        listed.push_back(trace[i].path);
    }
    return listed;
  }
  // Message files that the fake converter stand-in leaves alone under any converter: no
  // addressee or sender line.
  void AddMessage(const std::string& path) { fp.files.AddFile(path, "Hello\r\nBye\r\n"); }

  fakes::FakePlatform fp;
  platform::Platform bundle = fp.Bundle();
  WindowSnapshot snapshot{fp.screen};
  long long found = -1;
  long long converted = -1;
};

TEST_F(RunConversionTest, NoImportOrStripDirectoryShowsTheUsageScreen) {
  fp.screen.Fill({1, 1, 25, 80}, ' ', 0x07);
  EXPECT_EQ(Run({}), 0);

  ASSERT_TRUE(snapshot.last.has_value());
  // Beside the usage text the window keeps its starting state: counts at "0" and the
  // status line.
  fakes::ExpectScreenMatchesGolden(Shown(), "shell/golden/usage_screen.txt");
  EXPECT_EQ(ShownText(5, 19, 5), "0    ");
  EXPECT_EQ(ShownText(5, 51, 5), "0    ");
  EXPECT_EQ(ShownText(1, 1, 12), " 0.0 Msg/Sec");

  EXPECT_EQ(fp.speaker.Tones().size(), 15u);
  EXPECT_EQ(fp.clock.Waits(), std::vector<std::int32_t>{500});
  // The screen from before the window is back.
  EXPECT_EQ(fp.screen.OpenWindows(), 0);
  for (int row = 1; row <= 25; ++row)
    EXPECT_EQ(fp.screen.RowText(row), std::string(80, ' '));
  // The text is printed too, which the console holds until the screen has been given back:
  // then it stays on the terminal to be read.
  EXPECT_EQ(fp.console.OutLines(), UsageText(true));
}

TEST_F(RunConversionTest, OnlyOutputAndAuditGiveTheUsageScreenAndTouchNoFile) {
  fp.files.AddDirectory("/out");
  // Words were given, yet none names a directory to scan: a mistake, told by the status.
  EXPECT_EQ(Run({"O=/out", "A=/audit.log"}), exit_status::kUsageError);
  EXPECT_EQ(fp.files.OperationCount(), 0u);
  EXPECT_FALSE(fp.files.Exists("/audit.log"));
  EXPECT_EQ(fp.speaker.Tones().size(), 15u);
  EXPECT_EQ(ShownText(6, 6, 7), "Format:");
}

TEST_F(RunConversionTest, UsageWithoutATerminalPrintsItsTextAndDoesNotWait) {
  fp.console.SetInteractive(false);
  EXPECT_EQ(Run({}), 0);
  EXPECT_TRUE(fp.speaker.Tones().empty());
  EXPECT_TRUE(fp.clock.Waits().empty());
  ASSERT_EQ(fp.console.OutLines().size(), 15u);
  EXPECT_EQ(fp.console.OutLines()[0], kFormatLine);
}

TEST_F(RunConversionTest, ARunOfAFewFilesCountsListsAndEnds) {
  AddMessage("/bbs/outmsg/10001.MSG");
  AddMessage("/bbs/outmsg/10002.MSG");
  AddMessage("/bbs/outmsg/-0000001.MSG");  // a copy this program wrote earlier
  fp.files.AddDirectory("/bbs/outmsg/SUBDIR");
  fp.files.AddSymlink("/bbs/outmsg/LINK.MSG", "/bbs/outmsg/10001.MSG");
  AddMessage("/bbs/outmsg/.hidden");
  AddMessage("/bbs/outmsg/lower.msg");
  fp.files.AddDirectory("/bbs/internet");

  EXPECT_EQ(Run({"I=/bbs/outmsg", "O=/bbs/internet"}), 0);
  EXPECT_EQ(found, 3);
  EXPECT_EQ(converted, 0);
  fakes::ExpectScreenMatchesGolden(Shown(), "shell/golden/run_few_files.txt");
  EXPECT_EQ(ShownText(3, 15, 14), "/bbs/outmsg   ");
  EXPECT_EQ(ShownText(4, 15, 14), "/bbs/internet ");
  EXPECT_EQ(ShownText(9, 2, 14), "  10001.MSG   ");
  EXPECT_EQ(ShownText(9, 18, 14), "  10002.MSG   ");
  EXPECT_EQ(ShownText(9, 34, 14), "  LOWER.MSG   ");
  EXPECT_EQ(ShownText(9, 50, 14), std::string(14, ' '));
  EXPECT_EQ(Shown().RowText(6),
            platform::Center("There Were 3 Messages Found And 0 Converted.", 80));
  EXPECT_EQ(fp.clock.Waits(), std::vector<std::int32_t>{500});
  EXPECT_EQ(fp.screen.OpenWindows(), 0);
  // The work directories are listed first for what runs that died left there (the output's
  // for journals, the scanned directory's for their claims), the output directory for what
  // earlier versions left; the output directory once more for the names it holds; then the
  // one directory of messages is scanned.
  EXPECT_EQ(ListedDirectories(),
            (std::vector<std::string>{"/bbs/internet/.mailmend", "/bbs/outmsg/.mailmend",
                                      "/bbs/internet", "/bbs/internet", "/bbs/outmsg"}));
  EXPECT_TRUE(fp.speaker.Tones().empty());
  EXPECT_EQ(fp.files.OpenHandles(), 0u);
  EXPECT_EQ(fp.keyboard.Waits(), 1);
  // On a terminal only the summary is printed, which the console holds until the window is
  // put back: then it stays on the terminal, to tell what the run did.
  EXPECT_EQ(fp.console.OutLines(),
            std::vector<std::string>{"There Were 3 Messages Found And 0 Converted."});
}

TEST_F(RunConversionTest, AnyKeyEndsTheFinalPause) {
  AddMessage("/in/1.MSG");
  std::string summary_shown;
  fp.keyboard.OnWait([&] { summary_shown = fp.screen.RowText(6); });
  fp.keyboard.Press('q');
  EXPECT_EQ(Run({"I=/in"}), 0);
  // The pause waited for a key while the summary stood there; the key ended it at once.
  EXPECT_EQ(summary_shown, platform::Center("There Were 1 Messages Found And 0 Converted.", 80));
  EXPECT_EQ(fp.keyboard.Waits(), 1);
  EXPECT_EQ(fp.keyboard.KeysLeft(), 0u);
  EXPECT_TRUE(fp.clock.Waits().empty());
  EXPECT_EQ(fp.screen.OpenWindows(), 0);
}

TEST_F(RunConversionTest, WithoutATerminalEachEntryAndTheSummaryArePrinted) {
  fp.console.SetInteractive(false);
  AddMessage("/in/a.msg");
  AddMessage("/in/-b.msg");
  AddMessage("/in/C.MSG");
  EXPECT_EQ(Run({"I=/in"}), 0);
  const std::vector<std::string> expected = {
      "left a.msg",  // the name as it stands in the directory
      "left C.MSG",
      "There Were 2 Messages Found And 0 Converted.",
  };
  EXPECT_EQ(fp.console.OutLines(), expected);
  EXPECT_TRUE(fp.clock.Waits().empty());
  EXPECT_TRUE(fp.speaker.Tones().empty());
}

TEST_F(RunConversionTest, AMissingDirectoryEndsWithNothingFound) {
  EXPECT_EQ(Run({"I=/no/such/dir", "O=/out"}), exit_status::kNoInput);
  EXPECT_EQ(fp.console.ErrLines(),
            std::vector<std::string>{"I=/no/such/dir: Path Not Found (No such file or directory)"});
  EXPECT_EQ(found, 0);
  EXPECT_EQ(converted, 0);
  EXPECT_EQ(Shown().RowText(6),
            platform::Center("There Were 0 Messages Found And 0 Converted.", 80));
  EXPECT_EQ(ShownText(9, 1, 80), std::string(80, ' '));
  EXPECT_EQ(fp.clock.Waits(), std::vector<std::int32_t>{500});
}

TEST_F(RunConversionTest, ImportAndStripTogetherScanOnlyTheImportDirectory) {
  AddMessage("/in/1.MSG");
  AddMessage("/strip/2.MSG");
  AddMessage("/strip/3.MSG");
  EXPECT_EQ(Run({"I=/in", "S=/strip"}), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(ListedDirectories(), (std::vector<std::string>{"/in/.mailmend", "/in", "/in", "/in"}));
  // Without O= the output directory is the import directory.
  EXPECT_EQ(ShownText(3, 15, 4), "/in ");
  EXPECT_EQ(ShownText(4, 15, 4), "/in ");
}

TEST_F(RunConversionTest, AStripRunShowsTheStripDirectoryInBothFields) {
  AddMessage("/bbs/inmsg/1.MSG");
  AddMessage("/bbs/inmsg/2.MSG");
  EXPECT_EQ(Run({"S=/bbs/inmsg", "O=/elsewhere"}), 0);
  EXPECT_EQ(found, 2);
  EXPECT_EQ(ShownText(3, 15, 11), "/bbs/inmsg ");
  EXPECT_EQ(ShownText(4, 15, 11), "/bbs/inmsg ");
  EXPECT_EQ(ListedDirectories(), (std::vector<std::string>{"/bbs/inmsg/.mailmend", "/bbs/inmsg",
                                                           "/bbs/inmsg", "/bbs/inmsg"}));
}

TEST_F(RunConversionTest, TheDirectoryIsScannedWhileItIsListed) {
  AddMessage("/in/1.MSG");
  AddMessage("/in/2.MSG");
  AddMessage("/in/3.MSG");
  // Once the first entry is on the screen, one file goes and another comes: a scan that
  // read the listing first would still hand out the old name and miss the new one.
  bool changed = false;
  snapshot.on_change = [&](const platform::ScreenBuffer& screen) {
    if (changed || screen.RowText(9).substr(3, 5) != "1.MSG")
      return;
    changed = true;
    ASSERT_EQ(fp.files.Remove("/in/2.MSG"), platform::err::kNone);
    fp.files.AddFile("/in/4.MSG", "Hello\r\n");
  };
  EXPECT_EQ(Run({"I=/in"}), 0);
  EXPECT_TRUE(changed);
  EXPECT_EQ(found, 3);
  EXPECT_EQ(ShownText(9, 2, 46), platform::Fit("  1.MSG", 16) + platform::Fit("  3.MSG", 16) +
                                     platform::Fit("  4.MSG", 14));
}

TEST_F(RunConversionTest, TheRateCountsFromTheStartOfTheRun) {
  for (int i = 1; i <= 37; ++i)
    AddMessage("/in/" + std::to_string(i) + ".MSG");
  const std::int32_t start = fp.clock.Clock();
  // When the 37th entry (row 16, column 18) is placed, 12.34 seconds have passed.
  snapshot.on_change = [&](const platform::ScreenBuffer& screen) {
    if (screen.RowText(16).substr(17, 8) == "  37.MSG")
      fp.clock.Set(start + 1234);
  };
  EXPECT_EQ(Run({"I=/in"}), 0);
  EXPECT_EQ(found, 37);
  EXPECT_EQ(ShownText(1, 1, 12), " 3.0 Msg/Sec");
}

TEST_F(RunConversionTest, AStopSignalEndsTheScanBeforeTheNextFile) {
  AddMessage("/in/1.MSG");
  AddMessage("/in/2.MSG");
  snapshot.on_change = [&](const platform::ScreenBuffer& screen) {
    if (screen.RowText(9).substr(3, 5) == "1.MSG")
      fp.stop.Raise(15);
  };
  EXPECT_EQ(Run({"I=/in"}), 128 + 15);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(fp.screen.OpenWindows(), 0);
  EXPECT_EQ(fp.files.OpenHandles(), 0u);
}

}  // namespace
}  // namespace mailmend::shell
