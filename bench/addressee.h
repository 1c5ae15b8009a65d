// The addressee test and rewrite as mailmend makes them, for the benchmark programs that
// must leave the same result as mailmend (the floor and the reference): which of a
// message's first three lines decides, what it decides, and the line that replaces it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bench {

inline char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool ContainsUpper(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) {
    return false;
  }
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && UpperAscii(text[i + k]) == word[k]) {
      ++k;
    }
    if (k == word.size()) {
      return true;
    }
  }
  return false;
}

enum class Verdict { kLeaveAlone, kRewrite, kMoveUnchanged };

// The addressee test on one line's text (without its line end).
inline Verdict TestLine(std::string_view line) {
  if (line.size() < 3 || UpperAscii(line[0]) != 'T' || UpperAscii(line[1]) != 'O' ||
      line[2] != ':') {
    return Verdict::kLeaveAlone;
  }
  const std::size_t at = line.find('@');
  if (at == std::string_view::npos || line.find_first_of(".!", at + 1) == std::string_view::npos) {
    return Verdict::kLeaveAlone;
  }
  if (ContainsUpper(line, "IN:") || ContainsUpper(line, "INTERNET:") ||
      ContainsUpper(line, "USENET:")) {
    return Verdict::kMoveUnchanged;
  }
  return Verdict::kRewrite;
}

// "To: INTERNET: " and the address: what follows the last blank or TAB before the "@" (or
// "TO:" when there is none), up to the last non-blank character.
inline std::string RewriteLine(std::string_view line) {
  const std::size_t at = line.find('@');
  std::size_t begin = 3;
  for (std::size_t i = at; i > 3; --i) {
    if (line[i - 1] == ' ' || line[i - 1] == '\t') {
      begin = i;
      break;
    }
  }
  std::size_t end = line.size();
  while (end > begin && (line[end - 1] == ' ' || line[end - 1] == '\t')) {
    --end;
  }
  std::string out = "To: INTERNET: ";
  out.append(line.substr(begin, end - begin));
  return out;
}

// The number of complete lines (ended by LF) in `data`, counted up to `limit`.
inline std::size_t LinesIn(std::string_view data, std::size_t limit) {
  std::size_t lines = 0;
  for (std::size_t at = data.find('\n'); at != std::string_view::npos && lines < limit;
       at = data.find('\n', at + 1)) {
    ++lines;
  }
  return lines;
}

// What the first of the first three lines that decides anything decides, and where that
// line's text lies (without its CR LF). `data` holds at least those three lines, or the
// whole message; a last line without a line end counts when it is not empty.
struct Decision {
  Verdict verdict = Verdict::kLeaveAlone;
  std::size_t text_begin = 0;
  std::size_t text_end = 0;
};

inline Decision Decide(std::string_view data) {
  std::size_t begin = 0;
  for (int line = 0; line < 3 && begin < data.size(); ++line) {
    const std::size_t lf = data.find('\n', begin);
    const std::size_t next = lf == std::string_view::npos ? data.size() : lf + 1;
    std::size_t end = next;
    if (end > begin && data[end - 1] == '\n') {
      --end;
    }
    if (end > begin && data[end - 1] == '\r') {
      --end;
    }
    const Verdict verdict = TestLine(data.substr(begin, end - begin));
    if (verdict != Verdict::kLeaveAlone) {
      return {verdict, begin, end};
    }
    begin = next;
  }
  return {};
}

}  // namespace bench
