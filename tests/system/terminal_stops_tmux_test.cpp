// The program on a real terminal where a person is: Ctrl-C stops a shell loop that runs
// it, names that hold control bytes are drawn as glyphs, a key ends the final pause, and a
// preview prints its transcript instead of drawing. Where a test looks at the screen or
// types in the final pause, the program is held still there (PauseHold), so that the pause
// cannot end before the test is done, however busy the machine.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "stops_support.h"

namespace mailmend::system_test {
namespace {

using namespace std::chrono_literals;

class TerminalStops : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxAvailable())
      GTEST_SKIP() << "tmux is not installed: the program on a real terminal is not tested";
    if (!PauseHold::Possible())
      GTEST_SKIP() << "this process may not trace the program: it cannot be held where the test "
                      "looks";
    ASSERT_FALSE(root_.path().empty());
    import_ = SubDir(root_, "in");
    output_ = SubDir(root_, "out");
    err_file_ = root_.path() / "stderr";
    hold_ = std::make_unique<PauseHold>(root_.path());
    session_ = std::make_unique<TmuxSession>(UniqueName("mailmend-stops"));
  }

  std::string Words() const {
    return "I=" + Quoted(import_.string()) + " O=" + Quoted(output_.string());
  }
  // The program with Words(), gated by the hold.
  std::string Program() const { return hold_->Wrap(Quoted(MAILMEND_BINARY) + " " + Words()); }

  // Only a safety net: the program stands still while the test looks.
  static constexpr std::chrono::milliseconds kLimit = 120s;

  TempDir root_{"mailmend-terminal-stops"};
  fs::path import_;
  fs::path output_;
  fs::path err_file_;
  std::unique_ptr<TmuxSession> session_;
  std::unique_ptr<PauseHold> hold_;
};

TEST_F(TerminalStops, CtrlCInTheFinalPauseStopsTheShellLoopThatRunsTheProgram) {
  const std::vector<Message> messages = MakeMessages(3, {Kind::kConvert, Kind::kLocal});
  WriteMessages(messages, import_);
  // The loop would run the program three times. The outer shell only catches the signal
  // (a caught signal is not passed on to the commands it starts), so that it can tell how
  // the loop ended.
  const std::string loop =
      "for i in 1 2 3; do " + Program() + "; echo \"round $i ended\"; done; echo LOOP-FINISHED";
  const std::string script = "trap 'echo OUTER-CAUGHT' INT; bash -c " + Quoted(loop) + " 2>" +
                             Quoted(err_file_.string()) + "; echo \"END status=$?\"; exec sleep 60";
  ASSERT_TRUE(session_->Start(script));
  // Held in the first round's final pause, after its summary, Ctrl-C reaches the program,
  // which meets it as soon as it goes on.
  ASSERT_TRUE(hold_->Catch(kLimit)) << hold_->Why() << "\n" << session_->Capture();
  ASSERT_TRUE(session_->WaitForText("There Were 3 Messages Found And 2 Converted.", kLimit))
      << session_->LastCapture();
  ASSERT_TRUE(session_->SendKeys("C-c"));
  ASSERT_TRUE(hold_->SignalPending(SIGINT, kLimit)) << session_->Capture();
  hold_->Release();
  ASSERT_TRUE(session_->WaitForText("END status=", kLimit)) << session_->LastCapture();
  const std::string shown = session_->Capture();
  EXPECT_NE(shown.find("END status=130"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("round 1 ended"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("LOOP-FINISHED"), std::string::npos) << shown;
  EXPECT_EQ(session_->Display("#{alternate_on} #{cursor_flag}"), "0 1");
  // Every file had been handled when the signal came, and the program says so.
  EXPECT_EQ(ReadWholeFile(err_file_.string()),
            "mailmend: interrupted by signal 2 after the scan had ended\n");
  EXPECT_TRUE(EveryMessageOnceComplete(messages, import_, output_));
}

TEST_F(TerminalStops, NamesWithControlBytesAreDrawnAsTheirGlyphs) {
  std::vector<Message> messages = MakeMessages(2, {Kind::kLocal});
  messages[0].name = "\x1b]0;pwned\x07";
  messages[1].name = "a\nb\x1b[2J";
  WriteMessages(messages, import_);
  ASSERT_TRUE(session_->Start(MarkedScript(Program(), err_file_.string())));
  ASSERT_TRUE(session_->WaitForText("SHELL-MARKER", kLimit)) << session_->LastCapture();
  const std::string title = session_->Display("#{pane_title}");
  ASSERT_TRUE(hold_->Catch(kLimit)) << hold_->Why() << "\n" << session_->Capture();
  ASSERT_TRUE(session_->WaitForText("There Were 2 Messages Found And 0 Converted.", kLimit))
      << session_->LastCapture();
  std::string still;
  ASSERT_TRUE(session_->WaitForStillScreen(kLimit, still)) << session_->LastCapture();
  const std::string shown = session_->Capture();
  // ESC is drawn as a left arrow, BEL as a bullet, LF as an inverse circle: code page 437
  // (the list shows names in capitals).
  EXPECT_NE(shown.find("\xe2\x86\x90]0;PWNED\xe2\x80\xa2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("A\xe2\x97\x99"
                       "B\xe2\x86\x90[2J"),
            std::string::npos)
      << shown;
  // The screen is whole (its title row still there), and the window title is unchanged.
  EXPECT_NE(shown.find("MAILMEND Conversion Program"), std::string::npos) << shown;
  EXPECT_EQ(session_->Display("#{pane_title}"), title);
  hold_->Release();
  ASSERT_TRUE(session_->WaitForText("END status=0", kLimit)) << session_->LastCapture();
  EXPECT_EQ(session_->Display("#{pane_title}"), title);
}

// Keys typed in the final pause (the first of which ends it, as the unit tests show) do not
// reach the shell afterwards.
TEST_F(TerminalStops, KeysTypedInTheFinalPauseNeverReachTheShell) {
  WriteMessages(MakeMessages(2, {Kind::kLocal}), import_);
  const std::string command = "{ " + Program() +
                              "; s=$?; saved=$(stty -g); stty -icanon min 0 time 0;"
                              " left=$(dd bs=64 count=1 2>/dev/null); stty \"$saved\";"
                              " echo \"TYPED-AHEAD[$left]\"; (exit $s); }";
  ASSERT_TRUE(session_->Start(MarkedScript(command, err_file_.string())));
  ASSERT_TRUE(hold_->Catch(kLimit)) << hold_->Why() << "\n" << session_->Capture();
  ASSERT_TRUE(session_->SendKeys("qwe"));
  ASSERT_TRUE(WaitForTypedKeys(session_->Display("#{pane_tty}"), 3, kLimit));
  hold_->Release();
  ASSERT_TRUE(session_->WaitForText("END status=", kLimit)) << session_->LastCapture();
  const std::string shown = session_->Capture();
  EXPECT_NE(shown.find("END status=0"), std::string::npos) << shown;
  EXPECT_NE(shown.find("TYPED-AHEAD[]"), std::string::npos) << shown;
  EXPECT_NE(shown.find("MODES-SAME"), std::string::npos) << shown;
}

TEST_F(TerminalStops, APreviewPrintsItsTranscriptOnTheTerminalAndDrawsNothing) {
  const std::vector<Message> messages = MakeMessages(2, {Kind::kConvert, Kind::kLocal});
  WriteMessages(messages, import_);
  const std::string command = Quoted(MAILMEND_BINARY) + " --dry-run " + Words();
  ASSERT_TRUE(session_->Start(MarkedScript(command, err_file_.string())));
  ASSERT_TRUE(session_->WaitForText("END status=", 20s)) << session_->LastCapture();
  const std::string shown = session_->Capture();
  EXPECT_NE(shown.find("END status=0"), std::string::npos) << shown;
  EXPECT_NE(shown.find("would convert 00001.MSG: To: INTERNET: user1@example.com"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("would leave 00002.MSG"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Nothing Was Changed: There Were 2 Messages Found And 1 Would Be "
                       "Converted."),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("MODES-SAME"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("MAILMEND Conversion Program"), std::string::npos) << shown;
  EXPECT_TRUE(EveryMessageOnceComplete(messages, import_, import_));
}

}  // namespace
}  // namespace mailmend::system_test
