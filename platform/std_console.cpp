#include "platform/std_console.h"

#include "platform/ignore.h"
#include "platform/text.h"

namespace mailmend::platform {

StdConsole::StdConsole(StdStreams& streams, bool interactive, bool utf8, std::string_view line_end)
    : streams_(streams),
      interactive_(interactive),
      utf8_(utf8),
      line_end_(line_end),
      holding_(interactive) {}

StdConsole::~StdConsole() {
  ReleaseHeld();
}

std::string StdConsole::LineOf(std::string_view prefix, std::string_view line) const {
  std::string text(prefix);
  text += EscapeControls(line);
  text += line_end_;
  return text;
}

void StdConsole::Out(std::string_view line) {
  std::string text = LineOf("", line);
  if (holding_) {
    // It would land on the drawn screen and be lost with it.
    held_out_.push_back(std::move(text));
    return;
  }
  WriteOut(text);
}

void StdConsole::Err(std::string_view line) {
  std::string text = LineOf("mailmend: ", line);
  if (holding_) {
    held_.push_back(std::move(text));
    return;
  }
  WriteErr(text);
}

void StdConsole::WriteOut(const std::string& text) {
  if (!lost_.empty())
    return;
  lost_ = streams_.WriteOut(text);
}

void StdConsole::WriteErr(const std::string& text) {
  Ignore(streams_.WriteErr(text),
         "standard error is where failures are told: none is left to tell this one on");
}

void StdConsole::ReleaseHeld() {
  holding_ = false;
  std::string out;
  for (const std::string& line : held_out_)
    out += line;
  held_out_.clear();
  if (!out.empty())
    WriteOut(out);
  std::string all;
  for (const std::string& line : held_)
    all += line;
  held_.clear();
  if (!all.empty())
    WriteErr(all);
}

}  // namespace mailmend::platform
