// The audit file's opening with the real binary and the real file system: the reports on
// standard error and the exit statuses without a terminal, the line a run leaves, and in a
// tmux pane the message window of a creation that fails.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/ignore.h"
#include "stops_support.h"

namespace mailmend::system_test {
namespace {

using namespace std::chrono_literals;

class AuditFileRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    import_ = SubDir(root_, "in");
    output_ = SubDir(root_, "out");
    messages_ = MakeMessages(3, {Kind::kConvert, Kind::kLocal, Kind::kMarked});
    WriteMessages(messages_, import_);
  }

  // The run ended before the scan: every message is where it was, the output is empty.
  void ExpectNoMessageTouched() {
    Placement placement;
    EXPECT_TRUE(EveryMessageOnceComplete(messages_, import_, output_, &placement));
    EXPECT_TRUE(placement.exported.empty());
  }

  TempDir root_{"mailmend-audit"};
  fs::path import_;
  fs::path output_;
  std::vector<Message> messages_;
};

TEST_F(AuditFileRun, InAMissingDirectoryReportsPathNotFoundAndTouchesNoMessage) {
  const fs::path audit = root_.path() / "no such dir" / "audit.txt";
  const Ended ended = RunToEnd(Mailmend(import_, output_, audit));
  ASSERT_TRUE(ended.exited) << ended;
  EXPECT_EQ(ended.status, 3) << ended;
  const std::vector<std::string> err = SplitLines(ended.err);
  const std::vector<std::string> expected{
      "mailmend: Cause: " + audit.string() + " File could not be opened",
      "mailmend: File : " + audit.string(),
      "mailmend: Error: 3 - Path Not Found (No such file or directory)",
      "mailmend: A=" + audit.string() +
          " could not be opened; the exit status is 3, its error code (Path Not Found); no "
          "message was touched",
  };
  EXPECT_EQ(err, expected) << ended;
  EXPECT_EQ(ended.out.find("converted"), std::string::npos) << ended;
  ExpectNoMessageTouched();
  EXPECT_FALSE(fs::exists(audit.parent_path()));

  // A preview looks at A= as the run would, and ends as it would.
  std::vector<std::string> preview = Mailmend(import_, output_, audit);
  preview.insert(preview.begin() + 1, "--dry-run");
  const Ended previewed = RunToEnd(preview);
  ASSERT_TRUE(previewed.exited) << previewed;
  EXPECT_EQ(previewed.status, 3) << previewed;
  std::vector<std::string> told = expected;
  told.back() = "mailmend: A=" + audit.string() +
                " could not be opened; the exit status is 3, its error code (Path Not Found); a "
                "run would end there, and the preview did not go on";
  EXPECT_EQ(SplitLines(previewed.err), told) << previewed;
  EXPECT_EQ(previewed.out, "") << previewed;
  ExpectNoMessageTouched();
  EXPECT_FALSE(fs::exists(audit.parent_path()));
}

TEST_F(AuditFileRun, MissingInAnExistingDirectoryIsCreatedWithTheRunsLine) {
  const fs::path audit = root_.path() / "audit.txt";
  const Ended ended = RunToEnd(Mailmend(import_, output_, audit));
  ASSERT_TRUE(ended.exited) << ended;
  EXPECT_EQ(ended.status, 0) << ended;
  EXPECT_EQ(ended.err, "");
  const std::vector<std::string> lines = AuditLines(audit);
  ASSERT_EQ(lines.size(), 1u) << ReadWholeFile(audit.string());
  EXPECT_TRUE(IsAuditLine(lines[0], 3, 1));

  Placement placement;
  EXPECT_TRUE(EveryMessageOnceComplete(messages_, import_, output_, &placement));
  EXPECT_EQ(placement.exported.size(), 2u);
  EXPECT_TRUE(TranscriptMatches(ParseTranscript(ended.out), placement));
}

// Another process holds the file: the program's exclusive lock is refused.
TEST_F(AuditFileRun, HeldByAnotherProcessEndsWithLockedAndLeavesFileAndMessages) {
  const fs::path audit = root_.path() / "audit.txt";
  const std::string before = "an earlier line\r\n";
  WriteBytes(audit, before);
  // The test process is the other process; its descriptor does not pass to the program.
  const int held = open(audit.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

  const Ended ended = RunToEnd(Mailmend(import_, output_, audit));
  platform::Ignore(close(held), "the run has ended; the lock ends with the test");
  ASSERT_TRUE(ended.exited) << ended;
  EXPECT_EQ(ended.status, 32) << ended;
  EXPECT_NE(ended.err.find("Error: 32 - File Is Already Locked"), std::string::npos) << ended;
  EXPECT_NE(ended.err.find("Cause: " + audit.string() + " File could not be opened"),
            std::string::npos)
      << ended;
  // The lock is the one a run holds on its audit file: a second mailmend is told as such.
  EXPECT_NE(ended.err.find("mailmend: A=" + audit.string() +
                           " is held by another mailmend, running now (or another program "
                           "has it locked); the exit status is 32, its error code (File Is "
                           "Already Locked); no message was touched\n"),
            std::string::npos)
      << ended;
  EXPECT_EQ(ReadWholeFile(audit.string()), before);
  ExpectNoMessageTouched();
}

TEST_F(AuditFileRun, TwoRunsLeaveTwoLinesTheOlderFirst) {
  const fs::path audit = root_.path() / "audit.txt";
  Ended ended = RunToEnd(Mailmend(import_, output_, audit));
  ASSERT_TRUE(ended.exited) << ended;
  ASSERT_EQ(ended.status, 0) << ended;

  // The second run finds the local message still there and three new ones.
  std::vector<Message> more;
  for (int number = 11; number <= 13; ++number) {
    more.push_back(MakeMessage(Kind::kConvert, number));
  }
  WriteMessages(more, import_);
  ended = RunToEnd(Mailmend(import_, output_, audit));
  ASSERT_TRUE(ended.exited) << ended;
  ASSERT_EQ(ended.status, 0) << ended;

  const std::vector<std::string> lines = AuditLines(audit);
  ASSERT_EQ(lines.size(), 2u) << ReadWholeFile(audit.string());
  EXPECT_TRUE(IsAuditLine(lines[0], 3, 1));
  EXPECT_TRUE(IsAuditLine(lines[1], 4, 3));

  std::vector<Message> all = messages_;
  all.insert(all.end(), more.begin(), more.end());
  Placement placement;
  EXPECT_TRUE(EveryMessageOnceComplete(all, import_, output_, &placement));
  EXPECT_EQ(placement.exported.size(), 5u);
}

// On a real terminal, a creation that fails shows the message window; O closes it and the
// program ends with the code of the open that still fails.
TEST(AuditFileWindow, CreationRefusedShowsTheMessageWindowAndOEndsIt) {
  if (!TmuxAvailable()) {
    GTEST_SKIP() << "tmux is not installed: the message window is not tested on a terminal";
  }
  std::string why;
  const std::vector<std::string> mount_namespace = PrivateMountNamespace(why);
  if (mount_namespace.empty()) {
    GTEST_SKIP() << why;
  }
  const TempDir root("mailmend-window");
  ASSERT_FALSE(root.path().empty());
  const fs::path import = SubDir(root, "in");
  const fs::path read_only = SubDir(root, "ro");
  const fs::path err_file = root.path() / "stderr.txt";
  const std::vector<Message> messages = MakeMessages(2, {Kind::kConvert, Kind::kLocal});
  WriteMessages(messages, import);
  const fs::path audit = read_only / "audit.txt";

  // The directory is an empty read-only file system: the audit file is not there (the open
  // gives File Not Found) and cannot be made (the create is refused).
  std::string command;
  for (const std::string& word : mount_namespace) {
    command += Quoted(word) + " ";
  }
  command += "sh -c " +
             Quoted(
                 "mount -t tmpfs -o ro,size=16k tmpfs \"$1\" || exit 200; "
                 "exec \"$2\" \"I=$3\" \"A=$4\"") +
             " sh " + Quoted(read_only.string()) + " " + Quoted(MAILMEND_BINARY) + " " +
             Quoted(import.string()) + " " + Quoted(audit.string());
  TmuxSession session(UniqueName("mailmend-stops"));
  ASSERT_TRUE(session.Start(MarkedScript(command, err_file.string())));
  ASSERT_TRUE(session.WaitForText("failed.  The error received was:", 20s))
      << session.LastCapture() << ReadWholeFile(err_file.string());
  // The window waits for its key: once the screen stands still, it is all there.
  std::string capture;
  ASSERT_TRUE(session.WaitForStillScreen(10s, capture)) << session.LastCapture();
  const ShownScreen screen = ParseCapture(capture);

  // The three lines centred in their 45 columns from screen column 18, the button and the
  // window's top edge.
  const auto centred = [](std::string text) {
    text = text.substr(0, 45);
    const std::size_t before = (46 - text.size()) / 2;
    return std::string(before, ' ') + text + std::string(45 - before - text.size(), ' ');
  };
  std::string top_edge;
  for (int column = 0; column < 53; ++column) {
    top_edge += "\xe2\x96\x88";  // full block
  }
  const struct {
    int row, column;
    std::string text;
  } kShown[] = {
      {9, 14, top_edge},
      {11, 18, centred("The creation of " + audit.string())},
      {12, 18, centred("failed.  The error received was:")},
      {13, 18, centred("5 - Access Denied")},
      {15, 37, "  Ok  "},
  };
  for (const auto& want : kShown) {
    EXPECT_EQ(ScreenText(screen, want.row, want.column, CharacterCount(want.text)), want.text)
        << "row " << want.row << "\n"
        << session.Capture();
  }

  ASSERT_TRUE(session.SendKeys("O"));
  ASSERT_TRUE(session.WaitForText("END status=", 20s)) << session.LastCapture();
  EXPECT_NE(session.Capture().find("END status=2\n"), std::string::npos) << session.Capture();
  ExpectShellScreenBack(session, "The creation of");
  // Once the screen is given back, the window's lines are told on standard error too, and
  // why the status is 2 and not the 5 of the window.
  EXPECT_EQ(ReadWholeFile(err_file.string()),
            "mailmend: The creation of " + audit.string().substr(0, 29) +
                "\n"
                "mailmend: failed.  The error received was:\n"
                "mailmend: 5 - Access Denied\n"
                "mailmend: A=" +
                audit.string() +
                " could not be created (5 - Access Denied); the exit status is 2, the code of "
                "the opening after it (File Not Found); no message was touched\n");
  EXPECT_FALSE(MountedUnder(read_only));
  EXPECT_FALSE(fs::exists(audit));
  Placement placement;
  EXPECT_TRUE(EveryMessageOnceComplete(messages, import, import, &placement));
  EXPECT_TRUE(placement.exported.empty());
}

}  // namespace
}  // namespace mailmend::system_test
