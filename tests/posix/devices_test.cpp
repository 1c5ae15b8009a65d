#include "posix/devices.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/ignore.h"
#include "platform/system.h"

namespace mailmend::posix {
namespace {

using platform::Ignore;
using platform::kHundredthsPerDay;
namespace key = platform::key;

// The reading is the count of hundredths plus one, so 12:00 gives 12 * 360,000 + 1 = 4,320,001,
// and 23:59:59.99 gives 8,639,999 + 1 = 8,640,000. Midnight alone reads 0, and the hundredth after
// it reads 2, so no case here reads 1. The leap second would come to 8,640,051 and is held at
// 8,640,000.
TEST(ClockReading, HundredthsSinceMidnightPlusOneExceptMidnightItself) {
  const struct {
    int hour, minute, second, hundredth;
    std::int32_t reading;
  } kCases[] = {
      {0, 0, 0, 0, 0},
      {0, 0, 0, 1, 2},
      {0, 0, 1, 0, 101},
      {0, 1, 0, 0, 6'001},
      {12, 0, 0, 0, 4'320'001},
      {23, 59, 59, 99, 8'640'000},
      {23, 59, 60, 50, 8'640'000},  // a leap second stays within the day
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ClockReading(c.hour, c.minute, c.second, c.hundredth), c.reading)
        << c.hour << ":" << c.minute << ":" << c.second << "." << c.hundredth;
  }
}

// Reads what is waiting in a non-blocking pipe.
std::string Drain(int fd) {
  std::string text;
  char buffer[256];
  ssize_t got = 0;
  // An empty pipe ends the loop with -1 and a closed write end with 0. On a blocking pipe the read
  // after the last byte would hang while a writer is still open, and "nothing was written" could
  // not be checked.
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// Owns both ends of a pipe. An end closed early is set to -1, so that the destructor does not
// close a descriptor number that may belong to something else by then.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds_) {
      if (fd >= 0)
        close(fd);
    }
  }
  int Read() const { return fds_[0]; }
  int Write() const { return fds_[1]; }
  void CloseWrite() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  void CloseRead() {
    close(fds_[0]);
    fds_[0] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(PosixStopSignal, KeepsTheFirstSignalAndWakesWaiters) {
  PosixStopSignal stop;
  EXPECT_EQ(stop.Pending(), 0);
  // raise() returns only after the handler has run, so the result can be checked on the next line
  // without waiting. SIGINT comes second and must not replace SIGHUP.
  ASSERT_EQ(raise(SIGHUP), 0);
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(stop.Pending(), SIGHUP);
  ASSERT_GE(stop.WakeDescriptor(), 0);
  char byte = 0;
  EXPECT_EQ(read(stop.WakeDescriptor(), &byte, 1), 1) << "the wake descriptor is readable";
}

void MarkerHandler(int) {}

TEST(PosixStopSignal, PutsThePreviousHandlersBackAndLeavesIgnoredSignalsIgnored) {
  // Both dispositions are set before the stop signal is built, because it has to find them in
  // place: a handler to give back for SIGTERM and SIG_IGN to respect for SIGHUP.
  struct sigaction marker {};
  marker.sa_handler = MarkerHandler;
  sigemptyset(&marker.sa_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_term {
  }, old_hup{};
  ASSERT_EQ(sigaction(SIGTERM, &marker, &old_term), 0);
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &old_hup), 0);
  {
    PosixStopSignal stop;
    ASSERT_EQ(raise(SIGHUP), 0);  // as under nohup: no stop
    EXPECT_EQ(stop.Pending(), 0);
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(stop.Pending(), SIGTERM);
  }
  // The inner scope has ended, so the destructor has run. sigaction with a null new action only
  // reads the current one.
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, MarkerHandler);
  ASSERT_EQ(sigaction(SIGHUP, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, ignore.sa_handler);
  // Handlers belong to the whole process, so the ones found at the start go back for the tests
  // that run after this one.
  ASSERT_EQ(sigaction(SIGTERM, &old_term, nullptr), 0);
  ASSERT_EQ(sigaction(SIGHUP, &old_hup, nullptr), 0);
}

TEST(SystemClock, FlushesBeforeWaitingAndAStopSignalEndsAWaitAtOnce) {
  PosixStopSignal stop;
  int flushes = 0;
  SystemClock clock(stop, [&] { ++flushes; });
  clock.Wait(0);
  EXPECT_EQ(flushes, 1);
  // Raised before the wait begins: the wait must notice a signal that is already pending, not just
  // one that interrupts it.
  ASSERT_EQ(raise(SIGTERM), 0);
  clock.Wait(360'000);  // an hour: returning at all means it ended early
  EXPECT_GE(flushes, 2);
  const std::int32_t now = clock.Clock();
  EXPECT_GE(now, 0);
  // The bound is inclusive, because the last hundredth of the day reads 8,640,000 itself.
  EXPECT_LE(now, kHundredthsPerDay);
}

TEST(TerminalKeyboard, WithoutATerminalAWaitEndsAtOnce) {
  PosixStopSignal stop;
  Pipe input;
  // A byte is ready in the pipe, so the empty result below shows that it was not taken for a key.
  // The flush still happens, once.
  ASSERT_EQ(write(input.Write(), "x", 1), 1);
  int flushes = 0;
  TerminalKeyboard keyboard(input.Read(), true, stop, [&] { ++flushes; });
  EXPECT_FALSE(keyboard.Reading());
  EXPECT_EQ(keyboard.WaitKey(), std::nullopt);
  EXPECT_EQ(flushes, 1);
}

// A pseudo-terminal: the keyboard reads the subsidiary side, the test types on the other.
class PseudoTerminal {
 public:
  // The other side can be opened only after grantpt and unlockpt. A failure on the way leaves a
  // descriptor at -1, which Ok() reports and the tests turn into a skip. O_NOCTTY keeps the
  // terminal from becoming the controlling terminal of the test process.
  PseudoTerminal() {
    main_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (main_ < 0 || grantpt(main_) != 0 || unlockpt(main_) != 0)
      return;
    const char* name = ptsname(main_);
    if (name != nullptr)
      sub_ = open(name, O_RDWR | O_NOCTTY);
  }
  ~PseudoTerminal() {
    if (sub_ >= 0)
      close(sub_);
    CloseMain();
  }
  bool Ok() const { return main_ >= 0 && sub_ >= 0; }
  int Sub() const { return sub_; }
  void Type(std::string_view keys) {
    // A failed ASSERT returns from this method only; the calling test goes on.
    ASSERT_EQ(write(main_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Closing the main side hangs up the terminal for whoever reads the other side. The descriptor
  // is then -1, so a second call, such as the destructor's, does nothing.
  void CloseMain() {
    if (main_ >= 0)
      close(main_);
    main_ = -1;
  }
  termios Modes() const {
    termios modes{};
    EXPECT_EQ(tcgetattr(sub_, &modes), 0);
    return modes;
  }
  // Bytes typed and not yet read on the subsidiary side, whatever its modes: counted in
  // raw mode, where an unfinished line counts too. The modes are put back.
  int Pending() const {
    const termios modes = Modes();
    termios raw = modes;
    cfmakeraw(&raw);
    // TCSANOW changes the modes and leaves the input queue alone; TCSAFLUSH would discard the very
    // bytes to be counted.
    EXPECT_EQ(tcsetattr(sub_, TCSANOW, &raw), 0);
    // Starts at -1 so that a failed ioctl cannot pass for an empty queue.
    int count = -1;
    EXPECT_EQ(ioctl(sub_, FIONREAD, &count), 0);
    EXPECT_EQ(tcsetattr(sub_, TCSANOW, &modes), 0);
    return count;
  }
  // Types `keys` and waits until the terminal holds them all for reading: a write to the
  // main side reaches the other side a moment later.
  void TypeAndWait(std::string_view keys) {
    // Bytes already waiting count towards the target: with 1 waiting and "ls" typed, the loop runs
    // until 3 are there.
    const int before = Pending();
    Type(keys);
    // The try limit keeps a lost byte from hanging the test; the final check then fails instead.
    // The poll waits up to a millisecond while nothing is readable and returns at once otherwise.
    for (int tries = 0; tries < 10'000 && Pending() < before + static_cast<int>(keys.size());
         ++tries) {
      pollfd ready{sub_, POLLIN, 0};
      Ignore(poll(&ready, 1, 1), "only a pace for the loop; the count decides");
    }
    ASSERT_EQ(Pending(), before + static_cast<int>(keys.size()));
  }

 private:
  int main_ = -1;
  int sub_ = -1;
};

TEST(TerminalKeyboard, ReadsRawKeysAndRestoresTheModes) {
  PseudoTerminal pty;
  if (!pty.Ok())
    GTEST_SKIP() << "no pseudo-terminal";
  const termios before = pty.Modes();
  PosixStopSignal stop;
  {
    TerminalKeyboard keyboard(pty.Sub(), true, stop, nullptr);
    ASSERT_TRUE(keyboard.Reading());
    const termios raw = pty.Modes();
    // Without ICANON a key is delivered before any line end, and without ECHO it is not shown.
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(raw.c_lflag & ISIG, 0u) << "Ctrl-C still stops the program";
    pty.Type("x\r");
    EXPECT_EQ(keyboard.WaitKey(), 'x') << "no line end needed";
    EXPECT_EQ(keyboard.WaitKey(), key::kEnter);
  }
  // The keyboard is gone by now, so its destructor must have put back the modes taken before it
  // was built.
  const termios after = pty.Modes();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

// Keys typed while the program had the terminal must not reach the shell afterwards.
TEST(TerminalKeyboard, KeysNotReadAreDroppedWhenTheTerminalIsGivenBack) {
  PseudoTerminal pty;
  if (!pty.Ok())
    GTEST_SKIP() << "no pseudo-terminal";
  PosixStopSignal stop;
  TerminalKeyboard keyboard(pty.Sub(), true, stop, nullptr);
  ASSERT_TRUE(keyboard.Reading());
  pty.TypeAndWait("q\r");
  // Called directly rather than left to the destructor, so that the terminal can be examined while
  // the keyboard object still exists.
  keyboard.Restore();
  EXPECT_EQ(pty.Pending(), 0);
  // After the restore the terminal is the shell's again: what is typed then stays.
  pty.TypeAndWait("ls");
  EXPECT_EQ(pty.Pending(), 2);
}

TEST(TerminalKeyboard, ATimedWaitEndsWithAKeyPressedDuringItOrWhenItsTimeIsUp) {
  PseudoTerminal pty;
  if (!pty.Ok())
    GTEST_SKIP() << "no pseudo-terminal";
  PosixStopSignal stop;
  int flushes = 0;
  TerminalKeyboard keyboard(pty.Sub(), true, stop, [&] { ++flushes; });
  ASSERT_TRUE(keyboard.Reading());

  // A key typed before the wait began was not meant for it.
  pty.TypeAndWait("x");
  // The time is in hundredths of a second, so 3 must take at least 30 ms. The waiting "x" would
  // end the wait early if it were not dropped, and the empty queue afterwards shows that it was.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(keyboard.WaitFreshKey(3), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(pty.Pending(), 0);
  EXPECT_EQ(flushes, 1);

  // A key during the wait ends it. It is typed again and again until the wait is over, so
  // that one comes after the wait has dropped what was there before; ten minutes are only
  // a safety net.
  std::atomic<bool> done{false};
  std::thread typist([&] {
    while (!done.load()) {
      pty.Type("y");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_EQ(keyboard.WaitFreshKey(60'000), 'y');
  // Set before the join, since the typist loops until it sees the flag and the join would
  // otherwise never return.
  done.store(true);
  typist.join();
}

TEST(TerminalKeyboard, ATimedWaitWithoutATerminalWaitsItsTimeAndAStopSignalEndsIt) {
  Pipe input;
  ASSERT_EQ(write(input.Write(), "x", 1), 1);
  {
    // This scope removes the first stop signal and its handlers before the second one is built
    // below.
    PosixStopSignal stop;
    TerminalKeyboard keyboard(input.Read(), true, stop, nullptr);
    ASSERT_FALSE(keyboard.Reading());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(keyboard.WaitFreshKey(3), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  }
  // Nothing was read from what is no terminal.
  char byte = 0;
  EXPECT_EQ(read(input.Read(), &byte, 1), 1);
  PosixStopSignal stop;
  TerminalKeyboard keyboard(input.Read(), true, stop, nullptr);
  ASSERT_EQ(raise(SIGTERM), 0);
  // Ten minutes would end the test by its timeout: the signal must end the wait.
  EXPECT_EQ(keyboard.WaitFreshKey(60'000), std::nullopt);
}

TEST(TerminalKeyboard, AStopSignalOrAClosedTerminalEndsTheWait) {
  PseudoTerminal pty;
  if (!pty.Ok())
    GTEST_SKIP() << "no pseudo-terminal";
  {
    PosixStopSignal stop;
    TerminalKeyboard keyboard(pty.Sub(), true, stop, nullptr);
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(keyboard.WaitKey(), std::nullopt);
  }
  // No signal is raised for this stop signal, so the end of the wait has to come from the hangup.
  PosixStopSignal stop;
  TerminalKeyboard keyboard(pty.Sub(), true, stop, nullptr);
  ASSERT_TRUE(keyboard.Reading());
  pty.CloseMain();
  EXPECT_EQ(keyboard.WaitKey(), std::nullopt);
  EXPECT_FALSE(keyboard.Reading());
  // After the hangup another wait must return at once as well, rather than block on a terminal
  // that is gone.
  EXPECT_EQ(keyboard.WaitKey(), std::nullopt);
}

// Both conditions must hold: the output is a terminal, and its type is neither null, empty nor
// "dumb". Null is what getenv gives for a variable that is not set.
TEST(StdConsole, DrawsOnlyOnATerminalThatCan) {
  EXPECT_TRUE(IsDrawingTerminal(true, "xterm-256color"));
  EXPECT_TRUE(IsDrawingTerminal(true, "screen"));
  EXPECT_FALSE(IsDrawingTerminal(true, "dumb"));
  EXPECT_FALSE(IsDrawingTerminal(true, ""));
  EXPECT_FALSE(IsDrawingTerminal(true, nullptr));
  EXPECT_FALSE(IsDrawingTerminal(false, "xterm"));
}

TEST(StdConsole, ErrorLinesWaitWhileTheScreenIsDrawn) {
  Pipe out, err;
  {
    StdConsole console(true, out.Write(), err.Write());
    console.Out("text to read afterwards");
    console.Err("first");
    console.Err("second");
    // Drain does not wait, so an empty string means that nothing had been written up to this
    // point.
    EXPECT_EQ(Drain(err.Read()), "") << "held under the display";
    EXPECT_EQ(Drain(out.Read()), "") << "held under the display";
    console.ReleaseHeld();
    EXPECT_EQ(Drain(out.Read()), "text to read afterwards\n");
    EXPECT_EQ(Drain(err.Read()), "mailmend: first\nmailmend: second\n");
    console.Out("transcript");
    console.Err("third");
    EXPECT_EQ(Drain(err.Read()), "mailmend: third\n") << "at once once released";
    // An empty message still makes a line of its own, with the prefix.
    console.Err("");
  }
  EXPECT_EQ(Drain(err.Read()), "mailmend: \n");
  EXPECT_EQ(Drain(out.Read()), "transcript\n");

  {
    StdConsole console(true, out.Write(), err.Write());
    console.Err("kept");
  }
  // No release was called here, so the line must have been written by the destructor.
  EXPECT_EQ(Drain(err.Read()), "mailmend: kept\n") << "never lost, even without a release";

  StdConsole plain(false, out.Write(), err.Write());
  plain.Err("now");
  EXPECT_EQ(Drain(err.Read()), "mailmend: now\n");
}

// Control characters in the text come out as visible escapes: the line feed as \n, ESC as \x1b and
// BEL as \x07. One call therefore gives one line, and the sequences that would set the window
// title or clear the screen stay plain text. The line feed at the end is the console's own.
TEST(StdConsole, NamesCanNeitherStartALineNorReachTheTerminalAsControls) {
  Pipe out, err;
  StdConsole console(false, out.Write(), err.Write());
  console.Out("converted a\nconverted forged");
  console.Err("held \x1b]0;title\x07 \x1b[2J");
  EXPECT_EQ(Drain(out.Read()), "converted a\\nconverted forged\n");
  EXPECT_EQ(Drain(err.Read()), "mailmend: held \\x1b]0;title\\x07 \\x1b[2J\n");
}

TEST(StdConsole, AReaderThatGoesAwayEndsOnlyTheTranscript) {
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &previous), 0);
  platform::IgnoreWriteSignals();
  Pipe out, err;
  StdConsole console(false, out.Write(), err.Write());
  console.Out("read");
  EXPECT_EQ(console.TranscriptLost(), "");
  out.CloseRead();
  console.Out("nobody reads this");
  EXPECT_EQ(console.TranscriptLost(), "Broken pipe");
  console.Out("nor this");
  console.Err("errors still go out");
  EXPECT_EQ(Drain(err.Read()), "mailmend: errors still go out\n");
  ASSERT_EQ(sigaction(SIGPIPE, &previous, nullptr), 0);
}

}  // namespace
}  // namespace mailmend::posix
