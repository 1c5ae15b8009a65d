// An export as the benchmark programs write it: its parts, and the calls that write them.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "addressee.h"

namespace bench {

// Writes the parts in order, as many calls as it takes; false on an error.
inline bool WriteAll(int fd, const std::array<iovec, 3>& parts_in) {
  std::array<iovec, 3> parts = parts_in;
  std::size_t first = 0;
  while (first < parts.size()) {
    const ssize_t put = writev(fd, parts.data() + first, static_cast<int>(parts.size() - first));
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put < 0) {
      return false;
    }
    auto left = static_cast<std::size_t>(put);
    while (first < parts.size() && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return true;
}

// The export of the message `data` as parts for WriteAll: the bytes before the addressee
// line, the line rewritten (held in `rewritten`), the rest; or, moved unchanged, the whole.
inline std::array<iovec, 3> ExportParts(std::string& data, const Decision& decision,
                                        std::string& rewritten) {
  if (decision.verdict != Verdict::kRewrite) {
    return {iovec{data.data(), data.size()}, iovec{nullptr, 0}, iovec{nullptr, 0}};
  }
  rewritten = RewriteLine(
      std::string_view(data).substr(decision.text_begin, decision.text_end - decision.text_begin));
  return {iovec{data.data(), decision.text_begin}, iovec{rewritten.data(), rewritten.size()},
          iovec{data.data() + decision.text_end, data.size() - decision.text_end}};
}

}  // namespace bench
