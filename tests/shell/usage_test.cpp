#include "shell/usage.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fakes/manual_clock.h"
#include "platform/error_state.h"
#include "platform/text.h"

namespace mailmend::shell {
namespace {

class NoFiles : public platform::FileSystem {
 public:
  int Open(const std::string&, platform::OpenOptions, Handle&) override { return kNo; }
  int Close(Handle) override { return kNo; }
  int ReadAt(Handle, std::uint64_t, std::span<char>, std::size_t&) override { return kNo; }
  int WriteAt(Handle, std::uint64_t, std::span<const char>) override { return kNo; }
  int Truncate(Handle, std::uint64_t) override { return kNo; }
  int Stat(Handle, platform::FileInfo&) override { return kNo; }
  int SyncData(Handle) override { return kNo; }
  int StatPath(const std::string&, platform::FileInfo&) override { return kNo; }
  int Link(const std::string&, const std::string&) override { return kNo; }
  int RenameNoReplace(const std::string&, const std::string&) override { return kNo; }
  int Remove(const std::string&) override { return kNo; }
  int SyncDirectory(const std::string&) override { return kNo; }
  int OpenDirectory(const std::string&, DirHandle&) override { return kNo; }
  int ReadDirectory(DirHandle, std::optional<platform::DirectoryItem>&) override { return kNo; }
  int CloseDirectory(DirHandle) override { return kNo; }
  std::uint64_t FreeSpace(const std::string&) override { return 0; }
  std::string CurrentDirectory() override { return "/"; }

 private:
  static constexpr int kNo = platform::err::kNotSupported;
};

class RecordingSpeaker : public platform::Speaker {
 public:
  void Beep(int frequency, int hundredths) override { tones.emplace_back(frequency, hundredths); }
  std::vector<std::pair<int, int>> tones;
};

class RecordingConsole : public platform::Console {
 public:
  bool Interactive() const override { return interactive; }
  void Out(std::string_view line) override { out.emplace_back(line); }
  void Err(std::string_view line) override { err.emplace_back(line); }
  bool interactive = true;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

class NoKeys : public platform::Keyboard {
 public:
  std::optional<int> WaitKey() override { return std::nullopt; }
};
class FixedRandom : public platform::RandomSource {
 public:
  std::uint32_t Between(std::uint32_t low, std::uint32_t) override { return low; }
};
class NoStop : public platform::StopSignal {
 public:
  int Pending() const override { return 0; }
};

class UsageTest : public ::testing::Test {
 protected:
  UsageTest() { window.Open(); }

  std::string Text(int row, int column, int length) const {
    return screen.RowText(row).substr(static_cast<std::size_t>(column - 1),
                                      static_cast<std::size_t>(length));
  }

  NoFiles files;
  fakes::ManualClock clock{123'456};
  platform::ScreenBuffer screen;
  NoKeys keyboard;
  RecordingSpeaker speaker;
  RecordingConsole console;
  FixedRandom random;
  NoStop stop;
  platform::Platform platform{files, clock, screen, keyboard, speaker, console, random, stop};
  report::MainWindow window{screen, clock, files};
  std::int32_t pause_start = 0;
};

TEST_F(UsageTest, ShowsTheFormatLineAndTheExplanationInTheList) {
  ShowUsage(window, platform, pause_start);

  EXPECT_EQ(kFormatLine.size(), 71u);
  EXPECT_EQ(screen.RowText(6),
            std::string(5, ' ') + std::string(kFormatLine) + std::string(4, ' '));
  EXPECT_EQ(window.FieldText(report::Field::MessageLine), screen.RowText(6));
  for (int column = 1; column <= 80; ++column)
    EXPECT_EQ(screen.At(6, column).attr, 0x1D);

  const std::pair<int, const char*> rows[] = {
      {9, "IMPORT     - Full path of the Import Directory."},
      {10, "         Eg: C:\\BBS\\OUTMSG"},
      {11, "OUTPUT     - Full path of OUTPUT directory. (optional)"},
      {12, "       Note: If omitted, the IMPORT directory will be used."},
      {13, "STRIP      - Full path of the BBS's MHS Import directory."},
      {14, "         Eg: C:\\BBS\\INMSG. This will Strip INTERNET: from the FROM: field."},
      {15, "       Note: This option should be used at the end of your Netrun."},
      {16, "AUDIT FILE - Full path and name of Audit File."},
      {17, "       Note: If omitted, no audit report will we produced."},
      {19, "If any problems are encounted, or features wanted. please contact:"},
  };
  for (const auto& [row, text] : rows) {
    EXPECT_EQ(screen.RowText(row), platform::Fit(std::string(" ") + text, 80)) << row;
  }
  for (int row : {18, 20, 25})
    EXPECT_EQ(screen.RowText(row), std::string(80, ' ')) << row;
  // The text takes the list's colours.
  for (int row = 9; row <= 25; ++row) {
    for (int column = 1; column <= 80; ++column) {
      ASSERT_EQ(screen.At(row, column).attr, 0x3F) << row << "," << column;
    }
  }
}

TEST_F(UsageTest, TheContactLinesHaveTheirBarInOneColumn) {
  ShowUsage(window, platform, pause_start);
  const std::size_t bar = screen.RowText(21).find('\xB3');
  ASSERT_NE(bar, std::string::npos);
  for (int row = 21; row <= 24; ++row) {
    const std::string text = screen.RowText(row);
    EXPECT_EQ(text.find('\xB3'), bar) << row;
    EXPECT_EQ(text.rfind('\xB3'), bar) << row;
    EXPECT_EQ(text[0], ' ') << row;
    EXPECT_NE(text[1], ' ') << row;  // the left column starts at column 2
    EXPECT_NE(platform::Clip(text.substr(bar + 1)), "") << row;
  }
  EXPECT_NE(screen.RowText(21).find("MAILMEND"), std::string::npos);
  // Nothing is cut at the edge of the screen.
  for (const UsageLine& line : kUsageLines)
    EXPECT_LE(line.text.size(), 79u) << line.row;
}

TEST_F(UsageTest, TheAlertIsFiveGroupsOfTonesThenAFiveSecondPause) {
  ShowUsage(window, platform, pause_start);
  std::vector<std::pair<int, int>> expected;
  for (int group = 0; group < 5; ++group) {
    expected.insert(expected.end(), {{120, 40}, {150, 20}, {0, 20}});
  }
  EXPECT_EQ(speaker.tones, expected);
  EXPECT_EQ(clock.Waits(), std::vector<std::int32_t>{500});
  EXPECT_EQ(pause_start, 123'456);
  EXPECT_TRUE(console.out.empty());
}

TEST_F(UsageTest, WithoutAPersonWatchingItPrintsTheTextAndNeitherSoundsNorWaits) {
  console.interactive = false;
  ShowUsage(window, platform, pause_start);
  EXPECT_TRUE(speaker.tones.empty());
  EXPECT_TRUE(clock.Waits().empty());

  ASSERT_EQ(console.out.size(), 15u);
  EXPECT_EQ(console.out[0], kFormatLine);
  EXPECT_EQ(console.out[1], "IMPORT     - Full path of the Import Directory.");
  EXPECT_EQ(console.out[2], "         Eg: C:\\BBS\\OUTMSG");  // leading blanks kept
  EXPECT_EQ(console.out[10], "If any problems are encounted, or features wanted. please contact:");
  for (std::size_t i = 11; i < 15; ++i) {
    EXPECT_NE(console.out[i].find("\xE2\x94\x82"), std::string::npos) << i;  // the bar, in UTF-8
    EXPECT_EQ(console.out[i].find('\xB3'), std::string::npos) << i;
    EXPECT_NE(console.out[i].back(), ' ') << i;
  }
  EXPECT_TRUE(console.err.empty());
}

}  // namespace
}  // namespace mailmend::shell
