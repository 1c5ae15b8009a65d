// The end-of-run texts: the one-line summary for the screen and the dated line appended to
// the audit file. Pure functions of the counts, the clock reading and the date, so the audit
// file's format can be checked without a run.
#pragma once

#include <cstdint>
#include <string>

#include "platform/time_source.h"

namespace mailmend::report {

// "There Were N Messages Found And M Converted.", the counts as plain digits.
std::string RunSummary(std::uint64_t found, std::uint64_t converted);

// The last line of a preview, which changed nothing: "Nothing Was Changed: There Were 4
// Messages Found And 1 Would Be Converted."
std::string PreviewSummary(std::uint64_t found, std::uint64_t would_convert);

// A count as the audit line shows it: thousands separated by commas, right-aligned in 6
// characters. A count too long for 6 ("123,456") widens the field instead of losing digits.
std::string AuditCount(std::uint64_t count);

// The time of day of a `Clock` reading (hundredths since midnight, plus 1) as h:mm:ss in 8
// characters, a blank in place of an hour's leading zero.
std::string AuditTime(std::int32_t clock);

// "dd Mmm yyyy", a blank in place of a day's leading zero.
std::string AuditDate(const platform::Date& date);

// The 77-character audit line: "MAILMEND Pre " for a run without a strip directory,
// "MAILMEND End " with one, then the time, the date and both counts.
std::string AuditLine(bool strip_dir_given, std::int32_t clock, const platform::Date& date,
                      std::uint64_t found, std::uint64_t converted);

}  // namespace mailmend::report
