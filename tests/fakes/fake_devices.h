// Fakes of the small devices, and FakePlatform, which owns one of every fake and hands out
// the platform bundle the core takes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/fake_file_system.h"
#include "fakes/manual_clock.h"
#include "platform/devices.h"
#include "platform/platform.h"
#include "platform/screen.h"

namespace mailmend::fakes {

// Keys typed in advance; with none left it answers like a missing terminal: nothing, at once.
// A timed wait (WaitFreshKey) takes the next key as pressed during it, and without one lets
// `clock`, when given, run for the whole wait.
class FakeKeyboard : public platform::Keyboard {
 public:
  explicit FakeKeyboard(ManualClock* clock = nullptr) : clock_(clock) {}
  std::optional<int> WaitKey() override;
  std::optional<int> WaitFreshKey(std::int32_t hundredths) override;

  void Press(int key) { keys_.emplace_back(key); }
  void Press(std::initializer_list<int> keys) {
    keys_.insert(keys_.end(), keys.begin(), keys.end());
  }
  // One wait answered with nothing, as when the key source goes away; later keys still come.
  void PressNoKey() { keys_.emplace_back(std::nullopt); }
  // Every key of `text`, one after the other.
  void Type(std::string_view text);
  std::size_t KeysLeft() const { return keys_.size(); }
  // How often the program waited for a key, answered or not.
  int Waits() const { return waits_; }
  // Called at the start of every wait, while whatever waits is still on the screen.
  void OnWait(std::function<void()> hook) { on_wait_ = std::move(hook); }

 private:
  std::deque<std::optional<int>> keys_;
  int waits_ = 0;
  std::function<void()> on_wait_;
  ManualClock* clock_;
};

struct Tone {
  int frequency = 0;
  int hundredths = 0;
  friend bool operator==(const Tone&, const Tone&) = default;
};

// Records every tone asked for, (0, 0) included, and lets the clock run for its duration,
// as a real tone takes that long.
class RecordingSpeaker : public platform::Speaker {
 public:
  explicit RecordingSpeaker(ManualClock& clock) : clock_(clock) {}
  void Beep(int frequency, int hundredths) override;
  const std::vector<Tone>& Tones() const { return tones_; }

 private:
  ManualClock& clock_;
  std::vector<Tone> tones_;
};

class RecordingConsole : public platform::Console {
 public:
  explicit RecordingConsole(bool interactive = true) : interactive_(interactive) {}
  bool Interactive() const override { return interactive_; }
  bool Utf8() const override { return utf8_; }
  void Out(std::string_view line) override {
    if (lose_after_ && out_.size() >= *lose_after_) {
      lost_ = "Broken pipe";
      return;
    }
    out_.emplace_back(line);
  }
  void Err(std::string_view line) override { err_.emplace_back(line); }
  std::string TranscriptLost() const override { return lost_; }

  void SetInteractive(bool interactive) { interactive_ = interactive; }
  // The transcript's reader goes away after `lines` lines: later ones are lost.
  void LoseTranscriptAfter(std::size_t lines) { lose_after_ = lines; }
  void SetUtf8(bool utf8) { utf8_ = utf8; }
  const std::vector<std::string>& OutLines() const { return out_; }
  const std::vector<std::string>& ErrLines() const { return err_; }

 private:
  bool interactive_;
  bool utf8_ = true;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
  std::optional<std::size_t> lose_after_;
  std::string lost_;
};

struct RandomCall {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  std::uint32_t result = 0;
};

// Answers with the scripted numbers first, then with a generator of fixed seed, so every
// run of a test draws the same numbers. A scripted number outside the asked range is
// brought into it by remainder.
class ScriptedRandom : public platform::RandomSource {
 public:
  explicit ScriptedRandom(std::uint32_t seed = 1995) : engine_(seed) {}
  std::uint32_t Between(std::uint32_t low, std::uint32_t high) override;

  void Script(std::initializer_list<std::uint32_t> values) {
    script_.insert(script_.end(), values);
  }
  void Script(std::uint32_t value) { script_.push_back(value); }
  const std::vector<RandomCall>& Calls() const { return calls_; }

 private:
  std::deque<std::uint32_t> script_;
  std::mt19937 engine_;
  std::vector<RandomCall> calls_;
};

class ManualStopSignal : public platform::StopSignal {
 public:
  int Pending() const override;
  void Set(int signal) { pending_ = signal; }
  // The first signal stays, as with the real one; Clear() forgets it.
  void Raise(int signal) {
    if (pending_ == 0)
      pending_ = signal;
  }
  // Lets `quiet_checks` more checks pass, then raises `signal` at the next one: a signal that
  // arrives at a chosen point of a run.
  void RaiseAfter(int quiet_checks, int signal) {
    quiet_checks_ = quiet_checks;
    late_signal_ = signal;
  }
  void Clear() {
    pending_ = 0;
    late_signal_ = 0;
  }

 private:
  // Pending() counts checks down, and a check may be the one the signal arrives at.
  mutable int pending_ = 0;
  mutable int quiet_checks_ = 0;
  mutable int late_signal_ = 0;
};

// One of every fake, wired together: the speaker runs the clock. Bundle() is what the core
// is given; the members stay reachable for set-up and checks.
struct FakePlatform {
  FakeFileSystem files;
  ManualClock clock;
  platform::ScreenBuffer screen;
  FakeKeyboard keyboard{&clock};
  RecordingSpeaker speaker{clock};
  RecordingConsole console;
  ScriptedRandom random;
  ManualStopSignal stop;

  FakePlatform() = default;
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  platform::Platform Bundle() {
    return platform::Platform{files, clock, screen, keyboard, speaker, console, random, stop};
  }
};

}  // namespace mailmend::fakes
