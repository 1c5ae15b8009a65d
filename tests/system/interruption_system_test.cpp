// A stop signal sent to a real run in the middle of a large directory: the file being moved
// is finished, no further one is started, the audit line records what was done and the
// exit status is 128 plus the signal; on a terminal, the terminal comes back as it was.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "stops_support.h"

namespace mailmend::system_test {
namespace {

using namespace std::chrono_literals;

constexpr int kMessages = 3000;
// Lines of the transcript to see before the signal: the run is under way.
constexpr std::size_t kLinesBeforeSignal = 20;
// The transcript's pipe holds about one page. The test reads only until the run is under
// way, so from then on each line the run writes waits for room: when the signal is sent,
// the run has written no more lines than were read and fit in the pipe, and has handled
// at most a batch more (up to 1,024 files, 256 of them moves, are finished together, then
// shown). That is far fewer than kMessages, so the run cannot have finished first, however
// fast the disk.
constexpr int kTranscriptPipe = 4096;
constexpr std::size_t kLargestBatch = 1024;

struct SignalCase {
  const char* name;
  int signal;
  int status;
};

class Interrupted : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Interrupted, WithoutATerminalEveryMessageIsThereOnceAndTheAuditLineCountsTheRun) {
  const TempDir root("mailmend-interrupt");
  ASSERT_FALSE(root.path().empty());
  const fs::path import = SubDir(root, "in");
  const fs::path output = SubDir(root, "out");
  const fs::path audit = root.path() / "audit.txt";
  const std::vector<Message> messages =
      MakeMessages(kMessages, {Kind::kConvert, Kind::kConvert, Kind::kMarked, Kind::kLocal});
  WriteMessages(messages, import);

  Child run(Mailmend(import, output, audit), kTranscriptPipe);
  ASSERT_TRUE(run.Started());
  const bool under_way = run.ReadUntil(
      [](const std::string& out) {
        return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >=
               kLinesBeforeSignal;
      },
      60s);
  ASSERT_TRUE(under_way) << run.Wait(10s);
  // No line is shorter than this one.
  const std::size_t shortest_line = ("left " + MessageName(1) + "\n").size();
  const std::size_t most_handled =
      (run.OutSoFar().size() + run.OutCapacity()) / shortest_line + kLargestBatch;
  ASSERT_LT(most_handled, static_cast<std::size_t>(kMessages))
      << "the pipe holds " << run.OutCapacity() << " bytes: the run might finish first";
  ASSERT_EQ(kill(run.pid(), GetParam().signal), 0);
  const Ended ended = run.Wait(120s);
  // After its cleanup the program ends by the signal itself, so that a calling shell sees
  // it as such (and reads 128 + n, as the status field says).
  ASSERT_FALSE(ended.exited) << ended;
  EXPECT_EQ(ended.signal, GetParam().signal) << ended;
  EXPECT_EQ(128 + ended.signal, GetParam().status);
  EXPECT_NE(ended.err.find("mailmend: interrupted by signal " + std::to_string(GetParam().signal) +
                           "; files not yet handled stay for the next run"),
            std::string::npos)
      << ended;

  Placement placement;
  EXPECT_TRUE(EveryMessageOnceComplete(messages, import, output, &placement));
  const Transcript transcript = ParseTranscript(ended.out);
  EXPECT_TRUE(TranscriptMatches(transcript, placement)) << ended;
  EXPECT_LT(transcript.order.size(), static_cast<std::size_t>(kMessages))
      << "the signal came after the run had finished";
  EXPECT_GE(transcript.order.size(), kLinesBeforeSignal);

  const std::vector<std::string> lines = AuditLines(audit);
  ASSERT_EQ(lines.size(), 1u) << ReadWholeFile(audit.string());
  EXPECT_TRUE(IsAuditLine(lines[0], transcript.order.size(),
                          static_cast<std::uint64_t>(placement.converted)));
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         ::testing::Values(SignalCase{"Sigterm", SIGTERM, 143},
                                           SignalCase{"Sigint", SIGINT, 130},
                                           SignalCase{"Sighup", SIGHUP, 129}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The rename of a real run at which the signal reaches it on a terminal (each message moved
// is renamed once, out of its directory).
constexpr int kRenamesBeforeSignal = 100;

// True when strace runs here and may trace its child.
bool StraceAvailable() {
  return RunCommand("strace -o /dev/null true").status == 0;
}

// On a terminal the run draws its window on the alternate screen; SIGTERM must end it with
// the shell's screen, the cursor and the terminal modes back. There is no transcript to hold
// the run back here (the screen is drawn at intervals, not per file), so strace sends the
// signal: on entry to the run's kRenamesBeforeSignal-th rename, while thousands of messages
// are still to come. strace ends by the signal that ended the program.
TEST(InterruptedOnATerminal, SigtermRestoresTheTerminalAndKeepsEveryMessageOnce) {
  if (!TmuxAvailable()) {
    GTEST_SKIP() << "tmux is not installed: the interrupted run is not tested on a terminal";
  }
  if (!StraceAvailable()) {
    GTEST_SKIP() << "strace is not installed or may not trace here: the interrupted run is not "
                    "tested on a terminal";
  }
  const TempDir root("mailmend-interrupt-tmux");
  ASSERT_FALSE(root.path().empty());
  const fs::path import = SubDir(root, "in");
  const fs::path output = SubDir(root, "out");
  const fs::path audit = root.path() / "audit.txt";
  const fs::path err_file = root.path() / "stderr.txt";
  // Every message is moved, so the found count is the number of exports.
  const std::vector<Message> messages =
      MakeMessages(kMessages, {Kind::kConvert, Kind::kConvert, Kind::kMarked});
  WriteMessages(messages, import);

  const std::string inject =
      "renameat2:signal=SIGTERM:when=" + std::to_string(kRenamesBeforeSignal);
  const std::string command = "strace -o /dev/null -e trace=renameat2 -e inject=" + inject + " " +
                              Quoted(MAILMEND_BINARY) + " " + Quoted("I=" + import.string()) + " " +
                              Quoted("O=" + output.string()) + " " + Quoted("A=" + audit.string());
  TmuxSession session(UniqueName("mailmend-stops"));
  ASSERT_TRUE(session.Start(MarkedScript(command, err_file.string())));

  ASSERT_TRUE(session.WaitForText("END status=", 60s)) << session.LastCapture();
  EXPECT_NE(session.Capture().find("END status=143\n"), std::string::npos)
      << session.Capture() << ReadWholeFile(err_file.string());
  ExpectShellScreenBack(session, "MAILMEND Conversion Program");
  // The summary of the stopped run is printed once the terminal is back, and nothing else
  // of the window is left.
  const std::string after = session.Capture();
  const std::size_t summary = after.find("SHELL-MARKER\nThere Were ");
  EXPECT_NE(summary, std::string::npos) << after;
  EXPECT_NE(after.find(" Converted.\nMODES-SAME\n", summary), std::string::npos) << after;
  EXPECT_NE(ReadWholeFile(err_file.string()).find("mailmend: interrupted by signal 15"),
            std::string::npos)
      << ReadWholeFile(err_file.string());

  Placement placement;
  EXPECT_TRUE(EveryMessageOnceComplete(messages, import, output, &placement));
  EXPECT_LT(placement.exported.size(), static_cast<std::size_t>(kMessages))
      << "the signal came after the run had finished";
  const std::vector<std::string> lines = AuditLines(audit);
  ASSERT_EQ(lines.size(), 1u) << ReadWholeFile(audit.string());
  EXPECT_TRUE(IsAuditLine(lines[0], placement.exported.size(),
                          static_cast<std::uint64_t>(placement.converted)));
}

}  // namespace
}  // namespace mailmend::system_test
