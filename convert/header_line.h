// The tests on a message's first lines and the rewritten header lines, as pure functions.
// The tests look at a line's 80-character record, as the line file reads it; the rewritten
// lines are built from the line's own bytes, so that nothing of an address is lost to the
// record's width or its TAB expansion.
#pragma once

#include <string>
#include <string_view>

namespace mailmend::convert {

// How many of a message's first lines are searched for its header line.
inline constexpr int kAddresseeLinesSearched = 3;
inline constexpr int kSenderLinesSearched = 5;

inline constexpr std::string_view kAddresseePrefix = "To: INTERNET: ";
inline constexpr std::string_view kSenderPrefix = "FROM: ";

// An addressee line: its first three characters, upper-cased, are "TO:".
bool IsAddresseeLine(std::string_view record);

// The 1-based position of the first "@" in the record, 0 when there is none.
long AtPosition(std::string_view record);

// An addressee line with an Internet address: an "@", and a "." or "!" at or after it.
// A line without "@" is no Internet address.
bool HasInternetAddress(std::string_view record);

// Already marked for the gateway: "IN:", "INTERNET:" or "USENET:" anywhere, in any case.
bool HasInternetMark(std::string_view record);

// A sender line: its first five characters, upper-cased, are "FROM:".
bool IsSenderLine(std::string_view record);

// The 1-based position of the first "INTERNET:" in the upper-cased record, 0 when none.
long InternetPosition(std::string_view record);

// A blank for cutting addresses: a TAB stands for blanks in the record, so it is one here.
inline bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// "To: INTERNET: " and the address: the text after the last blank before the first "@" (or
// after "TO:" when no blank stands there), up to the last non-blank character. `line` is the
// addressee line's own text, without its line end; it holds an "@".
std::string RewriteAddressee(std::string_view line);

// "FROM: " and what follows the first "INTERNET:" (any case), less one blank or TAB right
// after it, up to the last non-blank character. `line` is the sender line's own text, without
// its line end; it holds "INTERNET:".
std::string RewriteSender(std::string_view line);

}  // namespace mailmend::convert
