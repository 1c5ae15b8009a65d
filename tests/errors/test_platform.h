// A platform of fakes for the tests of the audit file's handling, the message and stop
// windows, and the run's endings: an in-memory file system, a manual clock, the screen grid,
// a keyboard that plays a script of keys (and can look at the screen while it waits), a
// console that records, and a stop signal that can be raised after a number of checks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_file_system.h"
#include "fakes/manual_clock.h"
#include "platform/platform.h"
#include "platform/screen.h"

namespace mailmend::errors_test {

class ScriptedKeyboard : public platform::Keyboard {
 public:
  // Each wait takes the next key of the script; an empty script means no key source.
  std::optional<int> WaitKey() override {
    ++waits;
    if (on_wait) {
      on_wait();
    }
    if (keys.empty()) {
      return std::nullopt;
    }
    const std::optional<int> key = keys.front();
    keys.pop_front();
    return key;
  }

  std::deque<std::optional<int>> keys;
  int waits = 0;
  // Called at the start of every wait, while whatever waits is on the screen.
  std::function<void()> on_wait;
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

class QuietSpeaker : public platform::Speaker {
 public:
  void Beep(int, int) override {}
};

class CountingRandom : public platform::RandomSource {
 public:
  std::uint32_t Between(std::uint32_t low, std::uint32_t high) override {
    ++counter_;
    return static_cast<std::uint32_t>(low + (counter_ * 7919u) % (std::uint64_t{high} - low + 1));
  }

 private:
  std::uint64_t counter_ = 0;
};

// Pending() answers 0 for the first `quiet_checks` calls and `signal` after them.
class LateStop : public platform::StopSignal {
 public:
  int Pending() const override { return ++checks_ > quiet_checks ? signal : 0; }

  int signal = 0;
  int quiet_checks = 0;

 private:
  mutable int checks_ = 0;
};

struct TestPlatform {
  platform::Platform Bundle() {
    return platform::Platform{files, clock, screen, keyboard, speaker, console, random, stop};
  }

  fakes::FakeFileSystem files;
  fakes::ManualClock clock;
  platform::ScreenBuffer screen;
  ScriptedKeyboard keyboard;
  QuietSpeaker speaker;
  RecordingConsole console;
  CountingRandom random;
  LateStop stop;
};

// Every cell of the screen, for comparing a whole screen before and after.
inline std::vector<platform::Cell> Cells(const platform::ScreenBuffer& screen) {
  std::vector<platform::Cell> cells;
  for (int row = 1; row <= platform::ScreenBuffer::kRows; ++row) {
    for (int column = 1; column <= platform::ScreenBuffer::kColumns; ++column) {
      cells.push_back(screen.At(row, column));
    }
  }
  return cells;
}

// A screen full of a pattern, so that a restore that misses a cell shows.
inline void Paint(platform::ScreenBuffer& screen) {
  for (int row = 1; row <= platform::ScreenBuffer::kRows; ++row) {
    for (int column = 1; column <= platform::ScreenBuffer::kColumns; ++column) {
      screen.Put(row, column, static_cast<std::uint8_t>('A' + (row * 7 + column) % 26),
                 static_cast<std::uint8_t>(0x10 + (row + column) % 15));
    }
  }
}

// `length` characters of `row` from `column`.
inline std::string Text(const platform::ScreenBuffer& screen, int row, int column, int length) {
  return screen.RowText(row).substr(static_cast<std::size_t>(column - 1),
                                    static_cast<std::size_t>(length));
}

}  // namespace mailmend::errors_test
