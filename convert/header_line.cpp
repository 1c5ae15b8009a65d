#include "convert/header_line.h"

#include "platform/text.h"

namespace mailmend::convert {

using platform::Compare;
using platform::InString;
using platform::Left;
using platform::Sub;
using platform::Upper;

namespace {

// The end of the text without trailing blanks or TABs.
std::size_t ContentEnd(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && IsBlank(text[end - 1])) {
    --end;
  }
  return end;
}

// The prefix and the address; with no address left, the line loses the prefix's own blank
// as every written line loses its trailing blanks.
std::string Joined(std::string_view prefix, std::string_view text, std::size_t start) {
  const std::size_t end = ContentEnd(text);
  std::string line(prefix);
  if (start < end) {
    line.append(text.substr(start, end - start));
  } else {
    line.resize(ContentEnd(line));
  }
  return line;
}

}  // namespace

bool IsAddresseeLine(std::string_view record) {
  return Compare(Left(Upper(Sub(record, 1, 3))), "TO:") == 0;
}

long AtPosition(std::string_view record) {
  return InString("@", record, 1, 1);
}

bool HasInternetAddress(std::string_view record) {
  const long position = AtPosition(record);
  if (position == 0) {
    return false;
  }
  return InString(".", record, 1, position) > 0 || InString("!", record, 1, position) > 0;
}

bool HasInternetMark(std::string_view record) {
  const std::string upper = Upper(record);
  return InString("IN:", upper, 1, 1) > 0 || InString("INTERNET:", upper, 1, 1) > 0 ||
         InString("USENET:", upper, 1, 1) > 0;
}

bool IsSenderLine(std::string_view record) {
  return Compare(Left(Upper(Sub(record, 1, 5))), "FROM:") == 0;
}

long InternetPosition(std::string_view record) {
  return InString("INTERNET:", Upper(record), 1, 1);
}

std::string RewriteAddressee(std::string_view line) {
  constexpr std::size_t kTagLength = 3;  // "TO:"
  std::size_t at = line.find('@');
  if (at == std::string_view::npos) {
    at = line.size();
  }
  // The address begins after the last blank before the "@"; with none between "TO:" and
  // the "@", right after "TO:".
  std::size_t start = kTagLength;
  for (std::size_t i = at; i > kTagLength; --i) {
    if (IsBlank(line[i - 1])) {
      start = i;
      break;
    }
  }
  return Joined(kAddresseePrefix, line, start);
}

std::string RewriteSender(std::string_view line) {
  constexpr std::string_view kMark = "INTERNET:";
  const std::size_t mark = Upper(line).find(kMark);
  std::size_t start = line.size();
  if (mark != std::string::npos) {
    start = mark + kMark.size();
    // One blank after the mark separates it from the address; anything else is the address.
    if (start < line.size() && IsBlank(line[start])) {
      ++start;
    }
  }
  return Joined(kSenderPrefix, line, start);
}

}  // namespace mailmend::convert
