// The console of a run on any system: each line escaped, held while the screen is drawn and
// written once the terminal is back, the transcript over at its first failed line. A system
// gives it only the writing of bytes to its standard output and error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/devices.h"

namespace mailmend::platform {

// Standard output and error as the system writes them.
class StdStreams {
 public:
  virtual ~StdStreams() = default;
  // Writes all of `bytes` to standard output: empty when they were written, else the
  // system's words for why not ("Broken pipe").
  virtual std::string WriteOut(std::string_view bytes) = 0;
  // Writes all of `bytes` to standard error; false when it refused them.
  [[nodiscard]] virtual bool WriteErr(std::string_view bytes) = 0;
};

class StdConsole : public Console {
 public:
  // Lines end in `line_end` ("\n", or "\r\n" as a log on Windows does). Interactive: a
  // person watches the drawn screen, and every line is held until ReleaseHeld.
  StdConsole(StdStreams& streams, bool interactive, bool utf8, std::string_view line_end);
  // ReleaseHeld(): `streams` must outlive the console.
  ~StdConsole() override;
  StdConsole(const StdConsole&) = delete;
  StdConsole& operator=(const StdConsole&) = delete;

  bool Interactive() const override { return interactive_; }
  bool Utf8() const override { return utf8_; }
  // Lines on both streams have their control characters and invalid UTF-8 escaped, so a
  // file name can neither start a line of its own nor reach the terminal as a control
  // sequence.
  void Out(std::string_view line) override;
  void Err(std::string_view line) override;
  std::string TranscriptLost() const override { return lost_; }
  // Writes the held lines, those for standard output first; from then on lines go out at
  // once. Call it after the terminal has been restored.
  void ReleaseHeld();

 private:
  std::string LineOf(std::string_view prefix, std::string_view line) const;
  void WriteOut(const std::string& text);
  void WriteErr(const std::string& text);

  StdStreams& streams_;
  bool interactive_;
  bool utf8_;
  std::string_view line_end_;
  bool holding_;
  std::vector<std::string> held_out_;
  std::vector<std::string> held_;
  std::string lost_;
};

}  // namespace mailmend::platform
