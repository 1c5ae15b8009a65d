// The terminal on a file descriptor, where the screen's view (display/terminal.h) sends its
// bytes; and what the user's locale says about UTF-8 (platform/system.h).
#pragma once

#include <optional>
#include <string_view>

#include "display/terminal.h"

namespace mailmend::posix {

// The terminal on a descriptor (standard output in the program). Resizes are noticed
// through SIGWINCH; while one exists it owns that signal.
class FdTerminalOutput : public display::TerminalOutput {
 public:
  explicit FdTerminalOutput(int fd);
  ~FdTerminalOutput() override;
  FdTerminalOutput(const FdTerminalOutput&) = delete;
  FdTerminalOutput& operator=(const FdTerminalOutput&) = delete;

  // Writes fail silently: a terminal that went away has no one left to tell.
  void Write(std::string_view bytes) override;
  void TookOver() override;
  void GaveBack() override;
  std::optional<display::TerminalSize> Resized() override;
  // The size as the terminal reports it; 25x80 when it does not say.
  display::TerminalSize Size() const;

 private:
  int fd_;
  bool broken_ = false;
};

}  // namespace mailmend::posix
