// The small devices a run talks to: speaker, keyboard, the plain transcript, random numbers
// and the stop signals. Each system's adapters implement them; tests use fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mailmend::platform {

class Speaker {
 public:
  virtual ~Speaker() = default;
  // A tone of `frequency` Hz for `hundredths` of a second; 18 Hz or less is silence for the
  // same time; (0, 0) does nothing.
  virtual void Beep(int frequency, int hundredths) = 0;
};

namespace key {
inline constexpr int kEnter = 13;
inline constexpr int kEscape = 27;
}  // namespace key

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Waits for a key and returns its byte. Returns nothing at once when there is no terminal
  // to read from, and early when a stop signal arrives.
  virtual std::optional<int> WaitKey() = 0;
  // Waits at most `hundredths` of a second for a key pressed from now on and returns its
  // byte: keys typed before the wait began are dropped, so that only a key meant for this
  // wait ends it. Returns nothing when the time is up, and early when a stop signal
  // arrives; without a terminal to read from it waits the whole time all the same.
  virtual std::optional<int> WaitFreshKey(std::int32_t hundredths) = 0;
};

// Where text for people goes besides the screen.
class Console {
 public:
  virtual ~Console() = default;
  // True when a person watches the screen: standard output is a terminal that can draw.
  // Without one the program draws nothing, prints a transcript, and skips pauses and alerts.
  virtual bool Interactive() const = 0;
  // Whether the lines may hold UTF-8: the user's locale encodes it. Without it the
  // program's own texts are printed in ASCII. (Names of files are printed as they are.)
  virtual bool Utf8() const { return true; }
  // One line of the transcript on standard output. Once a line could not be written, the
  // transcript is over: later lines are dropped, and TranscriptLost says why.
  virtual void Out(std::string_view line) = 0;
  // One line on standard error, after the program's name ("mailmend: "); while the screen
  // is drawn it is held back until the terminal has been restored, so it is never lost
  // under the display. Lines for standard output given while the screen is drawn are held
  // back in the same way, and come first.
  virtual void Err(std::string_view line) = 0;
  // Empty while every transcript line reached standard output; else the system's words
  // for why one did not ("Broken pipe").
  virtual std::string TranscriptLost() const = 0;
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A whole number from `low` to `high`, both included.
  virtual std::uint32_t Between(std::uint32_t low, std::uint32_t high) = 0;
};

class StopSignal {
 public:
  virtual ~StopSignal() = default;
  // The number of the first SIGINT, SIGTERM or SIGHUP received, or 0.
  virtual int Pending() const = 0;
};

}  // namespace mailmend::platform
