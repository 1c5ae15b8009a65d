// A plain reading of a message's lines from its whole bytes, as the line reader must find
// them: the yardstick of the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/line_file.h"

namespace mailmend::fuzz {

struct Line {
  std::uint64_t start = 0;
  std::uint64_t text_end = 0;
  std::uint64_t end = 0;
  std::string record;  // the 80 characters
};

// The line at `start` as the reader must find it, read straight from the whole file.
inline Line ExpectedLine(std::string_view bytes, std::uint64_t start) {
  Line line;
  line.start = start;
  std::string text;
  bool full = false;
  std::size_t at = static_cast<std::size_t>(start);
  for (;; ++at) {
    if (at >= bytes.size()) {
      line.text_end = line.end = at;
      break;
    }
    const char c = bytes[at];
    if (c == '\n') {
      line.text_end = at;
      line.end = at + 1;
      break;
    }
    if (c == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n') {
      line.text_end = at;
      line.end = at + 2;
      break;
    }
    if (c == platform::kCtrlZ) {
      // Not consumed, unless the record was full and the rest of the line skipped.
      line.text_end = at;
      line.end = full ? at + 1 : at;
      break;
    }
    if (!full) {
      if (c == '\t') {
        do {
          text.push_back(' ');
        } while (text.size() % 8 != 0);
      } else {
        text.push_back(c);
      }
      full = text.size() >= platform::LineFile::kRecordWidth;
    }
  }
  text.resize(platform::LineFile::kRecordWidth, ' ');
  line.record = text;
  return line;
}

}  // namespace mailmend::fuzz
