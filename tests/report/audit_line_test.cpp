/*
 * Pins the text that AuditLine, AuditCount and RunSummary build from a clock reading, a date and
 * two counts. The audit line has fixed columns and is 77 characters long as long as both counts
 * fit their six, and it grows when one does not. The run summary gives its counts without commas
 * or padding. The functions are called directly, with no file or running clock behind them.
 */
#include "report/audit_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace mailmend::report {
namespace {

// The clock reading at a time of day: hundredths since midnight, plus 1.
std::int32_t ClockAt(int hour, int minute, int second, int hundredths = 0) {
  // 9:05:07 gives (32,400 + 300 + 7) * 100 + 1 = 3,270,701. The extra 1 means that midnight comes
  // out as 1, so the reading 0 in the table below has to be written by hand.
  return ((hour * 3600 + minute * 60 + second) * 100 + hundredths) + 1;
}

struct AuditCase {
  const char* what;
  bool strip_dir_given;
  std::int32_t clock;
  platform::Date date;
  std::uint64_t found;
  std::uint64_t converted;
  const char* line;
};

TEST(AuditLine, MatchesTheRecordFormat) {
  const AuditCase cases[] = {
      {"conversion run without S=, morning",
       false,
       ClockAt(9, 5, 7),
       {5, 12, 1995},
       12,
       3,
       "MAILMEND Pre  9:05:07   5 Dec 1995       12 Message Found ->      3 Converted"},
      {"strip run, evening, thousands",
       true,
       ClockAt(23, 41, 59, 99),
       {14, 3, 1996},
       1234,
       987,
       "MAILMEND End 23:41:59  14 Mar 1996    1,234 Message Found ->    987 Converted"},
      {"conversion run given S= as well is labelled End",
       true,
       ClockAt(12, 0, 0),
       {28, 2, 2024},
       5,
       5,
       "MAILMEND End 12:00:00  28 Feb 2024        5 Message Found ->      5 Converted"},
      {"half a minute after midnight on the 1st",
       false,
       ClockAt(0, 0, 30),
       {1, 1, 2000},
       0,
       0,
       "MAILMEND Pre  0:00:30   1 Jan 2000        0 Message Found ->      0 Converted"},
      {"the instant of midnight reads 0",
       false,
       0,
       {31, 7, 1999},
       1,
       0,
       "MAILMEND Pre  0:00:00  31 Jul 1999        1 Message Found ->      0 Converted"},
      {"last hundredth of the day",
       false,
       8'640'000,
       {10, 10, 2010},
       12345,
       99999,
       "MAILMEND Pre 23:59:59  10 Oct 2010   12,345 Message Found -> 99,999 Converted"},
      {"ten o'clock has no blank",
       false,
       ClockAt(10, 0, 9),
       {9, 11, 1995},
       999,
       1000,
       "MAILMEND Pre 10:00:09   9 Nov 1995      999 Message Found ->  1,000 Converted"},
  };
  for (const AuditCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = AuditLine(c.strip_dir_given, c.clock, c.date, c.found, c.converted);
    EXPECT_EQ(line, c.line);
    // 34 characters up to the year, 3 blanks, 6 for a count, 18 for the words between, 6 for the
    // other count and 10 at the end make 77.
    EXPECT_EQ(line.size(), 77u);
  }
}

TEST(AuditLine, CountsBeyondTheFieldWidenItInsteadOfLosingDigits) {
  const std::string line = AuditLine(false, ClockAt(9, 5, 7), {5, 12, 1995}, 123456, 1234567);
  EXPECT_EQ(line,
            "MAILMEND Pre  9:05:07   5 Dec 1995   123,456 Message Found -> 1,234,567 Converted");
}

TEST(AuditCount, GroupsThousandsAndRightAligns) {
  // 99,999 is the largest count that fits six characters; from 100,000 on the text is just as long
  // as it needs.
  const struct {
    std::uint64_t count;
    const char* text;
  } cases[] = {
      {0, "     0"},       {12, "    12"},      {999, "   999"},
      {1000, " 1,000"},    {12345, "12,345"},   {99999, "99,999"},
      {100000, "100,000"}, {123456, "123,456"}, {1000000, "1,000,000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AuditCount(c.count), c.text) << c.count;
  }
}

TEST(RunSummary, ShowsTheCountsAsPlainDigits) {
  EXPECT_EQ(RunSummary(12, 3), "There Were 12 Messages Found And 3 Converted.");
  EXPECT_EQ(RunSummary(0, 0), "There Were 0 Messages Found And 0 Converted.");
  EXPECT_EQ(RunSummary(12345, 1234), "There Were 12345 Messages Found And 1234 Converted.");
  EXPECT_EQ(RunSummary(123456, 0), "There Were 123456 Messages Found And 0 Converted.");
}

}  // namespace
}  // namespace mailmend::report
